#include "inet/vxAwsConfig.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kDefaultRegion = "us-east-1";

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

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
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &sections[Trim(std::string_view(line).substr(1, line.size() - 2))];
      continue;
    }
    const size_t equals = line.find('=');
    if (!current || equals == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, equals));
    for (char& c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*current)[key] = Trim(std::string_view(line).substr(equals + 1));
  }
  return sections;
}
