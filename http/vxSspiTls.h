#pragma once
// The server-certificate checks a transfer may be told to ignore, and the engine's security
// flags they turn into.

#include <cstdint>
#include <set>

enum TvxCertificateVerifyFlag {
  cfIgnoreCommonNameInvalid,
  cfIgnoreDateInvalid,
  cfIgnoreUnknownAuthority,
  cfIgnoreRevocation,
  cfIgnoreWrongUsage,
  cfIgnoreChainPolicyErrors,
};
using TvxCertificateVerifyFlags = std::set<TvxCertificateVerifyFlag>;

// The request's security flags for the members of flags; cfIgnoreChainPolicyErrors has no
// flag of its own and adds nothing.
uint32_t CertificateFlagsToSecurityFlags(const TvxCertificateVerifyFlags& flags);
