#include "http/vxHttpAuth.h"

#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "codec/vxEncoder.h"
#include "http/vxCryptHash.h"
#include "http/vxHeaderFieldList.h"

namespace {

// The registry: the schemes in registration order and the lock that serializes every call.
class TRegistry {
public:
  TRegistry() {
    FSchemes.push_back(std::make_unique<TvxHttpBasicAuthorization>());
    FSchemes.push_back(std::make_unique<TvxHttpDigestAuthorization>());
    FSchemes.push_back(std::make_unique<TvxHttpNtlmAuthorization>());
  }
  ~TRegistry() {
    std::lock_guard guard(Lock);
    FSchemes.clear();
  }
  std::recursive_mutex Lock;
  std::vector<std::unique_ptr<TvxHttpAuthorization>> FSchemes;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// Per server, the challenge lines of its last refusal; an empty list when it asked for nothing.
struct TServerChallenges {
  std::mutex Lock;
  std::map<std::string, std::vector<std::string>> Servers;
};

TServerChallenges& ServerChallenges() {
  static TServerChallenges known;
  return known;
}

std::string Hex8(int32_t value) {
  return IntToHex(static_cast<uint32_t>(value), 8);
}

// Codes that mean the platform has no such package: the scheme then has nothing to say.
bool PackageUnavailable(int32_t code) {
  return code == vxSspiErrorCannotLoad || code == vxSspiErrorNoInitRoutine ||
         code == vxSspiErrorCannotInitialize || code == static_cast<int32_t>(vxGssBadMech) ||
         code == vxSspiErrorNotSupported;
}

} // namespace

// ---- TvxHttpAuthorization -----------------------------------------------------------------

bool TvxHttpAuthorization::Authorize(const TvxUrlParser& url, const std::string& method,
                                     const std::string& userName, const std::string& password,
                                     const TStringList& challenges, const void* context, bool& startsExchange,
                                     std::string& value) {
  TRegistry& registry = Registry();
  std::lock_guard guard(registry.Lock);
  startsExchange = false;
  value.clear();
  for (auto it = registry.FSchemes.rbegin(); it != registry.FSchemes.rend(); ++it) {
    TvxHttpAuthorization& scheme = **it;
    scheme.Authenticate(url, method, userName, password, challenges, context);
    if (!scheme.FAuthorizationValue.empty()) {
      startsExchange = scheme.FStartsExchange;
      value = scheme.FAuthorizationValue;
      return true;
    }
  }
  return false;
}

void TvxHttpAuthorization::RegisterAuthorization(std::unique_ptr<TvxHttpAuthorization> scheme) {
  if (!scheme) return;
  TRegistry& registry = Registry();
  std::lock_guard guard(registry.Lock);
  registry.FSchemes.push_back(std::move(scheme));
}

std::string TvxHttpAuthorization::FindChallenge(const TStringList& challenges,
                                                const std::string& schemeName) {
  const std::string name = LowerCase(schemeName);
  for (int i = 0; i < challenges.Count(); ++i)
    if (LowerCase(challenges[i]).find(name) != std::string::npos) return challenges[i];
  return {};
}

void TvxHttpAuthorization::RememberChallenges(const std::string& server, const TStringList& challenges) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(challenges.Count()));
  for (int i = 0; i < challenges.Count(); ++i)
    lines.push_back(challenges[i]);
  TServerChallenges& known = ServerChallenges();
  std::lock_guard guard(known.Lock);
  known.Servers[server] = std::move(lines);
}

bool TvxHttpAuthorization::KnownChallenges(const std::string& server, TStringList& challenges) {
  challenges.Clear();
  TServerChallenges& known = ServerChallenges();
  std::lock_guard guard(known.Lock);
  const auto it = known.Servers.find(server);
  if (it == known.Servers.end()) return false;
  for (const std::string& line : it->second)
    challenges.Add(line);
  return true;
}

void TvxHttpAuthorization::ForgetServers() {
  TServerChallenges& known = ServerChallenges();
  std::lock_guard guard(known.Lock);
  known.Servers.clear();
}

// ---- Basic --------------------------------------------------------------------------------

void TvxHttpBasicAuthorization::Authenticate(const TvxUrlParser&, const std::string&,
                                             const std::string& userName, const std::string& password,
                                             const TStringList& challenges, const void*) {
  FAuthorizationValue.clear();
  FStartsExchange = false;
  if (FindChallenge(challenges, "basic").empty()) return;
  FStartsExchange = true;
  if (userName.empty() && password.empty()) return;
  const std::string account = userName.empty() ? password : userName + ":" + password;
  FAuthorizationValue = "Basic " + TvxEncoder::EncodeText(account, cmBase64);
}

