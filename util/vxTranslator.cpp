/*
 * Converts 8-bit text between the library's own code page and a named character set, either in
 * memory or from stream to stream. Single-byte sets go through a table of pairs of 256-byte maps,
 * one per direction, which is built on first use and then shared read-only by later calls. A
 * lookup by name picks the entry, and each byte is then replaced by the map's value at that
 * position; a name without an entry leaves the bytes as they are. UTF-8 has no entry: the
 * byte-array calls test for it first and go through UTF-16 with the encoder and decoder at the
 * end.
 */
#include "util/vxTranslator.h"

#include "base/vxCodePage.h"
#include "base/vxStream.h"
#include "base/vxSysUtils.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// ---- Building the tables --------------------------------------------------------------------
//
// The Cyrillic maps are derived from the system's own code-page tables: a byte of one set is
// decoded to Unicode and encoded in the other, so each moved position follows the published
// correspondence. Only letters move (which letters depends on the entry); every other position
// stays the identity.

using TLetterFilter = std::function<bool(char16_t)>;

bool IsRussianLetter(char16_t u) {
  return (u >= 0x0410 && u <= 0x044F) || u == 0x0401 || u == 0x0451;
}

bool IsUkrainianLetter(char16_t u) {
  return u == 0x0404 || u == 0x0454 || u == 0x0406 || u == 0x0456 || u == 0x0407 || u == 0x0457 ||
         u == 0x0490 || u == 0x0491;
}

bool IsCyrillicLetter(char16_t u) {
  return (u >= 0x0400 && u <= 0x045F) || u == 0x0490 || u == 0x0491;
}

bool IsBasicLetter(char16_t u) {
  return u >= 0x0410 && u <= 0x044F;
}

// Hard sign, soft-sign neighbour Shcha: the letters the two home-made tables leave out.
constexpr char16_t CapitalShcha = 0x0429, SmallShcha = 0x0449, CapitalHardSign = 0x042A,
                   SmallHardSign = 0x044A;

// Returns 0 as "no character" when the byte does not decode to exactly one UTF-16 unit or decodes
// to the replacement character U+FFFD. FillMap skips such bytes, so they stay at their identity
// value.
char16_t DecodeByte(const std::string& charset, uint8_t b) {
  const std::u16string u = CharsetToWide(charset, std::string_view(reinterpret_cast<const char*>(&b), 1));
  return (u.size() == 1 && u[0] != 0xFFFD) ? u[0] : 0;
}

// Gives the byte as 0 to 255, or -1 when the result is not a single byte or the conversion
// reported a default character. The int return type keeps -1 apart from the valid byte 0xFF.
int EncodeChar(const std::string& charset, char16_t u) {
  bool usedDefault = false;
  const std::string s = WideToCharset(charset, std::u16string_view(&u, 1), &usedDefault);
  return (s.size() == 1 && !usedDefault) ? static_cast<uint8_t>(s[0]) : -1;
}

void SetIdentity(uint8_t (&map)[256]) {
  for (int i = 0; i < 256; ++i)
    map[i] = static_cast<uint8_t>(i);
}

// map[b] := the byte of toSet that holds the character b stands for in fromSet.
void FillMap(uint8_t (&map)[256], const std::string& fromSet, const std::string& toSet,
             const TLetterFilter& moves) {
  // The identity has to be written first, because the loop only overwrites positions whose
  // character passes the filter and exists in both sets. For example, from KOI8-R to CP1251 byte
  // 0xC1 is U+0430, which CP1251 holds at 0xE0, so map[0xC1] becomes 0xE0. Bytes below 0x80 are
  // never touched.
  SetIdentity(map);
  for (int b = 0x80; b < 0x100; ++b) {
    const char16_t u = DecodeByte(fromSet, static_cast<uint8_t>(b));
    if (u == 0 || !moves(u)) continue;
    const int target = EncodeChar(toSet, u);
    if (target >= 0) map[b] = static_cast<uint8_t>(target);
  }
}

// The entry keeps the name pointer as given, so pass a string literal or something else that
// outlives the table.
TvxCharSetEntry IdentityEntry(const char* name) {
  TvxCharSetEntry entry{name, {}, {}};
  SetIdentity(entry.FromSet);
  SetIdentity(entry.ToSet);
  return entry;
}

