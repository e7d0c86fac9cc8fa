#include "cli/vxCliAccount.h"
#include "cli/vxCliSites.h"
#include "cli/vxNetrc.h"

#include "base/vxSecretStore.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the password file \"" + path + "\"");
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  return line;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

TvxCliAccount ResolveAccount(const TvxCliOptions& options, const std::string& urlUser,
                             const std::string& urlPassword, const std::string& host) {
  TvxCliAccount account;
  account.User = !options.User.empty() ? options.User : urlUser;
  if (!options.PasswordFile.empty()) {
    account.Password = ReadFirstLine(options.PasswordFile);
    account.PasswordSource = "password file";
  } else if (const char* env =
                 options.PasswordEnv.empty() ? nullptr : std::getenv(options.PasswordEnv.c_str())) {
    account.Password = env;
    account.PasswordSource = "environment";
  } else if (!urlPassword.empty()) {
    account.Password = urlPassword;
    account.PasswordSource = "URL";
    account.Warnings.push_back("the password is written in the URL, where other users can read it in the "
                               "process list; prefer --password-file, $" +
                               options.PasswordEnv + " or ~/.netrc");
  }
  if (account.PasswordSource.empty() && !options.Site.empty()) {
    // A site's password may live in the desktop's secret store, as the window keeps it.
    if (TvxSecretStore* const store = DesktopSecretStore()) {
      if (auto secret = store->Lookup(SiteSecretKey(options.Site))) {
        account.Password = *secret;
        account.PasswordSource = "secret store";
      }
    }
  }
  if (options.UseNetrc && (account.User.empty() || account.PasswordSource.empty())) {
    const std::string path = DefaultNetrcPath();
    if (!path.empty()) {
      if (auto entry = FindNetrcEntry(ReadWholeFile(path), host, account.User)) {
        if (account.User.empty()) account.User = entry->Login;
        if (account.PasswordSource.empty() && !entry->Password.empty()) {
          account.Password = entry->Password;
          account.PasswordSource = "netrc";
        }
      }
    }
  }
  if (account.PasswordSource.empty()) {
    const std::string netrc = DefaultNetrcPath();
    account.SourcesTried =
        std::string("--password-file (not given), $") + options.PasswordEnv + " (not set), " +
        (options.Site.empty() ? "" : "the secret store (nothing for site " + options.Site + "), ") +
        (!options.UseNetrc ? "~/.netrc (--no-netrc)"
         : netrc.empty()   ? "~/.netrc (no home folder)"
                           : netrc + " (no password for " + host + ")");
  }
  return account;
}
