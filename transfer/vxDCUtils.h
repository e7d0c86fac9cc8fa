#pragma once
// What every layer of the transfer library shares: what is known of a remote resource, the
// library's one exception class with its error code, and the rule that turns a WinInet or
// system error code into message text.

#include "base/vxSysUtils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

// The library's fixed texts.
inline constexpr const char* SvxOperationInProgress = "Operation is in progress";
inline constexpr const char* SvxAdditionalInfo = "Additional info";
inline constexpr const char* SvxUnknownError = "Unknown error, code = %d";
inline constexpr const char* SvxRequestTimeout = "Request timeout";
inline constexpr const char* SvxHttpResourceAccessError = "HTTP resource access error occured, code = %d";
inline constexpr const char* SvxHttpRedirectNotFollowed =
    "HTTP resource access error occured, code = %d, not followed to \"%s\"";
inline constexpr const char* SvxStoredSizeDiffers =
    "The server holds %lld bytes after an upload of %lld bytes";
inline constexpr const char* SvxDataSourceNotAssigned = "The data source stream is not assigned";
inline constexpr const char* SvxFileChangedWhileSent = "the file changed while it was sent";
inline constexpr const char* SvxFileRemovedAfterWalk = "the file was removed after the folder was read";
inline constexpr const char* SvxRemoteFolderNotMade = "The remote folder \"%s\" could not be made";
inline constexpr const char* SvxDefaultInternetAgent = "Mozilla/4.0 (compatible; Vexanet)";

// Error codes the library raises itself.
inline constexpr int32_t vxErrorInProgress = -1;
inline constexpr int32_t vxErrorTimeout = 258;

// What is known of a remote resource. Filled on a worker thread and copied by the item on the
// user-interface thread inside a synchronized event; never shared while being changed.
class TvxResourceInfo {
public:
  // Size 0, Date the current local date and time, everything else empty or false.
  TvxResourceInfo();
  TvxResourceInfo(const TvxResourceInfo&) = delete;
  TvxResourceInfo& operator=(const TvxResourceInfo&) = delete;
  virtual ~TvxResourceInfo() = default;

  // Copies every field of source (AllowsRandomAccess through its read rule); with no source,
  // clears every field, Date included (to 0).
  virtual void Assign(const TvxResourceInfo* source);

  int64_t Size() const { return FSize; }
  void SetSize(int64_t value) {
    FSize = value;
    FSizeKnown = true;
  }
  // Whether Size was learnt (an empty file has a known size 0); an unknown size reads as 0.
  bool SizeKnown() const { return FSizeKnown; }
  void ClearSize() {
    FSize = 0;
    FSizeKnown = false;
  }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  TvxDateTime Date() const { return FDate; }
  void SetDate(TvxDateTime value) { FDate = value; }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& value) { FContentType = value; }
  int32_t StatusCode() const { return FStatusCode; }
  void SetStatusCode(int32_t value) { FStatusCode = value; }
  const std::string& StatusText() const { return FStatusText; }
  void SetStatusText(const std::string& value) { FStatusText = value; }
  void SetStatus(int32_t code, const std::string& text);
  // True only when the server allows it and the size is known.
  bool AllowsRandomAccess() const { return FAllowsRandomAccess && FSize > 0; }
  void SetAllowsRandomAccess(bool value) { FAllowsRandomAccess = value; }
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& value) { FContentDisposition = value; }
  bool Compressed() const { return FCompressed; }
  void SetCompressed(bool value) { FCompressed = value; }

private:
  int64_t FSize = 0;
  bool FSizeKnown = false;
  std::string FName;
  TvxDateTime FDate = 0;
  std::string FContentType;
  int32_t FStatusCode = 0;
  std::string FStatusText;
  bool FAllowsRandomAccess = false;
  std::string FContentDisposition;
  bool FCompressed = false;
};

// The library's exception: a message and an error code (a WinInet or system code, -1 for
// "Operation is in progress", 258 for a time-out, or what the raiser gives, e.g. an HTTP status).
class EvxInternetError : public Exception {
public:
  EvxInternetError(std::string message, int32_t errorCode, int32_t replyCode = 0)
      : Exception(std::move(message)), FErrorCode(errorCode), FReplyCode(replyCode) {}

  int32_t ErrorCode() const { return FErrorCode; }
  // The server's reply code (an FTP reply's three digits) behind code 12003; 0 when not known.
  int32_t ReplyCode() const { return FReplyCode; }

  // The calling thread's last error and its text. Must run on the thread that made the failed
  // call, before it makes another.
  static EvxInternetError CreateFromLastError();
  // The text of a WinInet or system error code; never raises. Reads the calling thread's last
  // server response for code 12003.
  static std::string GetErrorText(int32_t errorCode);
  // The code of the calling thread's last server response; 0 when there is none.
  static int32_t LastReplyCode();

private:
  int32_t FErrorCode;
  int32_t FReplyCode;
};

// A WinInet call that ran past its time-out: "Request timeout", code 258.
class EvxTimeoutInternetError : public EvxInternetError {
public:
  EvxTimeoutInternetError() : EvxInternetError(SvxRequestTimeout, vxErrorTimeout) {}
  using EvxInternetError::EvxInternetError;
};

// Equal texts held once: the items of a large run name the same folders, account and server
// over and over. Used on the thread that owns the items only.
class TvxTextPool {
public:
  // The pool's copy of text; an empty text is none.
  std::shared_ptr<const std::string> Share(std::string_view text);
  // Forgets the texts that no holder uses any more.
  void Prune();
  size_t Count() const { return FTexts.size(); }

private:
  // Keyed by a view into the value, which never moves while the entry exists.
  std::unordered_map<std::string_view, std::shared_ptr<const std::string>> FTexts;
};

// The text of a shared pooled string, or "" for none.
const std::string& SharedText(const std::shared_ptr<const std::string>& text);

// A path or URL kept as a pooled head (everything up to the last separator) and its own last
// segment, so that the many names of one folder share the folder's text.
class TvxPathText {
public:
  TvxPathText() = default;
  // Without a pool the whole text is the item's own.
  void Assign(std::string_view value, char separator, TvxTextPool* pool);
  std::string Text() const;
  bool Equals(std::string_view value) const;
  bool Empty() const { return !FHead && FTail.empty(); }

private:
  std::shared_ptr<const std::string> FHead;
  std::string FTail;
};
