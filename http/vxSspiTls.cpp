/*
 * Turns a set of certificate checks to ignore into one mask of security flags, mapping each member
 * to its bit and joining the bits with OR.
 */
#include "http/vxSspiTls.h"

#include "inet/vxInet.h"

namespace {

uint32_t SecurityFlagOf(TvxCertificateVerifyFlag flag) {
  switch (flag) {
  case cfIgnoreCommonNameInvalid:
    return SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  case cfIgnoreDateInvalid:
    return SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  case cfIgnoreUnknownAuthority:
    return SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  case cfIgnoreRevocation:
    return SECURITY_FLAG_IGNORE_REVOCATION;
  case cfIgnoreWrongUsage:
    return SECURITY_FLAG_IGNORE_WRONG_USAGE;
  case cfIgnoreChainPolicyErrors:
    break;
  }
  return 0;
}

} // namespace

uint32_t CertificateFlagsToSecurityFlags(const TvxCertificateVerifyFlags& flags) {
  // Starting from 0 means that an empty set relaxes no check.
  uint32_t result = 0;
  for (const TvxCertificateVerifyFlag flag : flags)
    result |= SecurityFlagOf(flag);
  return result;
}
