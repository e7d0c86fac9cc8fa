#pragma once
// Where the keys and the region of an object store come from, in the order the AWS tools look: the
// environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the shared credentials
// file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) under the profile AWS_PROFILE ("default");
// the region from AWS_REGION, AWS_DEFAULT_REGION, then the config file (AWS_CONFIG_FILE or
// ~/.aws/config, section "[default]" or "[profile NAME]"), else us-east-1. Never from a command line.

#include "inet/vxS3Signer.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reads one environment variable; empty values count as unset.
using TvxEnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> vxSystemEnv(const char* name);

struct TvxAwsConfig {
  TvxS3Credentials Credentials;
  std::string Region;
  std::string CredentialsFrom; // "the environment", or the file and its profile, for messages
  std::string Error;           // why no key pair was found ("" when one was)

  bool Found() const { return Error.empty(); }
};

TvxAwsConfig vxFindAwsConfig(const TvxEnvLookup& env = vxSystemEnv);

// The sections of an INI text: names as written, keys in lower case, values trimmed; "#" and ";"
// start comments at the beginning of a line.
using TvxIniSections = std::map<std::string, std::map<std::string, std::string>>;
TvxIniSections vxParseIni(std::string_view text);
