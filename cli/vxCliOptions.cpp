#include "cli/vxCliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

int32_t ParsePositive(const std::string& option, const std::string& value, int32_t min) {
  int32_t result = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, result);
  if (ec != std::errc() || ptr != end || result < min)
    throw std::invalid_argument(option + " takes a whole number of at least " + std::to_string(min) +
                                ", not \"" + value + "\"");
  return result;
}

// "500K", "2M", "1.5G", "65536": a number with an optional K, M or G, the suffixes counting in 1024s;
// none for anything else.
std::optional<double> BinaryAmount(const std::string& value) {
  size_t digits = 0;
  while (digits < value.size() &&
         (std::isdigit(static_cast<unsigned char>(value[digits])) || value[digits] == '.'))
    ++digits;
  if (digits == 0 || value.find('.') != value.rfind('.')) return std::nullopt;
  const std::string suffix = value.substr(digits);
  double scale = 1;
  if (suffix == "k" || suffix == "K")
    scale = 1024.0;
  else if (suffix == "m" || suffix == "M")
    scale = 1024.0 * 1024;
  else if (suffix == "g" || suffix == "G")
    scale = 1024.0 * 1024 * 1024;
  else if (!suffix.empty())
    return std::nullopt;
  return std::strtod(value.substr(0, digits).c_str(), nullptr) * scale;
}

// A size in bytes: a whole number, with an optional K, M or G.
int64_t ParseBytes(const std::string& option, const std::string& value, int64_t min) {
  const std::optional<double> bytes =
      value.find('.') == std::string::npos ? BinaryAmount(value) : std::nullopt;
  if (!bytes || *bytes > static_cast<double>(int64_t{1} << 40) || *bytes < static_cast<double>(min))
    throw std::invalid_argument(option + " takes a size of at least " + std::to_string(min) +
                                " bytes (a number, optionally with K, M or G), not \"" + value + "\"");
  return static_cast<int64_t>(*bytes);
}

// value when it is one of the two choices an option takes.
std::string OneOf(const std::string& option, const std::string& value, const char* first,
                  const char* second) {
  if (value != first && value != second)
    throw std::invalid_argument(option + " is " + first + " or " + second + ", not \"" + value + "\"");
  return value;
}

// The first --mask replaces the default, each later one adds its masks.
void AddMask(TvxCliOptions& options, const std::string& value) {
  options.Mask = options.MaskGiven ? options.Mask + ";" + value : value;
  options.MaskGiven = true;
}

void AddFilter(TvxCliOptions& options, const std::string& option, TvxCliOptions::Filter::Kind kind,
               const std::string& value) {
  if (value.empty()) throw std::invalid_argument(option + " needs a value that is not empty");
  options.Filters.push_back({kind, value});
}

// Bytes per second, with an optional K, M or G.
int64_t ParseRate(const std::string& option, const std::string& value) {
  const std::optional<double> rate = BinaryAmount(value);
  if (!rate || *rate < 1 || *rate > 1e15)
    throw std::invalid_argument(
        option + " takes bytes per second with an optional K, M or G (500K, 2M), not \"" + value + "\"");
  return static_cast<int64_t>(*rate);
}

using Setter = std::function<void(TvxCliOptions&, const std::string& option, const std::string& value)>;

struct OptionSpec {
  bool TakesValue;
  Setter Apply;
};

