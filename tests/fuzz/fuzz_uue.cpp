// UUE: decoding arbitrary text (lines shorter or longer than announced, "begin" lines, control
// characters as length characters) must not crash and yields at most 63 bytes per line; any
// bytes encoded at any line length decode back to themselves.

#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  TvxEncoder encoder;
  encoder.SetEncodeMethod(cmUUEncode);
  encoder.SetCharsPerLine(static_cast<int32_t>(data[0]));

  const std::string decoded = RunEncoder(encoder, text, false);
  FuzzCheck(decoded.size() <= 63 * (text.size() + 1), "output bounded by the lines");

  const std::string encoded = RunEncoder(encoder, text, true);
  FuzzCheck(RunEncoder(encoder, encoded, false) == text, "round trip");
  return 0;
}
