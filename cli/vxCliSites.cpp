#include "cli/vxCliSites.h"

#include "base/vxSysUtils.h"
#include "util/vxIniLine.h"
#include "util/vxUriUtils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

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
    const TvxIniLine read = vxReadIniLine(raw);
    const std::string where = path + ":" + std::to_string(line);
    if (read.Kind == TvxIniLine::ilBlank) continue;
    if (read.Kind == TvxIniLine::ilSection) {
      if (read.Name.empty()) throw std::invalid_argument(where + ": a section is [NAME]");
      if (read.Name == "defaults") {
        section = &config.Defaults;
      } else if (config.Find(read.Name)) {
        throw std::invalid_argument(where + ": the site [" + read.Name + "] is named twice");
      } else {
        section = &config.Sites.emplace_back(TvxConfigSection{read.Name, {}});
      }
      continue;
    }
    if (read.Kind != TvxIniLine::ilSetting || read.Key.empty())
      throw std::invalid_argument(where + ": a setting is \"key = value\"");
    if (!section) throw std::invalid_argument(where + ": a setting before the first [section]");
    section->Entries.push_back({read.Key, read.Key == "url" ? read.Value : HomeExpanded(read.Value), line});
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

void SaveSiteSection(const std::string& path, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  std::vector<bool> written(settings.size(), false);
  const auto settingIndex = [&](const std::string& key) {
    for (size_t i = 0; i < settings.size(); ++i)
      if (settings[i].first == key) return static_cast<long>(i);
    return -1L;
  };
  const auto lineOf = [](const std::pair<std::string, std::string>& s) { return s.first + " = " + s.second; };
  std::vector<std::string> out;
  bool inSection = false, found = false;
  const auto addMissing = [&] {
    for (size_t i = 0; i < settings.size(); ++i)
      if (!written[i] && !settings[i].second.empty()) out.push_back(lineOf(settings[i])), written[i] = true;
  };
  for (const std::string& line : lines) {
    const TvxIniLine read = vxReadIniLine(line);
    if (read.Kind == TvxIniLine::ilSection && !read.Name.empty()) {
      if (inSection) addMissing();
      inSection = read.Name == name;
      found = found || inSection;
    } else if (inSection) {
      if (const long i = read.Kind == TvxIniLine::ilSetting ? settingIndex(read.Key) : -1L; i >= 0) {
        if (!written[i] && !settings[i].second.empty()) out.push_back(lineOf(settings[i]));
        written[i] = true;
        continue;
      }
    }
    out.push_back(line);
  }
  if (inSection) addMissing();
  if (!found) {
    if (!out.empty() && !Trim(out.back()).empty()) out.emplace_back();
    out.push_back("[" + name + "]");
    addMissing();
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  std::filesystem::create_directories(folder);
  const std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    for (const std::string& line : out)
      file << line << "\n";
    if (!file.flush()) throw std::runtime_error("cannot write the sites file \"" + path + "\"");
  }
  std::filesystem::rename(temporary, path);
}