const std::map<std::string, OptionSpec>& OptionTable() {
  static const std::map<std::string, OptionSpec> table = {
      {"--user", {true, [](auto& o, auto&, auto& v) { o.User = v; }}},
      {"--password-file", {true, [](auto& o, auto&, auto& v) { o.PasswordFile = v; }}},
      {"--password-env", {true, [](auto& o, auto&, auto& v) { o.PasswordEnv = v; }}},
      {"--no-netrc", {false, [](auto& o, auto&, auto&) { o.UseNetrc = false; }}},
      {"--mask", {true, [](auto& o, auto&, auto& v) { AddMask(o, v); }}},
      {"--passive", {false, [](auto& o, auto&, auto&) { o.Passive = true; }}},
      {"--active", {false, [](auto& o, auto&, auto&) { o.Passive = false; }}},
      {"--parallel", {true, [](auto& o, auto& n, auto& v) { o.Parallel = ParsePositive(n, v, 0); }}},
      {"--tries", {true, [](auto& o, auto& n, auto& v) { o.Tries = ParsePositive(n, v, 1); }}},
      {"--timeout", {true, [](auto& o, auto& n, auto& v) { o.TimeOutMs = ParsePositive(n, v, 1); }}},
      {"--pause", {true, [](auto& o, auto& n, auto& v) { o.PauseMs = ParsePositive(n, v, 1); }}},
      {"--block-size", {true, [](auto& o, auto& n, auto& v) { o.BlockSize = ParsePositive(n, v, 1); }}},
      {"--method", {true, [](auto& o, auto& n, auto& v) { o.Method = OneOf(n, v, "PUT", "POST"); }}},
      {"--simple-request", {false, [](auto& o, auto&, auto&) { o.SimpleRequest = true; }}},
      {"--verify", {false, [](auto& o, auto&, auto&) { o.Verify = true; }}},
      {"--dry-run", {false, [](auto& o, auto&, auto&) { o.DryRun = true; }}},
      {"--log-json", {true, [](auto& o, auto&, auto& v) { o.LogJson = v; }}},
      {"--quiet", {false, [](auto& o, auto&, auto&) { o.Verbosity = 0; }}},
      {"--verbose", {false, [](auto& o, auto&, auto&) { o.Verbosity = 2; }}},
      {"--progress",
       {false, [](auto& o, auto&, auto&) { o.ProgressMode = TvxCliOptions::Progress::Always; }}},
      {"--no-progress",
       {false, [](auto& o, auto&, auto&) { o.ProgressMode = TvxCliOptions::Progress::Never; }}},
      // Comparing the two sides.
      {"--skip-unchanged", {false, [](auto& o, auto&, auto&) { o.SkipUnchanged = true; }}},
      {"--checksum", {false, [](auto& o, auto&, auto&) { o.Checksum = true; }}},
      {"--delete", {false, [](auto& o, auto&, auto&) { o.Delete = true; }}},
      {"--max-delete", {true, [](auto& o, auto& n, auto& v) { o.MaxDelete = ParsePositive(n, v, 0); }}},
      {"--atomic", {false, [](auto& o, auto&, auto&) { o.Atomic = true; }}},
      {"--tls", {true, [](auto& o, auto& n, auto& v) { o.Tls = OneOf(n, v, "required", "try"); }}},
      {"--ca-file", {true, [](auto& o, auto&, auto& v) { o.CaFile = v; }}},
      {"--insecure-accept-certificate", {false, [](auto& o, auto&, auto&) { o.AcceptCertificate = true; }}},
      {"--identity", {true, [](auto& o, auto&, auto& v) { o.Identity = v; }}},
      {"--known-hosts", {true, [](auto& o, auto&, auto& v) { o.KnownHosts = v; }}},
      {"--accept-new-host-key", {false, [](auto& o, auto&, auto&) { o.AcceptNewHostKey = true; }}},
      // Object stores.
      {"--endpoint", {true, [](auto& o, auto&, auto& v) { o.Endpoint = v; }}},
      {"--region", {true, [](auto& o, auto&, auto& v) { o.Region = v; }}},
      {"--part-size", {true, [](auto& o, auto& n, auto& v) { o.PartSize = ParseBytes(n, v, 5 << 20); }}},
      {"--header",
       {true,
        [](auto& o, auto& n, auto& v) {
          if (v.find(':') == std::string::npos || v.front() == ':' || v.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument(n + " takes one header line \"Name: value\", not \"" + v + "\"");
          o.Headers.push_back(v);
        }}},
      // The walk's selection.
      {"--exclude",
       {true, [](auto& o, auto& n, auto& v) { AddFilter(o, n, TvxCliOptions::Filter::Exclude, v); }}},
      {"--include",
       {true, [](auto& o, auto& n, auto& v) { AddFilter(o, n, TvxCliOptions::Filter::Include, v); }}},
      {"--exclude-from",
       {true, [](auto& o, auto& n, auto& v) { AddFilter(o, n, TvxCliOptions::Filter::ExcludeFrom, v); }}},
      {"--follow-links", {false, [](auto& o, auto&, auto&) { o.FollowLinks = true; }}},
      {"--site", {true, [](auto& o, auto&, auto& v) { o.Site = v; }}},
      {"--limit-rate", {true, [](auto& o, auto& n, auto& v) { o.LimitRate = ParseRate(n, v); }}},
      {"--debug", {false, [](auto& o, auto&, auto&) { o.Debug = true; }}},
      {"--debug-file", {true, [](auto& o, auto&, auto& v) { o.Debug = true, o.DebugFile = v; }}},
      {"--help", {false, [](auto& o, auto&, auto&) { o.ShowHelp = true; }}},
      {"--version", {false, [](auto& o, auto&, auto&) { o.ShowVersion = true; }}},
      {"--identity-passphrase-file", {true, [](auto& o, auto&, auto& v) { o.IdentityPassphraseFile = v; }}},
      {"--cert", {true, [](auto& o, auto&, auto& v) { o.CertFile = v; }}},
      {"--key", {true, [](auto& o, auto&, auto& v) { o.KeyFile = v; }}},
  };
  return table;
}

const std::map<std::string, std::string>& ShortOptions() {
  static const std::map<std::string, std::string> table = {
      {"-u", "--user"},  {"-m", "--mask"},    {"-j", "--parallel"}, {"-n", "--dry-run"},
      {"-q", "--quiet"}, {"-v", "--verbose"}, {"-h", "--help"}};
  return table;
}

// How many single-character edits turn one text into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option --X", with the closest known option when a typing slip explains the difference.
std::string UnknownOption(const std::string& option) {
  std::string closest;
  size_t best = 3; // at most two edits
  for (const auto& [name, spec] : OptionTable()) {
    const size_t distance = EditDistance(option, name);
    if (distance < best) best = distance, closest = name;
  }
  std::string text = "unknown option " + option;
  if (!closest.empty()) text += "; did you mean " + closest + "?";
  return text;
}

// Applies the options of args in order; what is no option is collected in positional. A site's
// "--site" alone (the last word) asks for the list of sites.
void ApplyCliArguments(const std::vector<std::string>& args, TvxCliOptions& options,
                       std::vector<std::string>& positional) {
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    if (arg == "--site" && i + 1 == args.size()) {
      options.ListSites = true;
      continue;
    }
    std::string value;
    bool hasInlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasInlineValue = true;
    }
    if (auto s = ShortOptions().find(arg); s != ShortOptions().end()) arg = s->second;
    if (arg == "--password")
      throw std::invalid_argument(
          "--password is not accepted: other users could read it in the process list; "
          "use --password-file, the environment variable or ~/.netrc");
    auto found = OptionTable().find(arg);
    if (found == OptionTable().end()) throw std::invalid_argument(UnknownOption(arg));
    const OptionSpec& spec = found->second;
    if (spec.TakesValue && !hasInlineValue) {
      if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
      value = args[++i];
    } else if (!spec.TakesValue && hasInlineValue) {
      throw std::invalid_argument(arg + " takes no value");
    }
    spec.Apply(options, arg, value);
  }
}

