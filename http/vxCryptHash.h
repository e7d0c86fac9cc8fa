#pragma once
// Hash objects over the cryptographic service, and the MD5 hexadecimal helper that Digest
// authorization uses for every hash it computes.

#include <cstdint>
#include <optional>
#include <string>

#include "http/vxConfig.h"
#include "http/vxCryptAPI.h"
#include "util/vxTranslator.h"

// A hash algorithm: Init starts a hash, Update feeds bytes, Done gives the value and starts the
// next hash.
class TvxHash : public TvxConfigObject {
public:
  virtual void Init() = 0;
  virtual int32_t GetHashSize() = 0;
  // Hashes count bytes of bytes from start on.
  virtual void Update(const TvxByteArray& bytes, int32_t start, int32_t count) = 0;
  virtual void Done(TvxByteArray& result) = 0;
};

// A hash computed by the service: the subclass names the algorithm and the provider.
class TvxCryptApiHash : public TvxHash {
public:
  ~TvxCryptApiHash() override;

  void Init() override;
  int32_t GetHashSize() override { return FHashSize; }
  void Update(const TvxByteArray& bytes, int32_t start, int32_t count) override;
  // Also hashes raw memory, so large buffers need not be copied into a byte array.
  void Update(const void* data, uint32_t count);
  void Done(TvxByteArray& result) override;

  virtual uint32_t GetAlgorithmId() = 0;
  // The provider's name; blank means whichever provider offers the algorithm.
  virtual std::string GetProviderName() = 0;
  virtual uint32_t GetProviderType() = 0;

protected:
  void ReleaseHash();

private:
  const char* ProviderNameForAcquire();

  HCRYPTPROV FProvider = nullptr;
  HCRYPTHASH FHash = nullptr;
  int32_t FHashSize = 0;
  std::optional<std::string> FProviderName;
};

class TvxMd5 : public TvxCryptApiHash {
public:
  uint32_t GetAlgorithmId() override { return CALG_MD5; }
  // OpenSSL's built-in provider, which holds MD5.
  std::string GetProviderName() override { return "default"; }
  uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

// Lower-case hexadecimal MD5 of the text's own bytes; "" for an empty text.
std::string Md5Hex(const std::string& text);
