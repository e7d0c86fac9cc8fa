/*
 * Checks the arguments and handles of the general entry points, then leaves the work to the object
 * or protocol behind them. A session is made and published first; a connect looks that session up
 * and passes it to the factory of the requested service. Reads, writes and seeks find their object
 * by handle and claim it for the length of the call, so a second call on a busy object fails
 * instead of waiting.
 */
#include "inet/vxInetCore.h"

#include "inet/vxInetTls.h"
#include "util/vxPercentEncoder.h"

#include <algorithm>

#include <mutex>

// ---- Global ----

void vxInetGlobalInit() {
  static std::once_flag once;
  // Threads opening their first sessions together wait here until one of them has finished the
  // setup, so none goes on with libcurl half initialised.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    vxInetReleaseTlsStateAtThreadEnd();
  });
}

std::string vxInetPercentEncode(const std::string& text, std::string_view unsafe) {
  // A '%' counts as plain unless `unsafe` lists it: "a%20b" then comes back untouched, while a
  // single byte of 127 sends the whole text through the encoder.
  const bool plain = std::all_of(text.begin(), text.end(), [unsafe](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 32 && b < 127 && unsafe.find(c) == std::string_view::npos;
  });
  if (plain) return text;
  TvxPercentEncoder encoder;
  encoder.SetUnsafeChars(std::string(unsafe));
  return encoder.EncodeBytes(TvxByteArray(text.begin(), text.end()));
}

// ---- Entry points of the core ----

HINTERNET InternetOpenA(const char* lpszAgent, uint32_t dwAccessType, const char* lpszProxy,
                        const char* lpszProxyBypass, uint32_t /*dwFlags*/) {
  vxInetGlobalInit();
  if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
      dwAccessType != INTERNET_OPEN_TYPE_PROXY)
    return vxInetFailHandle(ERROR_INVALID_PARAMETER);
  auto session =
      std::make_shared<TvxInetSession>(lpszAgent ? lpszAgent : "", dwAccessType, lpszProxy ? lpszProxy : "",
                                       lpszProxyBypass ? lpszProxyBypass : "");
  const HINTERNET handle = vxInetAddHandle(session);
  // The last error is reset only for a real handle; after a null one it stays as it was.
  if (handle) vxInetSucceed();
  return handle;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
  auto object = vxInetFindHandle(hInternet);
  if (!object) return INTERNET_INVALID_STATUS_CALLBACK;
  vxInetSucceed();
  return object->SetStatusCallback(lpfnInternetCallback);
}

HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                           const char* lpszUserName, const char* lpszPassword, uint32_t dwService,
                           uint32_t dwFlags, uintptr_t dwContext) {
  auto session = vxInetGet<TvxInetSession>(hInternet);
  if (!session) return 0;
  if (!lpszServerName || !*lpszServerName) return vxInetFailHandle(ERROR_INVALID_PARAMETER);
  const std::string user = lpszUserName ? lpszUserName : "";
  const std::string password = lpszPassword ? lpszPassword : "";
  // The first row with the service wins. Port 0 is passed on as it is, since the default depends
  // on the protocol.
  for (const TvxInetProtocol& protocol : vxInetProtocols())
    if (protocol.Service == dwService)
      return protocol.Connect(session, lpszServerName, nServerPort, user, password, dwFlags, dwContext);
  return vxInetFailHandle(ERROR_INTERNET_PROTOCOL_NOT_FOUND);
}

namespace {

// What a read and a write check first: the arguments, a live handle, no other call under way on it.
template <typename Transfer>
bool TransferOnHandle(HINTERNET hFile, const void* buffer, uint32_t count, uint32_t* done,
                      Transfer transfer) {
  // A null buffer is accepted with a count of 0. Past this check the count is zeroed, so a call
  // refused below reports 0 bytes.
  if (!done || (!buffer && count)) return vxInetFail(ERROR_INVALID_PARAMETER);
  *done = 0;
  auto object = vxInetFindHandle(hFile);
  if (!object) return false;
  // Declared after `object`, so the claim is released before this reference to the object is.
  TvxInetCall call(*object);
  if (!call) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Looked at once the claim is held, because another thread may close the handle after the
  // lookup.
  if (object->IsClosed()) return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
  return transfer(*object);
}

} // namespace

bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead,
                      uint32_t* lpdwNumberOfBytesRead) {
  return TransferOnHandle(hFile, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead, [&](auto& object) {
    return object.Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
  });
}

bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite,
                       uint32_t* lpdwNumberOfBytesWritten) {
  return TransferOnHandle(
      hFile, lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten,
      [&](auto& object) { return object.Write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten); });
}

uint32_t InternetSetFilePointer(HINTERNET hFile, int32_t lDistanceToMove, int32_t* lpDistanceToMoveHigh,
                                uint32_t dwMoveMethod, uintptr_t /*dwContext*/) {
  auto object = vxInetFindHandle(hFile);
  if (!object) return INVALID_SET_FILE_POINTER;
  TvxInetCall call(*object);
  if (!call) {
    vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // Returned separately because the false of vxInetFail would convert to 0, a valid file
    // position.
    return INVALID_SET_FILE_POINTER;
  }
  return object->SetFilePointer(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}
