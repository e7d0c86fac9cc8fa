#include "cli/vxCliAccount.h"
#include "cli/vxCliSites.h"
#include "cli/vxNetrc.h"
#include "inet/vxSshConfig.h"
#include "inet/vxSshLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/vxSecretStore.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string ReadFirstLine(const std::string& path, const char* what = "password") {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " file \"" + path + "\"");
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  return line;
}

// An unreadable file counts as empty, because having a netrc file is optional.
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

namespace {

// Reads a line from the controlling terminal with echo off; "" when there is no terminal.
std::string AskOnTerminal(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  termios saved{};
  const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
  std::string answer;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    if (::write(fd, prompt.data(), prompt.size()) < 0) answer.clear();
    for (char c = 0; ::read(fd, &c, 1) == 1 && c != '\n';)
      answer += c;
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (::write(fd, "\n", 1) < 0) answer.clear();
  }
  ::close(fd);
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

} // namespace

std::string ResolveKeyPassphrase(const TvxCliOptions& options, const std::string& scheme,
                                 const std::string& host) {
  if (!options.IdentityPassphraseFile.empty())
    return ReadFirstLine(options.IdentityPassphraseFile, "passphrase");
  if (const char* env = std::getenv("VXPUBLISH_KEY_PASSPHRASE")) return env;
  if (scheme != "sftp" || !::isatty(STDIN_FILENO)) return "";
  // With an agent and no key named, the agent most likely holds the key: no question then.
  const char* agent = std::getenv("SSH_AUTH_SOCK");
  std::string key;
  if (!options.Identity.empty()) {
    key = vxSshExpandHome(options.Identity);
  } else if (!agent || !*agent) {
    const std::vector<std::string> keys = vxSshDefaultIdentities(vxReadSshConfig(host));
    if (!keys.empty()) key = keys.front();
  }
  if (key.empty() || !vxSshKeyIsEncrypted(key)) return "";
  return AskOnTerminal("Passphrase for the key " + key + ": ");
}
