#include "inet/vxAwsConfig.h"

#include "base/vxSysUtils.h"
#include "util/vxIniLine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kDefaultRegion = "us-east-1";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::string FileOf(const TvxEnvLookup& env, const char* variable, const char* underHome) {
  if (const auto file = env(variable)) return *file;
  const auto home = env("HOME");
  return home ? *home + "/" + underHome : "";
}

const std::string* ValueIn(const TvxIniSections& sections, const std::string& section, const char* key) {
  const auto found = sections.find(section);
  if (found == sections.end()) return nullptr;
  const auto value = found->second.find(key);
  return value == found->second.end() || value->second.empty() ? nullptr : &value->second;
}

bool FromEnvironment(const TvxEnvLookup& env, TvxAwsConfig& config) {
  const auto access = env("AWS_ACCESS_KEY_ID");
  const auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!access && !secret) return false;
  if (!access || !secret) {
    config.Error = std::string(access ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"
                                      : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
    return true;
  }
  config.Credentials = {*access, *secret, env("AWS_SESSION_TOKEN").value_or("")};
  config.CredentialsFrom = "the environment";
  return true;
}

void FromCredentialsFile(const TvxEnvLookup& env, const std::string& profile, TvxAwsConfig& config) {
  const std::string file = FileOf(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  const TvxIniSections sections = vxParseIni(file.empty() ? "" : ReadFile(file));
  const std::string* access = ValueIn(sections, profile, "aws_access_key_id");
  const std::string* secret = ValueIn(sections, profile, "aws_secret_access_key");
  if (!access || !secret) {
    config.Error =
        "no key pair for the object store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or add "
        "aws_access_key_id and aws_secret_access_key to [" +
        profile + "] in " + (file.empty() ? std::string("~/.aws/credentials") : file);
    return;
  }
  const std::string* token = ValueIn(sections, profile, "aws_session_token");
  config.Credentials = {*access, *secret, token ? *token : ""};
  config.CredentialsFrom = file + " [" + profile + "]";
}

std::string RegionOf(const TvxEnvLookup& env, const std::string& profile) {
  if (const auto region = env("AWS_REGION")) return *region;
  if (const auto region = env("AWS_DEFAULT_REGION")) return *region;
  const std::string file = FileOf(env, "AWS_CONFIG_FILE", ".aws/config");
  const TvxIniSections sections = vxParseIni(file.empty() ? "" : ReadFile(file));
  // The config file names profiles "[profile NAME]", all but the default one.
  const std::string section = profile == "default" ? profile : "profile " + profile;
  if (const std::string* region = ValueIn(sections, section, "region")) return *region;
  return kDefaultRegion;
}

} // namespace

std::optional<std::string> vxSystemEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

TvxAwsConfig vxFindAwsConfig(const TvxEnvLookup& env) {
  TvxAwsConfig config;
  const std::string profile = env("AWS_PROFILE").value_or("default");
  if (!FromEnvironment(env, config)) FromCredentialsFile(env, profile, config);
  config.Region = RegionOf(env, profile);
  return config;
}

TvxIniSections vxParseIni(std::string_view text) {
  TvxIniSections sections;
  std::map<std::string, std::string>* current = nullptr;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    const TvxIniLine line = vxReadIniLine(raw);
    if (line.Kind == TvxIniLine::ilSection && !line.Name.empty()) current = &sections[line.Name];
    if (line.Kind == TvxIniLine::ilSetting && current) (*current)[LowerCase(line.Key)] = line.Value;
  }
  return sections;
}
