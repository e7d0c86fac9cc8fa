#pragma once
// The client side of one NTLM or Negotiate exchange over the security library, and the account
// identity it may be given.

#include <cstdint>
#include <memory>
#include <string>

#include "base/vxStream.h"
#include "http/vxSspi.h"

// The native identity record: zero-terminated copies with their lengths in characters (without
// the zero); an empty part is absent with length 0. Flags are always 1 (8-bit texts).
struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User = nullptr;
  uint32_t UserLength = 0;
  unsigned char* Domain = nullptr;
  uint32_t DomainLength = 0;
  unsigned char* Password = nullptr;
  uint32_t PasswordLength = 0;
  uint32_t Flags = 1;
};
constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

// An account for the security library: "DOM\user" and "DOM/user" name a domain.
class TvxAuthIdentity {
public:
  TvxAuthIdentity(const std::string& user, const std::string& password);
  TvxAuthIdentity(const TvxAuthIdentity&) = delete;
  TvxAuthIdentity& operator=(const TvxAuthIdentity&) = delete;
  ~TvxAuthIdentity();

  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  const std::string& Domain() const { return FDomain; }

  // The record, made anew from User, Domain and Password.
  const SEC_WINNT_AUTH_IDENTITY_A& GetIdentity();
  // Frees (and wipes) the copies; pointers and lengths 0, flags 1.
  void ClearIdentity();

private:
  std::string FUser;
  std::string FPassword;
  std::string FDomain;
  SEC_WINNT_AUTH_IDENTITY_A FRecord;
  std::unique_ptr<unsigned char[]> FUserCopy;
  std::unique_ptr<unsigned char[]> FDomainCopy;
  std::unique_ptr<unsigned char[]> FPasswordCopy;
  size_t FPasswordCopySize = 0;
};

// The credentials and the security context of one exchange.
class TvxNtAuthSspi : public TvxSspi {
public:
  TvxNtAuthSspi() = default;
  ~TvxNtAuthSspi() override;

  // Deletes the context, then frees the credentials (whichever exist).
  void ResetContext();
  // Outbound credentials of the package ("NTLM", "Negotiate", "Kerberos") for the identity, or
  // the logged-on user's when identity is none.
  void AcquireCredentials(const std::string& packageName, TvxAuthIdentity* identity);

  bool HasCredentials() const { return FCredentials != nullptr; }
  bool HasContext() const { return FContext != nullptr; }

protected:
  TvxGssCredentials FCredentials = nullptr;
  TvxGssContext FContext = nullptr;
  std::string FPackage; // of the credentials
};

class TvxNtAuthClientSspi : public TvxNtAuthSspi {
public:
  // One step of the exchange. On entry the stream holds the server's token from its position to
  // its end (nothing: a new exchange); on return the client's token, rewound (unchanged when the
  // step made none). True when the exchange is complete. target is "service/host".
  bool GenerateToken(const std::string& packageName, TStream& stream, const std::string& targetName,
                     TvxAuthIdentity* identity);
};

// The flags every context step requests: delegate, mutual authentication, replay and sequence
// detection, confidentiality, allocated memory, connection and integrity.
constexpr uint32_t vxSspiRequestFlags = 0x1091F;
