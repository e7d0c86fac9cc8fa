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

// The passphrase for an encrypted SSH key of an sftp:// run on `host`: from --identity-passphrase-file,
// else $VXPUBLISH_KEY_PASSPHRASE, else asked for on the terminal when the key that would be used is
// encrypted (the named one, or without one and without an agent the first default key); "" otherwise.
// Throws std::runtime_error when the named file cannot be read.
std::string ResolveKeyPassphrase(const TvxCliOptions& options, const std::string& scheme,
                                 const std::string& host);
