#include "inet/vxInetOptions.h"

#include "inet/vxInetHandles.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t DefaultConnectTimeout = vxInetDefaultConnectTimeoutMs;
constexpr uint32_t DefaultReceiveTimeout = vxInetDefaultReceiveTimeoutMs;

// ---- Process-wide options ----

std::atomic<uint32_t> MaxConnsPerServer{2};
std::atomic<uint32_t> MaxConnsPer10Server{4};

// ---- Options ----

enum class TOptionKind { Number, Text, Pointer, Unknown };

TOptionKind KindOf(uint32_t option) {
  switch (option) {
  case INTERNET_OPTION_CONNECT_TIMEOUT:
  case INTERNET_OPTION_SEND_TIMEOUT:
  case INTERNET_OPTION_RECEIVE_TIMEOUT:
  case INTERNET_OPTION_DATA_SEND_TIMEOUT:
  case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
  case INTERNET_OPTION_HANDLE_TYPE:
  case INTERNET_OPTION_SECURITY_FLAGS:
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
  case INTERNET_OPTION_IDLE_TIME:
  case INTERNET_OPTION_FTP_TLS:
  case INTERNET_OPTION_SSH_HOST_KEY_POLICY:
  case INTERNET_OPTION_S3_PART_SIZE:
    return TOptionKind::Number;
  case INTERNET_OPTION_USERNAME:
  case INTERNET_OPTION_PASSWORD:
  case INTERNET_OPTION_PROXY_USERNAME:
  case INTERNET_OPTION_PROXY_PASSWORD:
  case INTERNET_OPTION_CA_FILE:
  case INTERNET_OPTION_SSH_KNOWN_HOSTS:
  case INTERNET_OPTION_SSH_PRIVATE_KEY:
  case INTERNET_OPTION_SSH_KEY_PASSPHRASE:
  case INTERNET_OPTION_S3_ENDPOINT:
  case INTERNET_OPTION_S3_REGION:
  case INTERNET_OPTION_S3_SESSION_TOKEN:
  case INTERNET_OPTION_S3_HEADERS:
  case INTERNET_OPTION_CLIENT_CERT_FILE:
  case INTERNET_OPTION_CLIENT_KEY_FILE:
    return TOptionKind::Text;
  case INTERNET_OPTION_CONTEXT_VALUE:
  case INTERNET_OPTION_CLIENT_CERT_CONTEXT:
    return TOptionKind::Pointer;
  default:
    return TOptionKind::Unknown;
  }
}

} // namespace

