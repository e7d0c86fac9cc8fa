/*
 * Runs a digest through the cryptographic service and offers MD5 as hexadecimal text. Init has to
 * come first, as it acquires the provider and creates the hash that Update feeds and Done reads.
 * Done ends by calling Init again, so the object is ready for the next value and still holds
 * handles until it is destroyed.
 */
#include "http/vxCryptHash.h"

#include <cstring>

#include "http/vxCryptUtils.h"
#include "util/vxUtils.h"

TvxCryptApiHash::~TvxCryptApiHash() {
  ReleaseHash();
}

// The name is kept in a member so that the returned pointer stays valid during the acquire call.
// ReleaseHash drops it, so each Init asks the subclass again.
const char* TvxCryptApiHash::ProviderNameForAcquire() {
  if (!FProviderName) FProviderName = Trim(GetProviderName());
  return FProviderName->empty() ? nullptr : FProviderName->c_str();
}

void TvxCryptApiHash::Init() {
  // Handles from an earlier run, or from an Init that failed after acquiring the provider, are
  // given back before new ones overwrite them.
  ReleaseHash();
  if (!CryptAcquireContextA(&FProvider, nullptr, ProviderNameForAcquire(), GetProviderType(),
                            CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
  if (!CryptCreateHash(FProvider, GetAlgorithmId(), 0, 0, &FHash)) RaiseCryptError("CryptCreateHash");
  uint8_t size[4] = {};
  uint32_t length = sizeof size;
  if (!CryptGetHashParam(FHash, HP_HASHSIZE, size, &length, 0)) RaiseCryptError("CryptGetHashParam");
  uint32_t value = 0;
  std::memcpy(&value, size, sizeof value);
  FHashSize = static_cast<int32_t>(value);
}

void TvxCryptApiHash::Update(const TvxByteArray& bytes, int32_t start, int32_t count) {
  if (count <= 0) return;
  // A range outside the array is a caller's fault; hash only what exists.
  if (start < 0 || static_cast<size_t>(start) >= bytes.size()) return;
  const size_t available = bytes.size() - static_cast<size_t>(start);
  // With 10 bytes, start 6 and count 8, the 4 existing bytes are hashed.
  Update(bytes.data() + start,
         static_cast<uint32_t>(std::min<size_t>(available, static_cast<size_t>(count))));
}

void TvxCryptApiHash::Update(const void* data, uint32_t count) {
  if (!CryptHashData(FHash, static_cast<const uint8_t*>(data), count, 0)) RaiseCryptError("CryptHashData");
}

void TvxCryptApiHash::Done(TvxByteArray& result) {
  {
    TvxCryptData value(FHashSize);
    uint32_t length = static_cast<uint32_t>(FHashSize);
    if (!CryptGetHashParam(FHash, HP_HASHVAL, static_cast<uint8_t*>(value.Data()), &length, 0))
      RaiseCryptError("CryptGetHashParam");
    const auto* first = static_cast<const uint8_t*>(value.Data());
    // The digest has to be copied out before Init below replaces the hash.
    result.assign(first, first + length);
  }
  Init();
}

void TvxCryptApiHash::ReleaseHash() {
  if (FHash != nullptr) {
    CryptDestroyHash(FHash);
    // Clearing the handles makes a second call harmless, as when the destructor follows a failed
    // Init.
    FHash = nullptr;
  }
  if (FProvider != nullptr) {
    CryptReleaseContext(FProvider, 0);
    FProvider = nullptr;
  }
  FProviderName.reset();
}

std::string Md5Hex(const std::string& text) {
  if (text.empty()) return {};
  TvxMd5 md5;
  md5.Init();
  const TvxByteArray bytes = TvxTranslator::GetBytes(text, "");
  md5.Update(bytes, 0, static_cast<int32_t>(bytes.size()));
  TvxByteArray digest;
  md5.Done(digest);
  return LowerCase(BytesToHex(digest, ""));
}
