#pragma once
#include "cli/vxCliOptions.h"

#include <string>
#include <vector>

// The account a run logs in with, and where its password came from.
struct TvxCliAccount {
  std::string User;
  std::string Password;
  std::string PasswordSource; // "password file", "environment", "URL", "netrc" or "" (none)
  std::vector<std::string> Warnings;
  // Where a password was looked for in vain, for the message when the login then fails.
  std::string SourcesTried;
};

// Resolves the account of options.Url: the user from --user, else the URL, else netrc; the
// password from --password-file, else the environment variable, else the URL (with a
// warning), else netrc. Throws std::runtime_error when a named password file cannot be read.
TvxCliAccount ResolveAccount(const TvxCliOptions& options, const std::string& urlUser,
                             const std::string& urlPassword, const std::string& host);
