// Quoted-printable: decoding arbitrary text (broken escapes, lone CR and LF) must not crash,
// and encoding arbitrary bytes at any line length must decode back to them exactly (a final lone
// CR included).

#include <algorithm>

#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TvxEncoder encoder;
  encoder.SetEncodeMethod(cmQuotedPrintable);
  encoder.SetCharsPerLine(static_cast<int32_t>(data[0] & 0x7F));
  encoder.SetSuppressCrlf((data[0] & 0x80) != 0);

  RunEncoder(encoder, text, false);

  const std::string encoded = RunEncoder(encoder, text, true);
  FuzzCheck(RunEncoder(encoder, encoded, false) == text, "round trip");
  if (!encoder.SuppressCrlf()) {
    const size_t limit = static_cast<size_t>(std::max(encoder.GetCorrectCharsPerLine(), 4));
    size_t column = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '\r' && i + 1 < encoded.size() && encoded[i + 1] == '\n') {
        column = 0;
        ++i;
        continue;
      }
      FuzzCheck(++column <= limit, "line length");
    }
  }
  return 0;
}