// ---- Digest -------------------------------------------------------------------------------

void TvxHttpDigestAuthorization::Authenticate(const TvxUrlParser& url, const std::string& method,
                                              const std::string& userName, const std::string& password,
                                              const TStringList& challenges, const void*) {
  FAuthorizationValue.clear();
  FStartsExchange = false;
  const std::string challenge = FindChallenge(challenges, "digest");
  if (challenge.empty()) return;
  FAuthorizationValue = BuildDigest(url, method, challenge, userName, password);
}

std::string TvxHttpDigestAuthorization::BuildDigest(const TvxUrlParser& url, const std::string& method,
                                                    const std::string& challenge, const std::string& userName,
                                                    const std::string& password) {
  if (userName.empty()) return {};
  TvxDigestChallenge digest;
  ParseChallenge(digest, challenge);
  if (!digest.Qop.empty()) {
    if (digest.CNonce.empty() || digest.Stale) {
      digest.CNonce = GenerateCNonce();
      digest.NonceCount = 1;
    } else {
      ++digest.NonceCount;
    }
  }
  digest.Method = method;
  digest.UserName = userName;
  digest.Uri = url.GetRequestUri();
  digest.Response = GetResponseDigest(digest, userName, password);
  if (digest.Response.empty()) return {};
  return BuildDigestHeader(digest);
}

void TvxHttpDigestAuthorization::ParseChallenge(TvxDigestChallenge& digest, const std::string& text) {
  const TvxHeaderFieldList fields;
  const auto item = [&](const char* name) { return fields.GetItemValue(text, name); };
  digest.CharSet = item("charset");
  digest.Realm = item("realm");
  digest.Domain = item("domain");
  digest.Nonce = item("nonce");
  digest.Opaque = item("opaque");
  digest.Stale = SameText(item("stale"), "true");
  digest.Algorithm = item("algorithm");
  digest.Qop = item("qop");
  digest.UserName = item("username");
  digest.Uri = item("uri");
  digest.CNonce = item("cnonce");
  const std::string nc = item("nc");
  int32_t count = 0;
  digest.NonceCount = !nc.empty() && TryStrToInt("$" + nc, count) ? count : 0;
  digest.Response = item("response");
}

std::string TvxHttpDigestAuthorization::GenerateCNonce() {
  // A client nonce must not be guessable (it guards against chosen-plaintext attacks on the
  // response), so it comes from the random generator rather than from the clock.
  unsigned char bytes[15];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("No random data for the client nonce");
  return "ab" + LowerCase(BytesToHex(bytes, sizeof bytes));
}

std::string TvxHttpDigestAuthorization::GetA1(const TvxDigestChallenge& digest, const std::string& userName,
                                              const std::string& password) {
  if (userName.empty()) return {};
  std::string account = userName + ":" + digest.Realm + ":" + password;
  if (digest.Algorithm.empty() || SameText(digest.Algorithm, "md5")) return account;
  if (SameText(digest.Algorithm, "md5-sess"))
    return Md5Hex(account) + ":" + digest.Nonce + ":" + digest.CNonce;
  return {};
}

