/*
 * Turns a host name into its ASCII form one label at a time. GetAscii splits at the dots and
 * passes each label to EncodeLabel, which returns ASCII labels untouched and decodes others from
 * the ANSI code page to code points. The code point overload then writes the ASCII characters
 * first, and EncodeNonBasic appends the rest as a series of numbers that say which character goes
 * where. No state is kept between calls; a number that outgrows 32 bits ends in EvxIdnError.
 */
#include "util/vxIdnTranslator.h"

#include "base/vxCodePage.h"
#include "base/vxStrings.h"
#include "util/vxUtils.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Punycode parameters.
constexpr int32_t Base = 36;
constexpr int32_t TMin = 1;
constexpr int32_t TMax = 26;
constexpr int32_t Skew = 38;
constexpr int32_t Damp = 700;
constexpr int32_t InitialBias = 72;
constexpr char32_t InitialN = 128;
constexpr char Delimiter = '-';
constexpr const char* AcePrefix = "xn--";
constexpr int32_t MaxInt = std::numeric_limits<int32_t>::max();

constexpr const char* OverflowMessage = "Input value needs wider integers to translate";
constexpr const char* BadInputMessage = "Bad input value for the IDN translator";

bool IsBasic(char32_t c) {
  return c < 0x80;
}

// Digits 0 to 25 become a to z and 26 to 35 become 0 to 9, so the encoded part is always lower
// case.
char EncodeDigit(int32_t d) {
  if (d >= 0 && d < 26) return static_cast<char>('a' + d);
  if (d >= 26 && d < 36) return static_cast<char>('0' + d - 26);
  throw EvxIdnError(BadInputMessage);
}

// Picks the bias for the next number from the size of the last one, so that numbers of similar
// size stay short. The first delta is damped much harder, as it spans the whole jump from
// InitialN: 745 with 6 points gives 745 / 700 = 1, and 36 * 1 / 39 = 0 as the new bias.
int32_t Adapt(int32_t delta, int32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / Damp : delta / 2;
  delta += delta / numPoints;
  int32_t k = 0;
  while (delta > ((Base - TMin) * TMax) / 2) {
    delta /= Base - TMin;
    k += Base;
  }
  return k + (Base - TMin + 1) * delta / (delta + Skew);
}

void IncrementDelta(int32_t& delta) {
  if (delta == MaxInt) throw EvxIdnError(OverflowMessage);
  ++delta;
}

// The generalized variable-length integer q, least significant digit first.
void AppendVariableLengthInteger(std::string& output, int32_t q, int32_t bias) {
  for (int32_t k = Base;; k += Base) {
    // The threshold is k - bias held between TMin and TMax. A digit below it ends the number,
    // which is how a reader finds the end without a separator.
    const int32_t t = k <= bias ? TMin : (k >= bias + TMax ? TMax : k - bias);
    if (q < t) break;
    // For q = 745 and bias 72 the thresholds are 1, 1 and 26: the digits are 10, 21 and 0, written
    // "kva".
    output += EncodeDigit(t + (q - t) % (Base - t));
    q = (q - t) / (Base - t);
  }
  output += EncodeDigit(q);
}

// The encoding procedure for the code points from InitialN up; output already holds the basic
// code points and the delimiter.
void EncodeNonBasic(const std::u32string& input, int32_t basicCount, std::string& output) {
  char32_t n = InitialN;
  int32_t delta = 0;
  int32_t bias = InitialBias;
  int32_t handled = basicCount;
  const auto length = static_cast<int64_t>(input.size());
  while (handled < length) {
    char32_t m = std::numeric_limits<char32_t>::max();
    // Finds the smallest code point not yet handled. One exists, because handled is still below
    // the length.
    for (const char32_t c : input)
      if (c >= n && c < m) m = c;
    // Tested by division before multiplying, so the product and the sum below cannot overflow.
    if (static_cast<int64_t>(m - n) > (MaxInt - delta) / (handled + 1)) throw EvxIdnError(OverflowMessage);
    // Each code point value skipped counts once for every insert position, of which there are
    // handled + 1. With five ASCII letters and U+00FC this is (252 - 128) * 6 = 744.
    delta += static_cast<int32_t>(m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // Counts the positions passed inside the string, over characters that are already placed.
      if (c < n) IncrementDelta(delta);
      if (c != n) continue;
      AppendVariableLengthInteger(output, delta, bias);
      // Must run before handled grows: the comparison is true for the first non-ASCII character
      // alone, and handled + 1 counts the one just written.
      bias = Adapt(delta, handled + 1, handled == basicCount);
      delta = 0;
      ++handled;
    }
    // Steps past the last insert position, in keeping with n moving on to the next code point.
    IncrementDelta(delta);
    ++n;
  }
}

