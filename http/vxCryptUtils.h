#pragma once
// Errors of the cryptographic service and the buffer that carries a hash value.

#include <cstdint>
#include <string>

#include "base/vxSysUtils.h"
#include "util/vxUtils.h"

// A failed cryptographic call: the message is the library's text for the failure and
// ErrorCode its code (an OpenSSL error code).
class EvxCryptError : public Exception {
public:
  EvxCryptError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

// Holds a hash value while it is read out of the service.
class TvxCryptData : public TvxBinaryData {
public:
  using TvxBinaryData::TvxBinaryData;
};

// The library's text for code, with trailing blanks and "." cut off; when the library has no
// text, functionName + " error - " + the decimal code.
std::string GetCryptErrorText(uint32_t code, const std::string& functionName);
// Raises EvxCryptError for the calling thread's last error, as the failed call left it.
[[noreturn]] void RaiseCryptError(const std::string& functionName);
