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
  bool Verify = false; // ask the server for each file's size afterwards and compare
  bool DryRun = false;
  // Comparing with the destination.
  bool SkipUnchanged = false;
  bool Checksum = false;
  bool Delete = false;
  int32_t MaxDelete = -1; // -1: no limit
  bool Atomic = false;
  std::string LogJson;
  int Verbosity = 1; // 0 quiet, 1 normal, 2 every file
  enum class Progress { Auto, Always, Never } ProgressMode = Progress::Auto;
  // Secure transports.
  std::string Tls;                // for ftp://: "" (none), "try" or "required"
  std::string CaFile;             // trusted CAs (PEM) instead of the system's
  bool AcceptCertificate = false; // get past an unknown, expired or mismatched certificate
  std::string Identity;           // SSH private key
  std::string KnownHosts;         // SSH known hosts file (default ~/.ssh/known_hosts)
  bool AcceptNewHostKey = false;  // add an unknown SSH host's key to the known hosts file
  std::string CertFile;           // FTPS client certificate (PEM)
  std::string KeyFile;            // its private key (PEM); empty: in CertFile
  bool ShowHelp = false;
  bool ShowVersion = false;
};

// Parses argv (without the program name). Throws std::invalid_argument with a message fit
// for the user on bad usage.
TvxCliOptions ParseCliOptions(const std::vector<std::string>& args);

std::string CliUsage();