// The length means different things on the two outcomes: on failure it is the room needed, ending
// zero included, on success the size without that zero. A text of 5 characters with a 5-byte
// buffer fails and reports 6; with 6 bytes it succeeds and reports 5. A null buffer is therefore a
// way to ask for the size.
bool vxInetCopyOut(const void* data, uint32_t size, bool addZero, void* buffer, uint32_t* length) {
  if (!length) return vxInetFail(ERROR_INVALID_PARAMETER);
  const uint32_t needed = size + (addZero ? 1 : 0);
  if (!buffer || *length < needed) {
    *length = needed;
    return vxInetFail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (size) std::memcpy(buffer, data, size);
  if (addZero) static_cast<char*>(buffer)[size] = 0;
  *length = size;
  return vxInetSucceed();
}

namespace {

bool QueryNumber(uint32_t value, void* buffer, uint32_t* length) {
  if (!vxInetCopyOut(&value, sizeof value, false, buffer, length)) return false;
  *length = sizeof value;
  return true;
}

bool ReadNumber(const void* buffer, uint32_t length, uint32_t& value) {
  if (!buffer) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(uint32_t)) return vxInetFail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  // Copied bytewise because the caller's buffer need not be aligned for a 32-bit number.
  std::memcpy(&value, buffer, sizeof value);
  return true;
}

bool QueryProcessOption(uint32_t option, void* buffer, uint32_t* length) {
  switch (option) {
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    return QueryNumber(MaxConnsPerServer.load(), buffer, length);
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
    return QueryNumber(MaxConnsPer10Server.load(), buffer, length);
  default:
    // An option that is known but belongs to a handle gets a different error from one that does
    // not exist at all.
    return vxInetFail(KindOf(option) == TOptionKind::Unknown ? ERROR_INTERNET_INVALID_OPTION
                                                             : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
}

bool SetProcessOption(uint32_t option, const void* buffer, uint32_t length) {
  uint32_t value = 0;
  switch (option) {
  case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
    if (!ReadNumber(buffer, length, value)) return false;
    // Zero is refused before the store, so the limit is at least 1 and a failed call leaves the
    // old one in force.
    if (value == 0) return vxInetFail(ERROR_INVALID_PARAMETER);
    MaxConnsPerServer.store(value);
    return vxInetSucceed();
  case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
    if (!ReadNumber(buffer, length, value)) return false;
    if (value == 0) return vxInetFail(ERROR_INVALID_PARAMETER);
    MaxConnsPer10Server.store(value);
    return vxInetSucceed();
  default:
    return vxInetFail(KindOf(option) == TOptionKind::Unknown ? ERROR_INTERNET_INVALID_OPTION
                                                             : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
}

} // namespace

uint32_t vxInetMaxConnsPerServer() {
  return MaxConnsPerServer.load();
}

// ---- Options of a handle ----

bool TvxInetObject::HasOption(uint32_t option) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    // Each lock is released before the climb to the parent, so no two option locks are held
    // together here.
    std::lock_guard guard(o->OptionsLock_);
    if (o->Options_.count(option)) return true;
  }
  return false;
}

uint32_t TvxInetObject::NumberOption(uint32_t option, uint32_t fallback) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    std::lock_guard guard(o->OptionsLock_);
    auto it = o->Options_.find(option);
    // An entry too short to hold a number is passed over and the search goes on with the parent.
    if (it != o->Options_.end() && it->second.size() >= sizeof(uint32_t)) {
      uint32_t value;
      std::memcpy(&value, it->second.data(), sizeof value);
      return value;
    }
  }
  return fallback;
}

std::string TvxInetObject::TextOption(uint32_t option) const {
  for (const TvxInetObject* o = this; o; o = o->Parent_.get()) {
    std::lock_guard guard(o->OptionsLock_);
    auto it = o->Options_.find(option);
    // The first entry found wins even when it is empty, so an empty text set on a request hides
    // the one of its connect.
    if (it != o->Options_.end()) return it->second;
  }
  return "";
}

bool TvxInetObject::QueryOption(uint32_t option, void* buffer, uint32_t* length) {
  switch (KindOf(option)) {
  case TOptionKind::Unknown:
    return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
  case TOptionKind::Number:
    if (option == INTERNET_OPTION_HANDLE_TYPE) return QueryNumber(HandleType_, buffer, length);
    if (option == INTERNET_OPTION_IDLE_TIME) return QueryNumber(Session().IdleMs(), buffer, length);
    // The limits are shared by the process, so the handle they are asked through makes no
    // difference.
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER || option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER)
      return QueryProcessOption(option, buffer, length);
    if (option == INTERNET_OPTION_CONNECT_TIMEOUT)
      return QueryNumber(NumberOption(option, DefaultConnectTimeout), buffer, length);
    if (option == INTERNET_OPTION_SECURITY_FLAGS) return QueryNumber(NumberOption(option, 0), buffer, length);
    return QueryNumber(NumberOption(option, DefaultReceiveTimeout), buffer, length);
  case TOptionKind::Text: {
    const std::string text = TextOption(option);
    return vxInetCopyOut(text.data(), static_cast<uint32_t>(text.size()), true, buffer, length);
  }
  case TOptionKind::Pointer: {
    uintptr_t value = option == INTERNET_OPTION_CONTEXT_VALUE ? Context() : 0;
    if (option != INTERNET_OPTION_CONTEXT_VALUE) {
      // The address was stored as raw bytes, so the text lookup fetches it, parents included. If
      // none was set, the size differs and the answer stays null.
      const std::string raw = TextOption(option);
      if (raw.size() == sizeof value) std::memcpy(&value, raw.data(), sizeof value);
    }
    if (!vxInetCopyOut(&value, sizeof value, false, buffer, length)) return false;
    *length = sizeof value;
    return true;
  }
  }
  return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
}

