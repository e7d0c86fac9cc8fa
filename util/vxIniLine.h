#pragma once
// One line of the INI files read here (the sites file, the AWS tools' credentials and config): "[NAME]"
// opens a section, "key = value" is a setting (blanks around key and value trimmed), a line whose first
// character is "#" or ";" is a comment. What to make of anything else is the reader's choice.

#include <string>
#include <string_view>

struct TvxIniLine {
  enum TKind {
    ilBlank,   // empty, or a comment
    ilSection, // starts with "["
    ilSetting, // holds "="
    ilOther
  };
  TKind Kind = ilBlank;
  std::string Name;  // ilSection: between the brackets, trimmed; "" when they hold nothing or are not closed
  std::string Key;   // ilSetting: before the first "=" ("" when nothing is)
  std::string Value; // ilSetting: after it
};

TvxIniLine vxReadIniLine(std::string_view line);
