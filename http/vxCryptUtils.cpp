/*
 * Turns the thread's last error into the exception for a failed cryptographic call, with the
 * library's text or, failing that, the step's name and the code.
 */
#include "http/vxCryptUtils.h"

#include <openssl/err.h>

#include "base/vxLastError.h"
#include "http/vxCryptAPI.h"

namespace {

// OpenSSL's own text for a code it knows ("error:...:library::reason"), "" for any other code.
std::string LibraryErrorText(uint32_t code) {
  // ERR_error_string_n writes something even for unknown codes, so the reason is looked up first
  // to let the caller's fallback take over.
  if (code == 0 || ERR_reason_error_string(code) == nullptr) return {};
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::string CutTrailingBlanksAndDots(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
    text.pop_back();
  return Trim(text);
}

} // namespace

std::string GetCryptErrorText(uint32_t code, const std::string& functionName) {
  LoadCryptLibraries();
  std::string text = CutTrailingBlanksAndDots(LibraryErrorText(code));
  if (text.empty()) text = Format("%s error - %d", functionName.c_str(), static_cast<int>(code));
  return text;
}

void RaiseCryptError(const std::string& functionName) {
  // The code is read before the text is built, since the calls made for the text might change it.
  const uint32_t code = GetLastError();
  throw EvxCryptError(GetCryptErrorText(code, functionName), static_cast<int32_t>(code));
}