std::string TvxHttpDigestAuthorization::GetA2(TvxDigestChallenge& digest) {
  // The challenge lists the qualities it accepts ("auth-int, auth"); only "auth" is built here,
  // so that is the one answered. The list's blanks are not part of its values.
  const std::string qop = LowerCase(digest.Qop);
  size_t start = 0;
  for (;;) {
    const size_t comma = qop.find(',', start);
    if (Trim(qop.substr(start, comma == std::string::npos ? std::string::npos : comma - start)) == "auth") {
      digest.Qop = "auth";
      break;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return digest.Method + ":" + digest.Uri;
}

std::string TvxHttpDigestAuthorization::GetResponseDigest(TvxDigestChallenge& digest,
                                                          const std::string& userName,
                                                          const std::string& password) {
  const std::string a1 = GetA1(digest, userName, password);
  const std::string a2 = GetA2(digest);
  if (a1.empty() || a2.empty()) return {};
  const std::string ha1 = Md5Hex(a1);
  const std::string ha2 = Md5Hex(a2);
  std::string s = digest.Nonce + ":";
  if (!digest.Qop.empty()) s += Hex8(digest.NonceCount) + ":" + digest.CNonce + ":" + digest.Qop + ":";
  s += ha2;
  return Md5Hex(ha1 + ":" + s);
}

std::string TvxHttpDigestAuthorization::BuildDigestHeader(const TvxDigestChallenge& digest) {
  static const char* const Field = "authfield";
  TStringList lines;
  TvxHeaderFieldList fields;
  fields.SetCharsPerLine(0);
  fields.SetItemDelimiter(',');
  fields.Parse(0, &lines);
  fields.AddEmptyField(Field);
  fields.AddQuotedFieldItem(Field, "username", digest.UserName);
  fields.AddQuotedFieldItem(Field, "realm", digest.Realm);
  if (!digest.Qop.empty()) {
    fields.AddQuotedFieldItem(Field, "qop", digest.Qop);
    fields.AddQuotedFieldItem(Field, "algorithm", digest.Algorithm);
  }
  fields.AddQuotedFieldItem(Field, "uri", digest.Uri);
  fields.AddQuotedFieldItem(Field, "nonce", digest.Nonce);
  if (!digest.Qop.empty()) {
    fields.AddFieldItem(Field, "nc", Hex8(digest.NonceCount));
    fields.AddQuotedFieldItem(Field, "cnonce", digest.CNonce);
  }
  fields.AddQuotedFieldItem(Field, "opaque", digest.Opaque);
  fields.AddQuotedFieldItem(Field, "response", digest.Response);
  return "Digest " + fields.GetFieldValue(Field);
}

// ---- NTLM and Negotiate -------------------------------------------------------------------

TvxHttpNtlmAuthorization::~TvxHttpNtlmAuthorization() {
  std::lock_guard guard(Registry().Lock);
  FContexts.clear();
}

std::unique_ptr<TvxNtAuthClientSspi> TvxHttpNtlmAuthorization::CreateClient() {
  return std::make_unique<TvxNtAuthClientSspi>();
}

void TvxHttpNtlmAuthorization::Authenticate(const TvxUrlParser& url, const std::string&,
                                            const std::string& userName, const std::string& password,
                                            const TStringList& challenges, const void* context) {
  FAuthorizationValue.clear();
  FStartsExchange = false;
  std::string scheme = "Negotiate";
  std::string challenge = FindChallenge(challenges, scheme);
  if (challenge.empty()) {
    scheme = "NTLM";
    challenge = FindChallenge(challenges, scheme);
  }
  if (challenge.empty()) return;

  const std::string key = IntToStr(static_cast<int64_t>(reinterpret_cast<uintptr_t>(context)));
  auto entry = FContexts.find(key);
  if (entry == FContexts.end()) entry = FContexts.emplace(key, CreateClient()).first;
  bool complete = true;
  std::string value;
  try {
    value = BuildNtlmAuth(*entry->second, url, scheme, challenge, userName, password, complete);
  } catch (const EvxSSPIError& e) {
    // Without the package this scheme has no answer, and the other schemes are asked.
    if (!PackageUnavailable(e.ErrorCode())) throw;
    FContexts.erase(entry);
    return;
  }
  if (complete) FContexts.erase(entry);
  FAuthorizationValue = value;
}

std::string TvxHttpNtlmAuthorization::BuildNtlmAuth(TvxNtAuthClientSspi& client, const TvxUrlParser& url,
                                                    const std::string& scheme, const std::string& challenge,
                                                    const std::string& userName, const std::string& password,
                                                    bool& complete) {
  complete = true;
  const std::string line = Trim(challenge);
  if (!StartsText(scheme, line)) return {};
  const std::string token = Trim(line.substr(scheme.size()));
  FStartsExchange = token.empty();

  TvxEncoder encoder;
  encoder.SetEncodeMethod(cmBase64);
  encoder.SetSuppressCrlf(true);
  TMemoryStream stream;
  encoder.DecodeStringToStream(token, stream);
  stream.Seek(0, soBeginning);

  std::unique_ptr<TvxAuthIdentity> identity;
  if (!userName.empty()) identity = std::make_unique<TvxAuthIdentity>(userName, password);
  complete = client.GenerateToken(scheme, stream, "HTTP/" + url.Host(), identity.get());

  stream.Seek(0, soBeginning);
  return scheme + " " + encoder.EncodeStreamToString(stream);
}