// FromSet leads from the named set to Windows-1251 and ToSet leads back. The name is what callers
// look up, while iconvName is what the converter is asked for; they can differ, as with "KOI8-WIN"
// and "KOI8-R". Each direction has its own filter, so the two maps need not be inverses of each
// other.
TvxCharSetEntry CyrillicEntry(const char* name, const std::string& iconvName, const TLetterFilter& fromMoves,
                              const TLetterFilter& toMoves) {
  TvxCharSetEntry entry{name, {}, {}};
  FillMap(entry.FromSet, iconvName, "CP1251", fromMoves);
  FillMap(entry.ToSet, "CP1251", iconvName, toMoves);
  return entry;
}

// The nine letters that sit elsewhere in ISO-8859-2 than in Windows-1250.
TvxCharSetEntry Latin2Entry() {
  static const uint8_t pairs[][2] = {{0xA6, 0x8C}, {0xA9, 0x8A}, {0xAC, 0x8F}, {0xAE, 0x8E}, {0xB6, 0x9C},
                                     {0xB7, 0xA1}, {0xB9, 0x9A}, {0xBC, 0x9F}, {0xBE, 0x9E}};
  TvxCharSetEntry entry = IdentityEntry("ISO-8859-2");
  // Each pair is the ISO-8859-2 byte followed by the Windows-1250 byte, and both directions are
  // filled from it: FromSet[0xA6] is 0x8C and ToSet[0x8C] is 0xA6. Positions outside the pairs
  // keep the identity, so ToSet[0xA6] is still 0xA6.
  for (const auto& pair : pairs) {
    entry.FromSet[pair[0]] = pair[1];
    entry.ToSet[pair[1]] = pair[0];
  }
  return entry;
}

std::vector<TvxCharSetEntry> BuildCharSets() {
  const auto all = [](char16_t u) { return IsCyrillicLetter(u); };
  const auto russian = [](char16_t u) { return IsRussianLetter(u); };
  const auto ukrainian = [](char16_t u) { return IsRussianLetter(u) || IsUkrainianLetter(u); };
  // The two KOI8 tables of no published set: the basic KOI8-R letters without the hard sign
  // (and without Shcha where the table is smaller still).
  const auto basicNoHard = [](char16_t u) {
    return IsBasicLetter(u) && u != CapitalHardSign && u != SmallHardSign;
  };
  const auto basicNoHardNoCapitalShcha = [=](char16_t u) { return basicNoHard(u) && u != CapitalShcha; };
  const auto basicNoHardNoShcha = [=](char16_t u) { return basicNoHardNoCapitalShcha(u) && u != SmallShcha; };

  std::vector<TvxCharSetEntry> sets;
  sets.reserve(12);
  sets.push_back(IdentityEntry("ISO-8859-1"));
  sets.push_back(Latin2Entry());
  sets.push_back(IdentityEntry("Windows-1250"));
  sets.push_back(CyrillicEntry("ibm866", "IBM866", russian, russian));
  // The loop that follows patches sets.back(), so this entry must be the last one added when it
  // runs. It changes FromSet only: 0x90 reads as 0xA0, while ToSet keeps what CyrillicEntry gave
  // it.
  sets.push_back(CyrillicEntry("ISO-8859-5", "ISO-8859-5", all, all));
  // Kept from the table's earlier form: the C1 positions 0x90-0x9F, which no text uses, read as
  // Windows-1251 0xA0-0xAF.
  for (int b = 0x90; b <= 0x9F; ++b)
    sets.back().FromSet[b] = static_cast<uint8_t>(b + 0x10);
  sets.push_back(CyrillicEntry("koi8-r", "KOI8-R", russian, russian));
  sets.push_back(CyrillicEntry("koi8-u", "KOI8-U", ukrainian, ukrainian));
  sets.push_back(CyrillicEntry("KOI8-WIN", "KOI8-R", basicNoHardNoShcha, basicNoHardNoShcha));
  // The directions differ here for capital Shcha: reading turns KOI8-R 0xFD into Windows-1251
  // 0xD9, but writing leaves 0xD9 as it is.
  sets.push_back(CyrillicEntry("WIN-KOI8", "KOI8-R", basicNoHard, basicNoHardNoCapitalShcha));
  sets.push_back(IdentityEntry("Windows-1251"));
  sets.push_back(CyrillicEntry("x-mac-cyrillic", "MACCYRILLIC", russian, russian));
  sets.push_back(IdentityEntry("Latin1"));
  return sets;
}

// ---- Translating ----------------------------------------------------------------------------

void MapInPlace(std::string& text, const uint8_t (&map)[256]) {
  // The cast to uint8_t matters where char is signed: byte 0xE0 would otherwise become a negative
  // index.
  for (char& c : text)
    c = static_cast<char>(map[static_cast<uint8_t>(c)]);
}

