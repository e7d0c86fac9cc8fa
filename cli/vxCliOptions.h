#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Everything the command line can set for one publishing run.
struct TvxCliOptions {
  std::string LocalFolder;
  std::string Url;
  std::string User;
  std::string PasswordFile;                       // read the password from this file (first line)
  std::string PasswordEnv = "VXPUBLISH_PASSWORD"; // or from this environment variable
  bool UseNetrc = true;                           // fall back to ~/.netrc
  std::string Mask = "*.*";
  bool Passive = true;
  int32_t Parallel = 5;
  int32_t Tries = 5;
  int32_t TimeOutMs = 30000;
  int32_t PauseMs = 5000;
  int32_t BlockSize = 262144;
  std::string Method = "PUT";
  bool SimpleRequest = false;
  bool Verify = false;   // ask the server for each file's size afterwards and compare
  int64_t LimitRate = 0; // bytes per second for the whole run, 0 for no limit
  bool DryRun = false;
  // Comparing with the destination.
  bool SkipUnchanged = false;
  bool Checksum = false;
  bool Delete = false;
  int32_t MaxDelete = -1; // -1: no limit
  bool Atomic = false;
  std::string LogJson;
  int Verbosity = 1;     // 0 quiet, 1 normal, 2 every file
  bool Debug = false;    // the dialogue with each server, secrets masked
  std::string DebugFile; // where it goes ("": stderr)
  enum class Progress { Auto, Always, Never } ProgressMode = Progress::Auto;
  // Secure transports.
  std::string Tls;                // for ftp://: "" (none), "try" or "required"
  std::string CaFile;             // trusted CAs (PEM) instead of the system's
  bool AcceptCertificate = false; // get past an unknown, expired or mismatched certificate
  std::string Identity;           // SSH private key
  std::string KnownHosts;         // SSH known hosts file (default ~/.ssh/known_hosts)
  bool AcceptNewHostKey = false;  // add an unknown SSH host's key to the known hosts file
  // Object stores (s3://).
  std::string Endpoint;             // the store's address when it is not AWS
  std::string Region;               // default: AWS_REGION, the AWS config file, else us-east-1
  int64_t PartSize = 16 << 20;      // files above this go in parts of this size
  std::vector<std::string> Headers; // "Name: value" lines each upload carries
  // The walk's selection.
  bool MaskGiven = false;   // a --mask replaced the default; later ones add to it
  bool FollowLinks = false; // also links whose target lies outside LOCAL_FOLDER
  struct Filter {
    enum Kind { Include, Exclude, ExcludeFrom } What;
    std::string Value; // a pattern, or the file of patterns
  };
  std::vector<Filter> Filters; // in the order given
  // The passphrase of an encrypted SSH key (its first line).
  std::string IdentityPassphraseFile;
  std::string Site;       // --site NAME: a section of the sites file
  bool ListSites = false; // --site alone
  std::string CertFile;   // FTPS client certificate (PEM)
  std::string KeyFile;    // its private key (PEM); empty: in CertFile
  bool ShowHelp = false;
  bool ShowVersion = false;
};

// The sites file: settings written as "key = value", one long option each (without "--"), under
// [defaults] for every run and [NAME] per site.
struct TvxConfigEntry {
  std::string Key, Value;
  int Line = 0;
};
struct TvxConfigSection {
  std::string Name;
  std::vector<TvxConfigEntry> Entries;
};
struct TvxCliConfig {
  std::string Path; // for messages; "" when there is no file
  TvxConfigSection Defaults;
  std::vector<TvxConfigSection> Sites;
  const TvxConfigSection* Find(const std::string& name) const;
};

// Parses argv (without the program name) over the sites file's defaults and the site it names,
// the command line winning. Throws std::invalid_argument with a message fit for the user on bad
// usage.
TvxCliOptions ParseCliOptions(const std::vector<std::string>& args, const TvxCliConfig& config = {});

std::string CliUsage();
// The long options the command line takes, for the checks that the usage text, the man page and the
// completion keep up with them.
std::vector<std::string> CliOptionNames();
