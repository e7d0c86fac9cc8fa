#include "cli/vxCliSites.h"

#include "util/vxUriUtils.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "~/" at the start of a path value stands for the home folder, as in a shell.
std::string HomeExpanded(const std::string& value) {
  const char* home = std::getenv("HOME");
  if (value.rfind("~/", 0) == 0 && home && *home) return std::string(home) + value.substr(1);
  return value;
}

} // namespace

std::string DefaultSitesPath() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/vxpublish/sites.conf";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.config/vxpublish/sites.conf";
  return {};
}

TvxCliConfig LoadCliConfig(const std::string& path) {
  TvxCliConfig config;
  if (path.empty()) return config;
  std::ifstream in(path);
  if (!in) return config;
  config.Path = path;
  config.Defaults.Name = "defaults";
  TvxConfigSection* section = nullptr;
  std::string raw;
  for (int line = 1; std::getline(in, raw); ++line) {
    const std::string text = Trimmed(raw);
    const std::string where = path + ":" + std::to_string(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[') {
      const std::string name = text.back() == ']' ? Trimmed(text.substr(1, text.size() - 2)) : "";
      if (name.empty()) throw std::invalid_argument(where + ": a section is [NAME]");
      if (name == "defaults") {
        section = &config.Defaults;
      } else if (config.Find(name)) {
        throw std::invalid_argument(where + ": the site [" + name + "] is named twice");
      } else {
        section = &config.Sites.emplace_back(TvxConfigSection{name, {}});
      }
      continue;
    }
    const size_t equals = text.find('=');
    if (equals == std::string::npos) throw std::invalid_argument(where + ": a setting is \"key = value\"");
    if (!section) throw std::invalid_argument(where + ": a setting before the first [section]");
    const std::string key = Trimmed(text.substr(0, equals));
    std::string value = Trimmed(text.substr(equals + 1));
    if (key.empty()) throw std::invalid_argument(where + ": a setting is \"key = value\"");
    if (key != "url") value = HomeExpanded(value);
    section->Entries.push_back({key, value, line});
  }
  return config;
}

std::string SitesListing(const TvxCliConfig& config) {
  std::string text;
  for (const TvxConfigSection& site : config.Sites) {
    std::string url;
    for (const TvxConfigEntry& entry : site.Entries)
      if (entry.Key == "url") url = UrlWithoutPassword(entry.Value);
    text += site.Name + (url.empty() ? "" : "  " + url) + "\n";
  }
  return text;
}

std::string SiteSecretKey(const std::string& site) {
  return "site " + site;
}
