#include "util/vxIniLine.h"

#include "base/vxSysUtils.h"

TvxIniLine vxReadIniLine(std::string_view line) {
  TvxIniLine read;
  const std::string text = Trim(line);
  if (text.empty() || text[0] == '#' || text[0] == ';') return read;
  if (text[0] == '[') {
    read.Kind = TvxIniLine::ilSection;
    if (text.size() >= 2 && text.back() == ']')
      read.Name = Trim(std::string_view(text).substr(1, text.size() - 2));
    return read;
  }
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    read.Kind = TvxIniLine::ilOther;
    return read;
  }
  read.Kind = TvxIniLine::ilSetting;
  read.Key = Trim(std::string_view(text).substr(0, equals));
  read.Value = Trim(std::string_view(text).substr(equals + 1));
  return read;
}
