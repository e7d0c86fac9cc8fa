#pragma once
// What the tests of the security-library client share.

#include "base/vxStream.h"
#include "http/vxSspiAuth.h"

// Whether the NTLM mechanism is installed: its first message needs no server.
inline bool NtlmAvailable() {
  try {
    TvxNtAuthClientSspi client;
    TvxAuthIdentity identity("DOM\\probe", "x");
    TMemoryStream stream;
    client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity);
    return true;
  } catch (const EvxSSPIError&) {
    return false;
  }
}