bool TvxInetObject::SetOption(uint32_t option, const void* buffer, uint32_t length) {
  std::string raw;
  switch (KindOf(option)) {
  case TOptionKind::Unknown:
    return vxInetFail(ERROR_INTERNET_INVALID_OPTION);
  case TOptionKind::Number: {
    if (option == INTERNET_OPTION_HANDLE_TYPE || option == INTERNET_OPTION_IDLE_TIME)
      return vxInetFail(ERROR_INTERNET_OPTION_NOT_SETTABLE);
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER || option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER)
      return SetProcessOption(option, buffer, length);
    uint32_t value = 0;
    if (!ReadNumber(buffer, length, value)) return false;
    raw.assign(reinterpret_cast<const char*>(&value), sizeof value);
    break;
  }
  case TOptionKind::Text:
    if (!buffer && length) return vxInetFail(ERROR_INVALID_PARAMETER);
    if (buffer) {
      const char* text = static_cast<const char*>(buffer);
      raw.assign(text, length == 0xFFFFFFFF ? std::strlen(text) : length);
      // Text ends at its first zero even when the given length goes further: "abc", a zero and
      // "xy" with length 6 is stored as "abc".
      raw = raw.substr(0, raw.find('\0'));
    }
    break;
  case TOptionKind::Pointer: {
    if (option == INTERNET_OPTION_CONTEXT_VALUE) {
      if (!buffer || length < sizeof(uintptr_t)) return vxInetFail(ERROR_INTERNET_BAD_OPTION_LENGTH);
      uintptr_t context;
      std::memcpy(&context, buffer, sizeof context);
      // The context is kept apart from the stored options, and this path returns before the change
      // counter is raised.
      SetContext(context);
      return vxInetSucceed();
    }
    // The record itself stays the caller's: keep its address.
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    raw.assign(reinterpret_cast<const char*>(&address), sizeof address);
    break;
  }
  }
  {
    std::lock_guard guard(OptionsLock_);
    // This creates an empty entry when the option was not set here before. An empty stored value
    // may thus be brand new, which is why the test below lets it count as a change.
    std::string& stored = Options_[option];
    // The same value set again (as callers do before every connect) changes nothing read from it.
    if (stored == raw && !stored.empty()) return vxInetSucceed();
    stored = std::move(raw);
  }
  // Raised only after the value is stored, so whoever sees the new count also finds the new value.
  OptionChanges_.fetch_add(1);
  return vxInetSucceed();
}

// A change at any level alters the sum: counts of 2, 1 and 0 give 3, and one more setting on the
// topmost parent gives 4. Only a comparison with an earlier result for the same handle means
// anything.
uint64_t TvxInetObject::OptionsVersion() const {
  uint64_t version = 0;
  for (const TvxInetObject* o = this; o; o = o->Parent_.get())
    version += o->OptionChanges_.load();
  return version;
}

// ---- Entry points ----

bool InternetQueryOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer,
                          uint32_t* lpdwBufferLength) {
  if (!lpdwBufferLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (hInternet == 0) return QueryProcessOption(dwOption, lpBuffer, lpdwBufferLength);
  auto object = vxInetFindHandle(hInternet);
  // The call is virtual, so a request object can answer options of its own before the general
  // ones.
  return object && object->QueryOption(dwOption, lpBuffer, lpdwBufferLength);
}

bool InternetSetOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer, uint32_t dwBufferLength) {
  // Without a handle only the two process limits can be set; there is no object to hold anything
  // else.
  if (hInternet == 0) return SetProcessOption(dwOption, lpBuffer, dwBufferLength);
  auto object = vxInetFindHandle(hInternet);
  return object && object->SetOption(dwOption, lpBuffer, dwBufferLength);
}
