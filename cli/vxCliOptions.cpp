#include "cli/vxCliOptions.h"

#include <charconv>
#include <functional>
#include <map>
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

// value when it is one of the two choices an option takes.
std::string OneOf(const std::string& option, const std::string& value, const char* first,
                  const char* second) {
  if (value != first && value != second)
    throw std::invalid_argument(option + " is " + first + " or " + second + ", not \"" + value + "\"");
  return value;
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
      {"--mask", {true, [](auto& o, auto&, auto& v) { o.Mask = v; }}},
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
      {"--help", {false, [](auto& o, auto&, auto&) { o.ShowHelp = true; }}},
      {"--version", {false, [](auto& o, auto&, auto&) { o.ShowVersion = true; }}},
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

} // namespace

TvxCliOptions ParseCliOptions(const std::vector<std::string>& args) {
  TvxCliOptions options;
  std::vector<std::string> positional;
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
    if (found == OptionTable().end()) throw std::invalid_argument("unknown option " + arg);
    const OptionSpec& spec = found->second;
    if (spec.TakesValue && !hasInlineValue) {
      if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
      value = args[++i];
    } else if (!spec.TakesValue && hasInlineValue) {
      throw std::invalid_argument(arg + " takes no value");
    }
    spec.Apply(options, arg, value);
  }
  if (options.ShowHelp || options.ShowVersion) return options;
  if (positional.size() != 2)
    throw std::invalid_argument("expected LOCAL_FOLDER and URL, got " + std::to_string(positional.size()) +
                                " argument(s)");
  options.LocalFolder = positional[0];
  options.Url = positional[1];
  return options;
}

std::string CliUsage() {
  return R"(usage: vxpublish [options] LOCAL_FOLDER URL

Publishes every file below LOCAL_FOLDER that matches the mask to the same relative place under URL
(ftp://, ftpes:// (explicit TLS), ftps:// (implicit TLS, port 990), sftp://, http:// or https://).
Missing remote FTP and SFTP directories are created.

Account:
  -u, --user NAME          user name (else the one in the URL, else ~/.netrc)
  --password-file FILE     read the password from the first line of FILE
  --password-env VAR       read the password from environment variable VAR (default VXPUBLISH_PASSWORD)
  --no-netrc               do not look the account up in ~/.netrc ($NETRC)
Selection:
  -m, --mask MASK          file-name mask, "*" and "?" wildcards (default *.*)
  -n, --dry-run            list what would be uploaded where (and skipped, deleted), change nothing
Comparing with the destination (each lists the remote folders first):
  --skip-unchanged         send only files whose size or time differs from the remote copy; after
                           each upload the remote time is set to the local one
  --checksum               with --skip-unchanged: compare files of the same size by the server's
                           content hash (HASH, XSHA256, XMD5) where it offers one
  --delete                 after every upload succeeded, delete remote files below URL that have no
                           selected local counterpart, and the folders that leaves empty
  --max-delete N           delete nothing, and exit 1, when more than N deletions are due
  --atomic                 upload each file under a temporary name, then rename it onto its name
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
  --identity FILE          SSH private key (default: the agent and the keys in ~/.ssh)
  --known-hosts FILE       SSH known hosts file (default ~/.ssh/known_hosts)
  --accept-new-host-key    add an unknown SSH host's key to the known hosts file; a changed key
                           still fails
Output:
  --log-json FILE          write one JSON object per finished file to FILE
  -q, --quiet              print only errors and the summary
  -v, --verbose            print a line for every finished file
  --progress | --no-progress   force the progress line on or off (default: on a terminal)
  -h, --help               this text
  --version                the version

Exit status: 0 every file was published, 1 some failed or were stopped (or deleting was refused), 2 bad usage or nothing could start.
)";
}