bool ConfigFlag(const TvxConfigEntry& entry, const std::string& where) {
  for (const char* yes : {"yes", "true", "on", "1", ""})
    if (entry.Value == yes) return true;
  for (const char* no : {"no", "false", "off", "0"})
    if (entry.Value == no) return false;
  throw std::invalid_argument(where + ": " + entry.Key + " is yes or no, not \"" + entry.Value + "\"");
}

// A section's settings as the options they stand for; url and local are the positionals.
std::vector<std::string> SectionArguments(const TvxConfigSection& section, const std::string& path) {
  std::vector<std::string> args;
  for (const TvxConfigEntry& entry : section.Entries) {
    const std::string where = path + ":" + std::to_string(entry.Line);
    if (entry.Key == "url" || entry.Key == "local") continue;
    if (entry.Key == "password")
      throw std::invalid_argument(where +
                                  ": a password is not kept in this file in clear; use password-file, "
                                  "or the desktop's secret store");
    if (entry.Key == "site" || entry.Key == "help" || entry.Key == "version")
      throw std::invalid_argument(where + ": " + entry.Key + " is no setting");
    const auto found = OptionTable().find("--" + entry.Key);
    if (found == OptionTable().end())
      throw std::invalid_argument(where + ": " + UnknownOption("--" + entry.Key));
    if (found->second.TakesValue)
      args.push_back("--" + entry.Key + "=" + entry.Value);
    else if (ConfigFlag(entry, where))
      args.push_back("--" + entry.Key);
  }
  return args;
}

