#include "util/vxMimeTypes.h"

#include "base/vxSysUtils.h"

#include <fstream>
#include <sstream>

namespace {

// What a site is made of; the system's table adds the rest and wins where it differs.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"webmanifest", "application/manifest+json"},
    {"map", "application/json"},
    {"rss", "application/rss+xml"},
    {"atom", "application/atom+xml"},
};

} // namespace

TvxMimeTypes::TvxMimeTypes() {
  for (const auto& [extension, type] : kBuiltIn)
    ByExtension_.emplace(extension, type);
}

TvxMimeTypes TvxMimeTypes::FromFile(const std::string& path) {
  TvxMimeTypes types;
  std::ifstream in(path);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    types.AddLines(text.str());
  }
  return types;
}

void TvxMimeTypes::AddLines(std::string_view text) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    for (std::string extension; words >> extension;)
      ByExtension_[LowerCase(extension)] = type;
  }
}

std::string TvxMimeTypes::TypeOf(std::string_view fileName) const {
  const size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const size_t dot = fileName.rfind('.');
  // ".htaccess" has no extension: a leading dot starts the name.
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultType);
  const auto found = ByExtension_.find(LowerCase(fileName.substr(dot + 1)));
  return found == ByExtension_.end() ? std::string(kDefaultType) : found->second;
}
