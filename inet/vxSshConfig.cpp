#include "inet/vxSshConfig.h"

#include "base/vxSysUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// The words of a line: blanks or one "=" separate the keyword from its values; double quotes group.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
      continue;
    }
    const bool separator =
        !quoted && (std::isspace(static_cast<unsigned char>(c)) || (c == '=' && words.empty()));
    if (separator) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord) words.push_back(word);
  return words;
}

// Whether a "Host" line's patterns select the alias: one positive pattern matches and no negated one does.
bool HostMatches(const std::vector<std::string>& patterns, const std::string& alias) {
  bool matched = false;
  const std::string name = LowerCase(alias);
  for (const std::string& raw : patterns) {
    const bool negated = !raw.empty() && raw[0] == '!';
    const std::string pattern = LowerCase(negated ? raw.substr(1) : raw);
    if (!WildMatch(name, pattern)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

std::string LocalUser() {
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "";
}

// The tokens OpenSSH puts into file names: %d home, %h host, %p port, %r remote user, %u local user, %%.
std::string ExpandTokens(const std::string& text, const TvxSshHostConfig& config, const std::string& alias) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
    case 'd':
      out += vxSshHome();
      break;
    case 'h':
      out += config.HostName.empty() ? alias : config.HostName;
      break;
    case 'n':
      out += alias;
      break;
    case 'p':
      out += std::to_string(config.Port ? config.Port : 22);
      break;
    case 'r':
      out += config.User.empty() ? LocalUser() : config.User;
      break;
    case 'u':
      out += LocalUser();
      break;
    case '%':
      out += '%';
      break;
    default:
      out += '%';
      out += text[i];
      break;
    }
  }
  return vxSshExpandHome(out);
}

struct TFileNames {
  std::vector<std::string> Identity, UserKnown, GlobalKnown;
};

// Applies one "keyword values" line of a selected block; the first value of a keyword wins.
void Apply(const std::string& keyword, const std::vector<std::string>& values, TvxSshHostConfig& config,
           std::vector<std::string>& seen, TFileNames& files) {
  if (values.empty()) return;
  const bool first = std::find(seen.begin(), seen.end(), keyword) == seen.end();
  if (keyword == "identityfile") {
    files.Identity.push_back(values[0]);
    return;
  }
  if (!first) return;
  seen.push_back(keyword);
  if (keyword == "hostname") {
    config.HostName = values[0];
  } else if (keyword == "port") {
    const long port = std::strtol(values[0].c_str(), nullptr, 10);
    if (port > 0 && port < 65536) config.Port = static_cast<uint16_t>(port);
  } else if (keyword == "user") {
    config.User = values[0];
  } else if (keyword == "userknownhostsfile") {
    files.UserKnown = values;
  } else if (keyword == "globalknownhostsfile") {
    files.GlobalKnown = values;
  } else if (keyword == "hashknownhosts") {
    config.HashKnownHosts = LowerCase(values[0]) == "yes";
  } else {
    seen.pop_back(); // a keyword the publisher does not use
  }
}

void ReadFile(const std::string& path, const std::string& alias, TvxSshHostConfig& config,
              std::vector<std::string>& seen, TFileNames& files) {
  std::ifstream in(path);
  bool selected = true; // lines before the first Host apply to every host
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words = SplitWords(line);
    if (words.empty() || words[0][0] == '#') continue;
    const std::string keyword = LowerCase(words[0]);
    words.erase(words.begin());
    if (keyword == "host") {
      selected = HostMatches(words, alias);
    } else if (keyword == "match") {
      selected = false;
    } else if (selected) {
      Apply(keyword, words, config, seen, files);
    }
  }
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& names, const TvxSshHostConfig& config,
                                   const std::string& alias) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (LowerCase(name) != "none") out.push_back(ExpandTokens(name, config, alias));
  return out;
}

} // namespace

std::string vxSshHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "";
}

std::string vxSshExpandHome(const std::string& path) {
  if (path == "~") return vxSshHome();
  if (path.rfind("~/", 0) == 0) return vxSshHome() + path.substr(1);
  return path;
}

TvxSshHostConfig vxReadSshConfigFiles(const std::string& alias, const std::vector<std::string>& paths) {
  TvxSshHostConfig config;
  std::vector<std::string> seen;
  TFileNames files;
  for (const std::string& path : paths)
    ReadFile(path, alias, config, seen, files);
  // Names are expanded once the host, port and user are known, as OpenSSH does.
  config.IdentityFiles = ExpandAll(files.Identity, config, alias);
  config.UserKnownHostsFiles = ExpandAll(files.UserKnown, config, alias);
  config.GlobalKnownHostsFiles = ExpandAll(files.GlobalKnown, config, alias);
  if (config.HostName.empty())
    config.HostName = alias;
  else {
    TvxSshHostConfig named;
    named.HostName = alias; // "%h" in HostName is the alias itself
    config.HostName = ExpandTokens(config.HostName, named, alias);
  }
  return config;
}

TvxSshHostConfig vxReadSshConfig(const std::string& alias) {
  std::vector<std::string> files;
  if (const std::string home = vxSshHome(); !home.empty()) files.push_back(home + "/.ssh/config");
  files.emplace_back("/etc/ssh/ssh_config");
  return vxReadSshConfigFiles(alias, files);
}

std::vector<std::string> vxSshDefaultIdentities(const TvxSshHostConfig& config) {
  std::vector<std::string> candidates = config.IdentityFiles;
  if (candidates.empty())
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
      candidates.push_back(vxSshHome() + "/.ssh/" + name);
  std::vector<std::string> present;
  std::error_code ec;
  for (const std::string& file : candidates)
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) present.push_back(file);
  return present;
}
