#pragma once
// The content encoder: quoted-printable, Base64 and UUE, both ways, plus a pass-through for
// "none" and eight-bit. It works on whole streams (from the source's position to its end,
// appending to the destination) in blocks, so time and memory stay linear in the input.

#include <cstdint>
#include <functional>
#include <string>

#include "base/vxClasses.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"

// A fixed underlying type: a stored value outside the list stays well-defined and is refused.
enum TvxEncodeMethod : int { cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit };
enum TvxEncodeErrorProcessing : int { epStop, epContinue };

using TvxProgressEvent = std::function<void(TComponent* sender, int64_t bytesProceed, int64_t totalBytes)>;

// ErrorCode -1: a method outside the enumeration; -2: a character outside the Base64 alphabet.
class EvxEncoderError : public Exception {
public:
  EvxEncoderError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

extern const char* const SvxUnsupportedFormat; // "Unsupported format."
extern const char* const SvxWrongSymbols;      // "Wrong symbols in source stream."

class TvxEncoder : public TComponent {
public:
  explicit TvxEncoder(TComponent* owner = nullptr);

  // The published properties, for property streaming.
  void DefineProperties(TFiler& filer) override;

  TvxEncodeMethod EncodeMethod() const { return FEncodeMethod; }
  void SetEncodeMethod(TvxEncodeMethod value) { FEncodeMethod = value; }
  // The requested line length; GetCorrectCharsPerLine gives the one the coders use.
  int32_t CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int32_t value) { FCharsPerLine = value; }
  bool SuppressCrlf() const { return FSuppressCrlf; }
  void SetSuppressCrlf(bool value) { FSuppressCrlf = value; }
  // Read buffer of the Base64 decoder; a value below 1 means the default of 8192.
  int32_t BatchSize() const { return FBatchSize; }
  void SetBatchSize(int32_t value) { FBatchSize = value; }
  // Kept with the component's settings; no operation reads it.
  bool AllowESC() const { return FAllowESC; }
  void SetAllowESC(bool value) { FAllowESC = value; }
  // Character set of the texts of the text operations; "" keeps the local bytes.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& value) { FCharSet = value; }
  TvxEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
  void SetErrorProcessing(TvxEncodeErrorProcessing value) { FErrorProcessing = value; }

  TvxProgressEvent OnProgress;

  void EncodeStream(TStream& source, TStream& dest);
  void DecodeStream(TStream& source, TStream& dest);
  std::string EncodeString(const std::string& text);
  std::string EncodeStreamToString(TStream& source);
  void DecodeStringToStream(const std::string& text, TStream& dest);
  // A one-off encoding without line breaks.
  static std::string EncodeText(const std::string& text, TvxEncodeMethod method);

  int32_t GetCorrectCharsPerLine() const;

  virtual void DoProgress(int64_t processed, int64_t total);

private:
  using TCoder = void (TvxEncoder::*)(TStream& source, TStream& dest, int64_t total);
  // The coder of EncodeMethod in one direction; raises EvxEncoderError for a method outside the
  // enumeration.
  TCoder CoderFor(bool encode) const;
  // Runs that coder over the source's rest; an empty rest does nothing.
  void Code(TStream& source, TStream& dest, bool encode);

  void CopyStream(TStream& source, TStream& dest, int64_t total);
  void EncodeBase64(TStream& source, TStream& dest, int64_t total);
  void DecodeBase64(TStream& source, TStream& dest, int64_t total);
  void EncodeQuotedPrintable(TStream& source, TStream& dest, int64_t total);
  void DecodeQuotedPrintable(TStream& source, TStream& dest, int64_t total);
  void EncodeUUE(TStream& source, TStream& dest, int64_t total);
  void DecodeUUE(TStream& source, TStream& dest, int64_t total);

  TvxEncodeMethod FEncodeMethod = cmBase64;
  int32_t FCharsPerLine = 76;
  bool FSuppressCrlf = false;
  int32_t FBatchSize = 8192;
  bool FAllowESC = false;
  std::string FCharSet;
  TvxEncodeErrorProcessing FErrorProcessing = epStop;
};