// UTF-16 to code points; a lone surrogate stands for itself.
void AppendCodePoints(std::u32string& out, const std::u16string& wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      out += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else {
      out += static_cast<char32_t>(unit);
    }
  }
}

void AppendBytesAsCodePoints(std::u32string& out, std::string_view bytes) {
  for (const char b : bytes)
    out += static_cast<char32_t>(static_cast<uint8_t>(b));
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

constexpr char16_t ReplacementChar = 0xFFFD;

// One character at a time, so that only the bytes the code page cannot read fall back to
// their own values.
std::u32string DecodeByCharacter(std::string_view label) {
  // What the code page itself writes for the replacement character. A chunk equal to it was read
  // correctly and is not taken for unreadable.
  const std::string replacement = WideToMultiByte(CP_ACP, std::u16string(1, ReplacementChar));
  std::u32string out;
  for (size_t i = 0; i < label.size();) {
    // At least one byte, so the loop moves on even when no length is reported.
    const size_t length = std::max<size_t>(1, AnsiCharLength(label, i));
    const std::string_view chunk = label.substr(i, length);
    const std::u16string wide = MultiByteToWide(CP_ACP, chunk);
    const bool unreadable =
        wide.empty() || (wide.find(ReplacementChar) != std::u16string::npos && chunk != replacement);
    if (unreadable)
      AppendBytesAsCodePoints(out, chunk);
    else
      AppendCodePoints(out, wide);
    i += chunk.size();
  }
  return out;
}

} // namespace

std::u32string TvxIdnTranslator::DecodeLabel(const std::string& label) {
  std::u32string out;
  if (IsAscii(label)) {
    AppendBytesAsCodePoints(out, label);
    return out;
  }
  const std::u16string wide = MultiByteToWide(CP_ACP, label);
  // A replacement character may be real or mark a failed read; the slower pass tells the two
  // apart.
  if (wide.empty() || wide.find(ReplacementChar) != std::u16string::npos) return DecodeByCharacter(label);
  AppendCodePoints(out, wide);
  return out;
}

std::string TvxIdnTranslator::EncodeLabel(const std::u32string& label) {
  std::string output;
  for (const char32_t c : label)
    if (IsBasic(c)) output += static_cast<char>(c);
  const auto basicCount = static_cast<int32_t>(output.size());
  // Equal sizes mean that every code point was ASCII, or that the label is empty: no prefix then.
  if (output.size() == label.size()) return output;
  output.insert(0, AcePrefix);
  // Without ASCII characters there is no delimiter: U+00FC alone becomes "xn--tda".
  if (basicCount > 0) output += Delimiter;
  EncodeNonBasic(label, basicCount, output);
  return output;
}

std::string TvxIdnTranslator::EncodeLabel(const std::string& label) {
  // Plain ASCII needs no decoding and must come out byte for byte.
  if (IsAscii(label)) return label;
  return EncodeLabel(DecodeLabel(label));
}

std::string TvxIdnTranslator::GetAscii(const std::string& host) {
  // Plain ASCII without control bytes splits and joins back to itself: spared for every URL built.
  if (std::all_of(host.begin(), host.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return host;
  TStringList labels;
  SplitText(host, labels, '.');
  std::string result;
  for (int i = 0; i < labels.Count(); ++i) {
    if (i > 0) result += '.';
    result += EncodeLabel(labels.Strings(i));
  }
  return result;
}
