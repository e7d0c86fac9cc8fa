#pragma once
#include <optional>
#include <string>

// One account found in a netrc file.
struct TvxNetrcEntry {
  std::string Login;
  std::string Password;
};

// Looks up the account for Host in netrc text: the first "machine Host" entry, else "default".
// When Login is not empty, only an entry with that login matches.
std::optional<TvxNetrcEntry> FindNetrcEntry(const std::string& text, const std::string& host,
                                            const std::string& login);

// The netrc file of the user: $NETRC when set, else ~/.netrc. Empty when there is no home.
std::string DefaultNetrcPath();