std::string SectionValue(const TvxConfigSection& section, const std::string& key) {
  std::string value;
  for (const TvxConfigEntry& entry : section.Entries)
    if (entry.Key == key) value = entry.Value;
  return value;
}

} // namespace

const TvxConfigSection* TvxCliConfig::Find(const std::string& name) const {
  for (const TvxConfigSection& site : Sites)
    if (site.Name == name) return &site;
  return nullptr;
}

TvxCliOptions ParseCliOptions(const std::vector<std::string>& args, const TvxCliConfig& config) {
  // The command line alone first: it names the site, and may only ask for help.
  TvxCliOptions given;
  std::vector<std::string> positional;
  ApplyCliArguments(args, given, positional);
  if (given.ShowHelp || given.ShowVersion || given.ListSites) return given;

  // Then in order of precedence: the defaults, the site, the command line.
  const TvxConfigSection* site = nullptr;
  if (!given.Site.empty()) {
    site = config.Find(given.Site);
    if (!site)
      throw std::invalid_argument("no site \"" + given.Site + "\" in " +
                                  (config.Path.empty() ? std::string("the sites file") : config.Path) +
                                  " (vxpublish --site lists them)");
  }
  TvxCliOptions options;
  std::vector<std::string> ignored;
  ApplyCliArguments(SectionArguments(config.Defaults, config.Path), options, ignored);
  if (site) ApplyCliArguments(SectionArguments(*site, config.Path), options, ignored);
  positional.clear();
  ApplyCliArguments(args, options, positional);
  if (site) {
    // The site gives the URL, and the folder when the command line names none.
    const std::string url = SectionValue(*site, "url"), local = SectionValue(*site, "local");
    if (positional.empty() && !local.empty()) positional.push_back(local);
    if (positional.size() == 1 && !url.empty()) positional.push_back(url);
    if (positional.size() != 2)
      throw std::invalid_argument("--site " + site->Name + " expects LOCAL_FOLDER" +
                                  (url.empty() ? " and URL (the site names no url)" : ""));
  }
  if (positional.size() != 2)
    throw std::invalid_argument("expected LOCAL_FOLDER and URL, got " + std::to_string(positional.size()) +
                                " argument(s)");
  options.LocalFolder = positional[0];
  options.Url = positional[1];
  return options;
}

std::vector<std::string> CliOptionNames() {
  std::vector<std::string> names;
  for (const auto& [name, spec] : OptionTable())
    names.push_back(name);
  return names;
}