// Both positions are saved before the rewind and set back at the end, so the caller finds the
// streams where they stood. A null entry means an unknown set and a plain copy.
void TranslateStream(const TvxCharSetEntry* entry, bool toSet, TStream& source, TStream& dest) {
  const int64_t sourcePosition = source.Position();
  const int64_t destPosition = dest.Position();
  source.SetPosition(0);
  dest.SetPosition(0);
  if (entry == nullptr) {
    dest.CopyFrom(source, 0);
  } else {
    const uint8_t(&map)[256] = toSet ? entry->ToSet : entry->FromSet;
    uint8_t buffer[65536];
    // Each byte maps to one byte without regard to its neighbours, so the text can be cut into
    // blocks anywhere. A read of 0 or less ends the loop.
    for (int32_t n; (n = source.Read(buffer, sizeof buffer)) > 0;) {
      for (int32_t i = 0; i < n; ++i)
        buffer[i] = map[buffer[i]];
      dest.WriteBuffer(buffer, n);
    }
  }
  source.SetPosition(sourcePosition);
  dest.SetPosition(destPosition);
}

bool IsUtf8(const std::string& charSet) {
  return SameText(charSet, "utf-8");
}

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// A four-byte sequence of a character beyond U+FFFF, decoded to its surrogate pair.
bool DecodeFourBytes(const std::string& text, size_t i, std::u16string& out) {
  // Nothing is appended unless the whole sequence is valid, so the caller can still try the same
  // bytes another way after a false. The length test comes before the reads of the three following
  // bytes.
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0xF0 || b0 > 0xF4 || i + 4 > text.size()) return false;
  const auto b1 = static_cast<uint8_t>(text[i + 1]), b2 = static_cast<uint8_t>(text[i + 2]),
             b3 = static_cast<uint8_t>(text[i + 3]);
  if (!IsContinuation(b1) || !IsContinuation(b2) || !IsContinuation(b3)) return false;
  const uint32_t cp = (static_cast<uint32_t>(b0 & 0x07) << 18) | (static_cast<uint32_t>(b1 & 0x3F) << 12) |
                      (static_cast<uint32_t>(b2 & 0x3F) << 6) | (b3 & 0x3F);
  // Refuses overlong forms, which would give a value below 0x10000, and values past the end of
  // Unicode. As an example, F0 9F 98 80 is U+1F600; less 0x10000 that leaves 0xF600, which splits
  // into 0x3D and 0x200 and gives the pair D83D DE00.
  if (cp < 0x10000 || cp > 0x10FFFF) return false;
  out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return true;
}

} // namespace

// Built once, on the first call, and constant afterwards, so the entry pointers that FindCharSet
// hands out stay valid while the table exists.
const std::vector<TvxCharSetEntry>& TvxTranslator::CharSets() {
  static const std::vector<TvxCharSetEntry> sets = BuildCharSets();
  return sets;
}

const TvxCharSetEntry* TvxTranslator::FindCharSet(const std::string& charSet) {
  for (const TvxCharSetEntry& entry : CharSets())
    if (SameText(entry.Name, charSet)) return &entry;
  return nullptr;
}

TvxByteArray TvxTranslator::GetBytes(const std::string& text) {
  return GetBytes(text, "");
}

// UTF-8 must be tested here, since the table has no entry of that name and TranslateToCharSet
// would return the text unchanged.
TvxByteArray TvxTranslator::GetBytes(const std::string& text, const std::string& charSet) {
  const std::string bytes =
      IsUtf8(charSet) ? EncodeUtf8(TextToWide(text, CP_ACP)) : TranslateToCharSet(charSet, text);
  return TvxByteArray(bytes.begin(), bytes.end());
}

// Does the full conversion just to measure it, so a caller that needs the bytes as well does
// better to call GetBytes and take its size.
int32_t TvxTranslator::GetByteCount(const std::string& text, const std::string& charSet) {
  return static_cast<int32_t>(GetBytes(text, charSet).size());
}

std::string TvxTranslator::GetString(const TvxByteArray& bytes, const std::string& charSet) {
  // The size is capped because the count parameter is a signed 32-bit number.
  return GetString(bytes, 0, static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX)), charSet);
}

