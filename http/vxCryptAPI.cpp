/*
 * Offers a handle-based hashing interface on top of OpenSSL's EVP digests and frees certificate
 * contexts. A hash is created from an acquired provider context, fed with data and read once for
 * its value, after which it takes no more data. The provider context matters just while the digest
 * is fetched; the hash keeps no pointer to it, so the two handles can be released in either order.
 * Refused arguments are queued as OpenSSL errors first, so they reach the caller by the same route
 * as the library's own failures.
 */
#include "http/vxCryptAPI.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"

struct TvxCryptProvider {
  std::string PropertyQuery; // "provider=<name>" or "" for any provider
};

struct TvxCryptHashObject {
  EVP_MD* Md = nullptr;
  EVP_MD_CTX* Ctx = nullptr;
  bool Finished = false;
  // Both free functions accept null, so an object dropped halfway through CryptCreateHash is
  // released correctly.
  ~TvxCryptHashObject() {
    EVP_MD_CTX_free(Ctx);
    EVP_MD_free(Md);
  }
};

namespace {

// Moves OpenSSL's most recent error into the thread's last error and empties the queue, so a
// later failure never reports a stale code. Returns false for the caller's convenience.
bool FailWithOpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  SetLastError(static_cast<uint32_t>(code));
  return false;
}

// A refused argument has made no OpenSSL call fail, so an error is queued here; otherwise the
// caller would get code 0 or an older error.
bool FailInvalidArgument() {
  ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
  return FailWithOpenSslError();
}

const char* DigestName(uint32_t algId) {
  switch (algId) {
  case CALG_MD5:
    return "MD5";
  case CALG_SHA1:
    return "SHA1";
  case CALG_SHA_256:
    return "SHA256";
  default:
    return nullptr;
  }
}

} // namespace

void LoadCryptLibraries() {
  static std::once_flag once;
  static bool loaded = false;
  // Threads that arrive during the first call wait for it to finish. The outcome is remembered, so
  // after a failure later calls throw again without another attempt.
  std::call_once(once, [] { loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1; });
  if (!loaded) throw Exception("The cryptographic library cannot be initialised");
}

bool CryptAcquireContextA(HCRYPTPROV* prov, const char* container, const char* provider,
                          uint32_t /*provType*/, uint32_t flags) {
  LoadCryptLibraries();
  if (prov == nullptr || container != nullptr || flags != CRYPT_VERIFYCONTEXT) return FailInvalidArgument();
  auto context = std::make_unique<TvxCryptProvider>();
  // A name of blanks trims to nothing and counts as no preference, the same as null.
  const std::string name = provider ? Trim(provider) : std::string();
  if (!name.empty()) {
    // Only providers that are already part of the library are used: loading one by name
    // would run code from a module path.
    if (OSSL_PROVIDER_available(nullptr, name.c_str()) != 1) {
      ERR_raise_data(ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED, "provider %s is not available", name.c_str());
      return FailWithOpenSslError();
    }
    context->PropertyQuery = "provider=" + name;
  }
  *prov = context.release();
  return true;
}

// Deleting null does nothing, so releasing an empty handle succeeds as well.
bool CryptReleaseContext(HCRYPTPROV prov, uint32_t /*flags*/) {
  delete prov;
  return true;
}

bool CryptCreateHash(HCRYPTPROV prov, uint32_t algId, uintptr_t key, uint32_t flags, HCRYPTHASH* hash) {
  LoadCryptLibraries();
  if (prov == nullptr || hash == nullptr || key != 0 || flags != 0) return FailInvalidArgument();
  const char* digest = DigestName(algId);
  if (digest == nullptr) {
    ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM, "algorithm id 0x%X", algId);
    return FailWithOpenSslError();
  }
  auto object = std::make_unique<TvxCryptHashObject>();
  // A null query leaves the choice of provider to the library, while the name "default" gives
  // "provider=default" and restricts the fetch to that one.
  const char* query = prov->PropertyQuery.empty() ? nullptr : prov->PropertyQuery.c_str();
  object->Md = EVP_MD_fetch(nullptr, digest, query);
  if (object->Md == nullptr) return FailWithOpenSslError();
  object->Ctx = EVP_MD_CTX_new();
  // On failure the unique_ptr frees the half-built object and *hash keeps the value it had.
  if (object->Ctx == nullptr || EVP_DigestInit_ex2(object->Ctx, object->Md, nullptr) != 1)
    return FailWithOpenSslError();
  *hash = object.release();
  return true;
}

bool CryptHashData(HCRYPTHASH hash, const uint8_t* data, uint32_t count, uint32_t flags) {
  // Null data is accepted together with a count of 0. A finished hash is refused because its
  // digest context has already been finalised.
  if (hash == nullptr || hash->Finished || flags != 0 || (data == nullptr && count > 0))
    return FailInvalidArgument();
  if (count > 0 && EVP_DigestUpdate(hash->Ctx, data, count) != 1) return FailWithOpenSslError();
  return true;
}

bool CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* len, uint32_t flags) {
  if (hash == nullptr || len == nullptr || data == nullptr || flags != 0) return FailInvalidArgument();
  const int size = EVP_MD_get_size(hash->Md);
  // The size depends on the algorithm alone, so it can be asked for before data is added and after
  // the hash is finished.
  if (param == HP_HASHSIZE) {
    if (*len < 4) return FailInvalidArgument();
    const uint32_t value = static_cast<uint32_t>(size);
    std::memcpy(data, &value, 4);
    *len = 4;
    return true;
  }
  // The room is checked before finalising because EVP_DigestFinal_ex is not told the buffer's
  // size. Offering 8 bytes for a 16-byte MD5 fails here and leaves the hash usable for another
  // try.
  if (param != HP_HASHVAL || hash->Finished || *len < static_cast<uint32_t>(size))
    return FailInvalidArgument();
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(hash->Ctx, data, &written) != 1) return FailWithOpenSslError();
  hash->Finished = true;
  *len = written;
  return true;
}

bool CryptDestroyHash(HCRYPTHASH hash) {
  delete hash;
  return true;
}

void CertFreeCertificateContext(TvxCertContext* context) {
  if (context == nullptr) return;
  // This frees the chain's certificates together with the stack; like the two frees below, it
  // accepts null.
  sk_X509_pop_free(context->Chain, X509_free);
  EVP_PKEY_free(context->Client.PrivateKey);
  X509_free(context->Client.Certificate);
  delete context;
}
