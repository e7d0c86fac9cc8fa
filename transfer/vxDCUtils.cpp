#include "transfer/vxDCUtils.h"

#include "base/vxLastError.h"
#include "inet/vxInetErrors.h"
#include "transfer/vxWinInet.h"

#include <vector>

// ---- TvxResourceInfo ----------------------------------------------------------------------

TvxResourceInfo::TvxResourceInfo() : FDate(Now()) {}

void TvxResourceInfo::SetStatus(int32_t code, const std::string& text) {
  FStatusCode = code;
  FStatusText = text;
}

void TvxResourceInfo::Assign(const TvxResourceInfo* source) {
  if (source == this) return;
  if (!source) {
    ClearSize();
    FName.clear();
    FDate = 0;
    FContentType.clear();
    FStatusCode = 0;
    FStatusText.clear();
    FAllowsRandomAccess = false;
    FContentDisposition.clear();
    FCompressed = false;
    return;
  }
  FSize = source->Size();
  FSizeKnown = source->SizeKnown();
  FName = source->Name();
  FDate = source->Date();
  FContentType = source->ContentType();
  FStatusCode = source->StatusCode();
  FStatusText = source->StatusText();
  FAllowsRandomAccess = source->AllowsRandomAccess();
  FContentDisposition = source->ContentDisposition();
  FCompressed = source->Compressed();
}

// ---- EvxInternetError ---------------------------------------------------------------------

namespace {

// The engine's own table first, then the system's texts.
std::string LookUpMessage(int32_t code) {
  std::string text = vxInetErrorMessage(static_cast<uint32_t>(code));
  if (text.empty() && code > 0) text = SysErrorMessage(code);
  return text.substr(0, 256);
}

// Every trailing character up to the space, and every trailing full stop, goes.
std::string StripMessageEnd(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
    text.pop_back();
  return text;
}

// The server's last response on this thread; false when there is none (or it is empty).
bool LastResponseText(std::string& text) {
  uint32_t error = 0;
  uint32_t length = 0;
  vxInternetGetLastResponseInfo(&error, nullptr, &length);
  if (length == 0) return false;
  std::vector<char> buffer(length + 1, '\0');
  uint32_t size = length;
  if (!vxInternetGetLastResponseInfo(&error, buffer.data(), &size)) return false;
  text.assign(buffer.data()); // up to the first zero byte
  return !text.empty();
}

} // namespace

EvxInternetError EvxInternetError::CreateFromLastError() {
  const int32_t code = static_cast<int32_t>(GetLastError());
  return EvxInternetError(GetErrorText(code), code,
                          code == static_cast<int32_t>(ERROR_INTERNET_EXTENDED_ERROR) ? LastReplyCode() : 0);
}

int32_t EvxInternetError::LastReplyCode() {
  // Asking for the size alone sets a last error of its own.
  const uint32_t lastError = GetLastError();
  const TAtScopeExit keep([lastError] { SetLastError(lastError); });
  uint32_t reply = 0;
  uint32_t length = 0;
  vxInternetGetLastResponseInfo(&reply, nullptr, &length);
  return static_cast<int32_t>(reply);
}

std::string EvxInternetError::GetErrorText(int32_t errorCode) {
  // Asking for the response text must not disturb the thread's last error.
  struct TKeepLastError {
    uint32_t Code = GetLastError();
    ~TKeepLastError() { SetLastError(Code); }
  } keep;
  try {
    std::string text = StripMessageEnd(LookUpMessage(errorCode));
    std::string response;
    // The server's words (12003), the host key's fingerprint (12401, 12402), a refused login's reason
    // (12014: an SSH key that needs a passphrase), why TLS could not start (12157, 12044) and the object
    // store's refused key or missing bucket (12410, 12411) name what went wrong.
    const bool withResponse = errorCode == 12003 || errorCode == 12401 || errorCode == 12402 ||
                              errorCode == 12014 || errorCode == 12157 || errorCode == 12044 ||
                              errorCode == 12410 || errorCode == 12411;
    if (withResponse && LastResponseText(response)) {
      if (!text.empty()) text += std::string("; ") + SvxAdditionalInfo + ": ";
      text += response;
    }
    if (text.empty()) text = Format(SvxUnknownError, errorCode);
    return text;
  } catch (...) {
    return Format(SvxUnknownError, errorCode);
  }
}

// ---- shared texts --------------------------------------------------------------------------

std::shared_ptr<const std::string> TvxTextPool::Share(std::string_view text) {
  if (text.empty()) return nullptr;
  if (const auto found = FTexts.find(text); found != FTexts.end()) return found->second;
  auto shared = std::make_shared<const std::string>(text);
  FTexts.emplace(std::string_view(*shared), shared);
  return shared;
}

void TvxTextPool::Prune() {
  std::erase_if(FTexts, [](const auto& entry) { return entry.second.use_count() == 1; });
}

const std::string& SharedText(const std::shared_ptr<const std::string>& text) {
  static const std::string none;
  return text ? *text : none;
}

void TvxPathText::Assign(std::string_view value, char separator, TvxTextPool* pool) {
  const size_t cut = pool ? value.rfind(separator) : std::string_view::npos;
  if (cut == std::string_view::npos) {
    FHead.reset();
    FTail.assign(value);
    return;
  }
  FHead = pool->Share(value.substr(0, cut + 1));
  FTail.assign(value.substr(cut + 1));
  FTail.shrink_to_fit();
}

std::string TvxPathText::Text() const {
  if (!FHead) return FTail;
  std::string text;
  text.reserve(FHead->size() + FTail.size());
  return text.append(*FHead).append(FTail);
}

bool TvxPathText::Equals(std::string_view value) const {
  const std::string_view head = FHead ? std::string_view(*FHead) : std::string_view();
  return value.size() == head.size() + FTail.size() && value.starts_with(head) && value.ends_with(FTail);
}