std::string TvxTranslator::GetString(const TvxByteArray& bytes, int32_t index, int32_t count,
                                     const std::string& charSet) {
  // A range that starts outside the array gives an empty string, and one that runs past the end is
  // shortened: with 10 bytes, index 8 and count 5, two bytes are available. The cut at the first
  // zero byte is made on the raw bytes, before any decoding.
  if (count <= 0 || index < 0 || static_cast<size_t>(index) >= bytes.size()) return {};
  const size_t available = std::min(bytes.size() - static_cast<size_t>(index), static_cast<size_t>(count));
  const auto* begin = reinterpret_cast<const char*>(bytes.data()) + index;
  const auto* zero = static_cast<const char*>(std::memchr(begin, 0, available));
  const std::string text(begin, zero != nullptr ? static_cast<size_t>(zero - begin) : available);
  if (IsUtf8(charSet)) return WideToText(DecodeUtf8(text), CP_ACP);
  return TranslateFromCharSet(charSet, text);
}

std::string TvxTranslator::TranslateToCharSet(const std::string& charSet, const std::string& text) {
  std::string r = text;
  if (const TvxCharSetEntry* entry = FindCharSet(charSet)) MapInPlace(r, entry->ToSet);
  return r;
}

std::string TvxTranslator::TranslateFromCharSet(const std::string& charSet, const std::string& text) {
  std::string r = text;
  if (const TvxCharSetEntry* entry = FindCharSet(charSet)) MapInPlace(r, entry->FromSet);
  return r;
}

void TvxTranslator::TranslateToCharSet(const std::string& charSet, TStream& source, TStream& dest) {
  TranslateStream(FindCharSet(charSet), true, source, dest);
}

void TvxTranslator::TranslateFromCharSet(const std::string& charSet, TStream& source, TStream& dest) {
  TranslateStream(FindCharSet(charSet), false, source, dest);
}

std::u16string TvxTranslator::TextToWide(const std::string& text, uint32_t codePage) {
  return MultiByteToWide(codePage, text);
}

std::string TvxTranslator::WideToText(const std::u16string& text, uint32_t codePage) {
  return WideToMultiByte(codePage, text);
}

std::string TvxTranslator::EncodeUtf8(const std::u16string& text) {
  std::string r;
  // Three bytes per unit is the upper bound, as a surrogate pair takes four bytes for two units.
  r.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u < 0x80) {
      r += static_cast<char>(u);
    } else if (u < 0x800) {
      r += static_cast<char>(0xC0 | (u >> 6));
      r += static_cast<char>(0x80 | (u & 0x3F));
    } else if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // A whole pair is one character: four bytes, so texts beyond U+FFFF survive a round trip.
      const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (text[++i] - 0xDC00u);
      r += static_cast<char>(0xF0 | (cp >> 18));
      r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Surrogates without a partner also end up here and are written as three bytes, D800 as ED
      // A0 80. DecodeUtf8 turns those back into the same unit.
      r += static_cast<char>(0xE0 | (u >> 12));
      r += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return r;
}

std::u16string TvxTranslator::DecodeUtf8(const std::string& text) {
  // Stands in the result for a sequence that is cut short or broken.
  constexpr char16_t broken = 0x0080;
  std::u16string r;
  r.reserve(text.size());
  size_t i = 0;
  // The next byte of a sequence; a byte that continues nothing ends it, being consumed.
  const auto takeContinuation = [&](uint8_t& b) {
    if (i >= text.size()) {
      r += broken;
      return false;
    }
    b = static_cast<uint8_t>(text[i++]);
    if (IsContinuation(b)) return true;
    // The offending byte is used up together with the lead, so a broken sequence yields one unit:
    // E2 20 41 gives a space and then "A", while C3 41 gives only U+0080.
    r += b == ' ' ? u' ' : broken;
    return false;
  };
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      r += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // Must come before the general path below, which builds a single 16-bit unit and so cannot
    // hold characters beyond U+FFFF.
    if (DecodeFourBytes(text, i, r)) {
      i += 4;
      continue;
    }
    ++i;
    uint32_t value = lead & 0x3F;
    uint8_t b = 0;
    // Bit 0x20 of the lead marks a three-byte sequence, which takes one more continuation byte
    // than a two-byte one.
    if ((lead & 0x20) != 0) {
      if (!takeContinuation(b)) continue;
      value = (value << 6) | (b & 0x3F);
    }
    if (!takeContinuation(b)) continue;
    // The lead was masked with 0x3F, so a three-byte lead still carries its 0x20 bit, and the
    // final mask drops it: E2 82 AC adds up to 0x220AC and is stored as 0x20AC.
    r += static_cast<char16_t>(((value << 6) | (b & 0x3F)) & 0xFFFF);
  }
  return r;
}