std::string CliUsage() {
  return R"(usage: vxpublish [options] LOCAL_FOLDER URL
       vxpublish [options] --site NAME [LOCAL_FOLDER]

Publishes every file below LOCAL_FOLDER that matches the mask to the same relative place under URL
(ftp://, ftpes:// (explicit TLS), ftps:// (implicit TLS, port 990), sftp://, http://, https:// or
s3://BUCKET/PREFIX/ (an object store)).
Missing remote FTP and SFTP directories are created, and so are empty local folders.

Account:
  -u, --user NAME          user name (else the one in the URL, else ~/.netrc)
  --password-file FILE     read the password from the first line of FILE
  --password-env VAR       read the password from environment variable VAR (default VXPUBLISH_PASSWORD)
  --no-netrc               do not look the account up in ~/.netrc ($NETRC)
                           (none of them: asked for on a terminal, without echo)
Selection:
  -m, --mask MASK          file-name masks, "*" and "?" wildcards, several separated by ";" or
                           given again (default *.*)
  --exclude PATTERN        leave out what PATTERN matches (neither uploaded nor deleted)
  --include PATTERN        take what PATTERN matches; the first --include or --exclude that
                           matches decides. "*" and "?" stay within a name, "**" crosses folders,
                           a trailing "/" matches folders, a "/" before the end anchors at the top
  --exclude-from FILE      patterns from FILE, one a line ("#" comments, "!PATTERN" includes)
  --follow-links           also follow links whose target lies outside LOCAL_FOLDER
  -n, --dry-run            list what would be uploaded where (and skipped, deleted) by path, change
                           nothing; exit 2 when the destination could not be listed to compare
  Hidden files and folders are published; version-control folders (.git .svn .hg .bzr CVS) only
  when included (--include '.git/').
Comparing with the destination (each lists the remote folders first):
  --skip-unchanged         send only files whose size or time differs from the remote copy; after
                           each upload the remote time is set to the local one
  --checksum               with --skip-unchanged: compare files of the same size by the server's
                           content hash (HASH, XSHA256, XMD5) where it offers one
  --delete                 after every upload succeeded, delete remote files below URL that have no
                           selected local counterpart, and the folders that leaves empty
  --max-delete N           delete nothing, and exit 1, when more than N deletions are due
  --atomic                 upload each file under a temporary name, then rename it onto its name
                           (s3:// needs none: a stored object is never seen half-written)
Transfer:
  --passive | --active     FTP data connection mode (default passive; over TLS always passive, with a
                           warning)
  -j, --parallel N         uploads at once, 0 for no limit (default 5)
  --tries N                attempts per file (default 5)
  --timeout MS             time-out of each network call in milliseconds (default 30000)
  --pause MS               pause between attempts in milliseconds (default 5000)
  --block-size BYTES       size of each written block (default 262144)
  --method PUT|POST        HTTP upload method (default PUT)
  --simple-request         send each HTTP upload in one request instead of streaming it
  --limit-rate RATE        upload at most RATE bytes per second in all (500K, 2M), shared by the
                           uploads under way
  --verify                 after each upload ask the server for the file's size and date, and fail
                           the file when the size differs from the local one (one more exchange per file)
Security:
  --tls required|try       ftp:// with TLS (AUTH TLS): required, or only when the server offers it
  --ca-file FILE           FTP over TLS: trust the CAs in FILE (PEM) instead of the system's store
  --insecure-accept-certificate
                           accept a server certificate that is expired, self-signed, from an unknown
                           CA or for another name (the connection is then open to impostors; a
                           warning names the server and what was accepted)
  --cert FILE              FTP over TLS: client certificate (PEM) for a server that asks for one
  --key FILE               the private key of --cert (PEM; default: in the --cert file)
  --identity FILE          sftp://: SSH private key, beside the agent's keys (default: the agent,
                           then the IdentityFile of ~/.ssh/config, else ~/.ssh/id_ed25519, id_ecdsa,
                           id_rsa)
  --identity-passphrase-file FILE
                           the passphrase of an encrypted SSH key (else $VXPUBLISH_KEY_PASSPHRASE,
                           else asked for on the terminal)
  --known-hosts FILE       sftp://: SSH known hosts file (default ~/.ssh/known_hosts, or the config's
                           UserKnownHostsFile; /etc/ssh/ssh_known_hosts is read too)
  --accept-new-host-key    add an unknown SSH host's key to the known hosts file; a changed key
                           still fails
Object stores (s3://BUCKET/PREFIX/; keys from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, else
~/.aws/credentials under AWS_PROFILE):
  --endpoint URL           the store's address when it is not AWS (http://host:port), path-style
  --region NAME            the store's region (default AWS_REGION, ~/.aws/config, else us-east-1)
  --part-size SIZE         files above SIZE go in parts of SIZE, sent one after the other (default 16M)
  --header 'NAME: VALUE'   a header every upload carries, such as Cache-Control (repeatable)
Output:
  --log-json FILE          write one JSON object per file to FILE (every file, with its status, the
                           bytes sent and why it was not tried), then a summary object
  -q, --quiet              print only errors and the summary
  -v, --verbose            print a line for every finished file
  --progress | --no-progress   force the progress line on or off (default: on a terminal)
  --debug                  print the dialogue with each server (commands and replies, HTTP request
                           and status lines and headers) to stderr, passwords and Authorization masked
  --debug-file FILE        the same into FILE
Sites (~/.config/vxpublish/sites.conf):
  --site NAME              publish to the site NAME of the sites file: its url, account and options,
                           with LOCAL_FOLDER from the command line (or the site's local); options given
                           here win; [defaults] applies to every run
  --site                   list the sites
  -h, --help               this text
  --version                the version

Exit status: 0 every file was published, 1 some failed or were stopped (or deleting was refused), 2 bad usage or nothing could start.
)";
}
