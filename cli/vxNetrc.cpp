#include "cli/vxNetrc.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// netrc is a stream of whitespace-separated tokens; "macdef" bodies run to the next blank line.
std::vector<std::string> Tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream lines(text);
  std::string line;
  bool inMacro = false;
  while (std::getline(lines, line)) {
    if (inMacro) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) inMacro = false;
      continue;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word[0] == '#') break;
      tokens.push_back(word);
      if (word == "macdef") {
        if (words >> word) tokens.push_back(word); // the macro's name; its body follows
        inMacro = true;
        break;
      }
    }
  }
  return tokens;
}

struct Entry {
  std::string Machine; // empty for "default"
  bool IsDefault = false;
  TvxNetrcEntry Account;
};

std::vector<Entry> ParseEntries(const std::vector<std::string>& tokens) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const bool hasValue = i + 1 < tokens.size();
    if (t == "machine" && hasValue) {
      entries.push_back({tokens[++i], false, {}});
    } else if (t == "default") {
      entries.push_back({"", true, {}});
    } else if (entries.empty()) {
      continue;
    } else if (t == "login" && hasValue) {
      entries.back().Account.Login = tokens[++i];
    } else if (t == "password" && hasValue) {
      entries.back().Account.Password = tokens[++i];
    } else if ((t == "account" || t == "macdef") && hasValue) {
      ++i;
    }
  }
  return entries;
}

} // namespace

std::optional<TvxNetrcEntry> FindNetrcEntry(const std::string& text, const std::string& host,
                                            const std::string& login) {
  const std::vector<Entry> entries = ParseEntries(Tokenize(text));
  auto matches = [&](const Entry& e) { return login.empty() || e.Account.Login == login; };
  for (const Entry& e : entries)
    if (!e.IsDefault && e.Machine == host && matches(e)) return e.Account;
  for (const Entry& e : entries)
    if (e.IsDefault && matches(e)) return e.Account;
  return std::nullopt;
}

std::string DefaultNetrcPath() {
  if (const char* netrc = std::getenv("NETRC"); netrc && *netrc) return netrc;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.netrc";
  return {};
}
