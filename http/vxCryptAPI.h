#pragma once
// The cryptographic service the hash and certificate classes call. The entry points keep the
// names and arguments the callers were written against; behind them is OpenSSL's libcrypto
// (EVP digests, X509 objects), bound at link time. Every entry point that returns a status
// returns false on failure and leaves the failure's OpenSSL error code as the calling
// thread's last error (GetLastError), with OpenSSL's error queue cleared.

#include <cstdint>

#include <openssl/x509.h>

#include "inet/vxInet.h"

using HCRYPTPROV = struct TvxCryptProvider*;
using HCRYPTHASH = struct TvxCryptHashObject*;
// A client certificate: the record the engine reads (certificate and private key, null when
// only the certificate is known) followed by the chain certificates that came with it (may be
// null). The record comes first, so a pointer to the context is also a pointer to the record.
// Whoever holds the context owns everything in it; CertFreeCertificateContext frees it.
struct TvxCertContext {
  TvxInetClientCertificate Client;
  STACK_OF(X509) * Chain = nullptr;
};

constexpr uint32_t PROV_RSA_FULL = 1;
constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr uint32_t CALG_MD5 = 0x8003;
constexpr uint32_t CALG_SHA1 = 0x8004;
constexpr uint32_t CALG_SHA_256 = 0x800C;
constexpr uint32_t HP_HASHVAL = 2;
constexpr uint32_t HP_HASHSIZE = 4;

// Makes sure libcrypto is initialised with its error texts; the first call does the work under
// the loader's lock. Raises Exception when the library cannot be initialised.
void LoadCryptLibraries();

// A provider context. provider is the name of an OpenSSL provider ("default", "legacy", ...)
// that must already be available, or null/empty for whichever provider offers the algorithm.
// The container must be null and flags CRYPT_VERIFYCONTEXT: there are no key containers.
bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider, uint32_t provType,
                          uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV prov, uint32_t flags);
// A digest of the algorithm algId (CALG_MD5, CALG_SHA1, CALG_SHA_256); key must be 0.
bool CryptCreateHash(HCRYPTPROV prov, uint32_t algId, uintptr_t key, uint32_t flags, HCRYPTHASH* hash);
bool CryptHashData(HCRYPTHASH hash, const uint8_t* data, uint32_t count, uint32_t flags);
// HP_HASHSIZE: a 4-byte size. HP_HASHVAL: the digest; finishes the hash, which takes no more data.
// *len must hold the buffer size and receives the bytes written.
bool CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* len, uint32_t flags);
bool CryptDestroyHash(HCRYPTHASH hash);

// Frees a certificate context with everything it holds; null is allowed.
void CertFreeCertificateContext(TvxCertContext* context);
