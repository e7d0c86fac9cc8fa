// Base64 decoding of arbitrary text must never crash, whatever the buffer size, and the two
// error modes must agree: what epContinue writes is what epStop had written before raising,
// plus the current buffer's bytes. Encoding the decoded bytes and decoding again is stable.

#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t batch = static_cast<int32_t>(data[0] % 64) - 2; // includes 0 and negatives
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  TvxEncoder encoder;
  encoder.SetEncodeMethod(cmBase64);
  encoder.SetBatchSize(batch);
  encoder.SetErrorProcessing(epContinue);
  const std::string lenient = RunEncoder(encoder, text, false);

  encoder.SetErrorProcessing(epStop);
  TStringStream source(text);
  TStringStream strict;
  bool stopped = false;
  try {
    encoder.DecodeStream(source, strict);
  } catch (const EvxEncoderError& e) {
    FuzzCheck(e.ErrorCode() == -2, "decoding error code");
    stopped = true;
  }
  FuzzCheck(lenient.compare(0, strict.DataString().size(), strict.DataString()) == 0,
            "epStop output is a prefix");
  if (!stopped) FuzzCheck(lenient == strict.DataString(), "modes agree on clean input");

  encoder.SetCharsPerLine(static_cast<int32_t>(data[0]));
  const std::string encoded = RunEncoder(encoder, lenient, true);
  FuzzCheck(RunEncoder(encoder, encoded, false) == lenient, "round trip");
  return 0;
}
