#pragma once
// HTTP authorization: turns a server's or proxy's challenges and an account into the value of an
// "Authorization" or "Proxy-Authorization" header. Basic, Digest and NTLM/Negotiate each have one
// scheme object in a process-wide registry; Authorize asks them in turn under the registry lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/vxStrings.h"
#include "http/vxSspiAuth.h"
#include "util/vxUriUtils.h"

class TvxHttpAuthorization {
public:
  TvxHttpAuthorization() = default;
  TvxHttpAuthorization(const TvxHttpAuthorization&) = delete;
  TvxHttpAuthorization& operator=(const TvxHttpAuthorization&) = delete;
  virtual ~TvxHttpAuthorization() = default;

  // Sets AuthorizationValue ("" when the scheme does not apply) and possibly StartsExchange.
  // context identifies the caller (an NTLM exchange is kept per caller).
  virtual void Authenticate(const TvxUrlParser& url, const std::string& method, const std::string& userName,
                            const std::string& password, const TStringList& challenges,
                            const void* context) = 0;

  bool StartsExchange() const { return FStartsExchange; }
  const std::string& AuthorizationValue() const { return FAuthorizationValue; }

  // Asks the registered schemes, the last registered first; the first value wins. False with
  // startsExchange false and "" when none applies. Serialized by the registry lock.
  static bool Authorize(const TvxUrlParser& url, const std::string& method, const std::string& userName,
                        const std::string& password, const TStringList& challenges, const void* context,
                        bool& startsExchange, std::string& value);
  static void RegisterAuthorization(std::unique_ptr<TvxHttpAuthorization> scheme);
  // The first line whose text contains the scheme name anywhere (letter case ignored); "".
  static std::string FindChallenge(const TStringList& challenges, const std::string& schemeName);

  // What each server ("scheme://host:port") last asked for, so that later requests to it carry
  // their account from the start: the challenges of its last refusal, or none when it took a
  // request without asking. Only the challenges are kept, never an account.
  static void RememberChallenges(const std::string& server, const TStringList& challenges);
  // False when nothing is known of the server.
  static bool KnownChallenges(const std::string& server, TStringList& challenges);
  // Forgets every server (a new run may meet changed servers).
  static void ForgetServers();

protected:
  bool FStartsExchange = false;
  std::string FAuthorizationValue;
};

class TvxHttpBasicAuthorization : public TvxHttpAuthorization {
public:
  void Authenticate(const TvxUrlParser& url, const std::string& method, const std::string& userName,
                    const std::string& password, const TStringList& challenges, const void* context) override;
};

// The scratch record of one Digest computation.
class TvxDigestChallenge {
public:
  bool Stale = false;
  std::string Realm;
  std::string Algorithm;
  std::string Qop;
  std::string Nonce;
  std::string Domain;
  std::string Opaque;
  int32_t NonceCount = 0;
  std::string UserName;
  std::string CNonce;
  std::string Response;
  std::string Uri;
  std::string Method;
  std::string CharSet;
};

class TvxHttpDigestAuthorization : public TvxHttpAuthorization {
public:
  void Authenticate(const TvxUrlParser& url, const std::string& method, const std::string& userName,
                    const std::string& password, const TStringList& challenges, const void* context) override;

  // The steps of one computation, for the schemes' users and checks.
  static std::string BuildDigest(const TvxUrlParser& url, const std::string& method,
                                 const std::string& challenge, const std::string& userName,
                                 const std::string& password);
  static void ParseChallenge(TvxDigestChallenge& digest, const std::string& text);
  // 32 lower-case characters: "ab" and 30 random hexadecimal digits.
  static std::string GenerateCNonce();
  static std::string GetA1(const TvxDigestChallenge& digest, const std::string& userName,
                           const std::string& password);
  // Also settles Qop to "auth" when the server offers it among others.
  static std::string GetA2(TvxDigestChallenge& digest);
  static std::string GetResponseDigest(TvxDigestChallenge& digest, const std::string& userName,
                                       const std::string& password);
  static std::string BuildDigestHeader(const TvxDigestChallenge& digest);
};

// NTLM and Negotiate through the security library. An exchange keeps its client per caller until
// the library reports it complete.
class TvxHttpNtlmAuthorization : public TvxHttpAuthorization {
public:
  ~TvxHttpNtlmAuthorization() override;
  void Authenticate(const TvxUrlParser& url, const std::string& method, const std::string& userName,
                    const std::string& password, const TStringList& challenges, const void* context) override;

  // The client's next message: scheme, " ", its Base64 token; "" when the challenge line does
  // not name the scheme. complete tells whether the exchange has ended.
  std::string BuildNtlmAuth(TvxNtAuthClientSspi& client, const TvxUrlParser& url, const std::string& scheme,
                            const std::string& challenge, const std::string& userName,
                            const std::string& password, bool& complete);
  int ContextCount() const { return static_cast<int>(FContexts.size()); }

protected:
  virtual std::unique_ptr<TvxNtAuthClientSspi> CreateClient();

private:
  std::map<std::string, std::unique_ptr<TvxNtAuthClientSspi>> FContexts;
};
