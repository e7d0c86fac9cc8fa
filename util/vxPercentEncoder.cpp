/*
 * Escapes bytes as "%XX" and reads them back, with text converted to or from a character set by
 * TvxTranslator at the outer end. Encode gets the bytes and EncodeBytes decides for each one: keep
 * an existing escape, write a new one, or map it through EncodeChar. Decode runs the reverse
 * through DecodeToBytes and DecodeChar. The form encoder changes the outcome only by its unsafe
 * set and these two mappings.
 */
#include "util/vxPercentEncoder.h"

#include "base/vxSysUtils.h"

namespace {

// Written in this order; the order matters only to whoever reads UnsafeChars back.
constexpr const char* FormUnsafeChars = "!\"#$%&'()+,/:;<=>?@[\\]^`{|}~";

} // namespace

// ---- TvxPercentEncoder ----------------------------------------------------------------------

void TvxPercentEncoder::SetUnsafeChars(const std::string& value) {
  if (value == FUnsafeChars) return;
  FUnsafeChars = value;
  FUnsafeCache.reset();
}

// Fills the cache from a const method, so even a const encoder is written to on first use. The
// reference holds until SetUnsafeChars gets a different value.
const TvxPercentEncoder::TUnsafeCache& TvxPercentEncoder::UnsafeBytes() const {
  if (!FUnsafeCache) {
    // The bytes are the characters' own codes (what "us-ascii", which has no table, would give).
    TUnsafeCache cache{TvxByteArray(FUnsafeChars.begin(), FUnsafeChars.end()), {}};
    for (const uint8_t b : cache.Bytes)
      cache.Set.set(b);
    FUnsafeCache = std::move(cache);
  }
  return *FUnsafeCache;
}

bool TvxPercentEncoder::IsUnsafeChar(uint8_t b) const {
  const TUnsafeCache& unsafe = UnsafeBytes();
  // Comes before the range test below, because an empty set turns off escaping for control and
  // high bytes too.
  if (unsafe.Bytes.empty()) return false;
  if (unsafe.Set.test(b)) return true;
  return b < 32 || b >= 127;
}

bool TvxPercentEncoder::IsEscapeAt(const TvxByteArray& bytes, size_t index) const {
  // The length is tested before the two digits are read. A "%4" at the end is therefore no escape,
  // and its "%" is treated like other bytes.
  return FPreserveEscapes && bytes[index] == '%' && index + 2 < bytes.size() &&
         IsHexDigit(bytes[index + 1]) && IsHexDigit(bytes[index + 2]);
}

std::string TvxPercentEncoder::EncodeBytes(const TvxByteArray& bytes) const {
  std::string result;
  result.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    if (IsEscapeAt(bytes, i)) {
      // Copied in one piece; byte by byte, a "%" in the unsafe set would become "%25" and be
      // escaped twice.
      result.append(reinterpret_cast<const char*>(&bytes[i]), 3);
      i += 3;
      continue;
    }
    if (IsUnsafeChar(b))
      result += Format("%%%2.2X", b);
    else
      result += static_cast<char>(EncodeChar(b));
    ++i;
  }
  return result;
}

// Walks the text with three states: plain, after "%", and after one digit. In "%2B" the 2 is kept
// in firstDigit and the B completes 16 * 2 + 11 = 43, a plus sign.
TvxByteArray TvxPercentEncoder::DecodeToBytes(const std::string& text) const {
  enum { stPlain, stAfterPercent, stOneDigit } state = stPlain;
  TvxByteArray result;
  result.reserve(text.size());
  int firstDigit = 0;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == 0) break;
    switch (state) {
    case stPlain:
      if (c == '%')
        state = stAfterPercent;
      else
        result.push_back(DecodeChar(c));
      break;
    case stAfterPercent:
      if (IsHexDigit(c)) {
        firstDigit = HexDigitValue(c);
        state = stOneDigit;
      } else {
        // The offending character is taken as data and starts no new escape, so "%%41" comes out
        // unchanged.
        result.push_back('%');
        result.push_back(c);
        state = stPlain;
      }
      break;
    case stOneDigit:
      if (IsHexDigit(c)) {
        // An escaped byte skips DecodeChar, so a form's "%2B" stays a plus sign and does not turn
        // into a space.
        result.push_back(static_cast<uint8_t>(16 * firstDigit + HexDigitValue(c)));
      } else {
        // The first digit of the broken escape is dropped.
        result.push_back('%');
        result.push_back(c);
      }
      state = stPlain;
      break;
    }
  }
  return result;
}

std::string TvxPercentEncoder::Encode(const std::string& text, const std::string& charSet) const {
  const TvxByteArray bytes = TvxTranslator::GetBytes(text, charSet);
  if (bytes.empty()) return "";
  return EncodeBytes(bytes);
}

std::string TvxPercentEncoder::Decode(const std::string& text, const std::string& charSet) const {
  const TvxByteArray bytes = DecodeToBytes(text);
  if (bytes.empty()) return "";
  return TvxTranslator::GetString(bytes, charSet);
}

// ---- TvxFormFieldEncoder ---------------------------------------------------------------------

TvxFormFieldEncoder::TvxFormFieldEncoder() {
  // Space is not in this set, so it reaches EncodeChar and becomes "+". A real "+" is in it and
  // goes out as "%2B", which keeps the two apart: "a b+c" gives "a+b%2Bc".
  SetUnsafeChars(FormUnsafeChars);
}

uint8_t TvxFormFieldEncoder::DecodeChar(uint8_t c) const {
  return c == '+' ? ' ' : c;
}

uint8_t TvxFormFieldEncoder::EncodeChar(uint8_t c) const {
  return c == ' ' ? '+' : c;
}

std::string TvxFormFieldEncoder::EncodeFormField(const std::string& text, const std::string& charSet) {
  return TvxFormFieldEncoder().Encode(text, charSet);
}

std::string TvxFormFieldEncoder::DecodeFormField(const std::string& text, const std::string& charSet) {
  return TvxFormFieldEncoder().Decode(text, charSet);
}
