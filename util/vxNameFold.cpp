#include "util/vxNameFold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace {

struct TFold {
  char32_t CodePoint;
  uint16_t Offset;
  uint8_t Length;
};

struct TCombiningRange {
  char32_t First;
  char32_t Last;
  uint8_t Class;
};

#include "util/vxNameFoldTable.inc"

// Hangul syllables decompose by arithmetic (Unicode 3.12), not by table.
constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
constexpr char32_t kLeadBase = 0x1100, kVowelBase = 0x1161, kTrailBase = 0x11A7;
constexpr char32_t kVowelCount = 21, kTrailCount = 28;

// A code point with the bytes it came from; a byte of malformed UTF-8 is kept as a byte of its own.
struct TUnit {
  char32_t CodePoint = 0;
  bool Raw = false; // a byte that is no part of well-formed UTF-8
  uint8_t Class = 0;
};

size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code point at `i`, advancing `i`; false (and one byte consumed) where the bytes are malformed.
bool DecodeOne(std::string_view text, size_t& i, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = SequenceLength(lead);
  if (length == 0 || i + length > text.size()) {
    ++i;
    return false;
  }
  if (length == 1) {
    codePoint = lead;
    ++i;
    return true;
  }
  char32_t value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return false;
  }
  codePoint = value;
  i += length;
  return true;
}

uint8_t CombiningClass(char32_t codePoint) {
  const auto* end = std::end(kCombiningClasses);
  const auto* found = std::upper_bound(std::begin(kCombiningClasses), end, codePoint,
                                       [](char32_t cp, const TCombiningRange& r) { return cp < r.First; });
  if (found == std::begin(kCombiningClasses)) return 0;
  --found;
  return codePoint <= found->Last ? found->Class : 0;
}

void AppendFolded(char32_t codePoint, std::vector<TUnit>& out) {
  if (codePoint >= kHangulFirst && codePoint <= kHangulLast) {
    const char32_t index = codePoint - kHangulFirst;
    out.push_back({kLeadBase + index / (kVowelCount * kTrailCount)});
    out.push_back({kVowelBase + (index % (kVowelCount * kTrailCount)) / kTrailCount});
    if (index % kTrailCount != 0) out.push_back({kTrailBase + index % kTrailCount});
    return;
  }
  const auto* end = std::end(kFolds);
  const auto* found = std::lower_bound(std::begin(kFolds), end, codePoint,
                                       [](const TFold& f, char32_t cp) { return f.CodePoint < cp; });
  if (found == end || found->CodePoint != codePoint) {
    out.push_back({codePoint, false, CombiningClass(codePoint)});
    return;
  }
  for (size_t k = 0; k < found->Length; ++k) {
    const char32_t part = kFoldData[found->Offset + k];
    out.push_back({part, false, CombiningClass(part)});
  }
}

// Marks between two starters sorted by class, stably: the canonical order.
void OrderMarks(std::vector<TUnit>& units) {
  size_t i = 0;
  while (i < units.size()) {
    if (units[i].Class == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < units.size() && units[end].Class != 0)
      ++end;
    std::stable_sort(units.begin() + static_cast<std::ptrdiff_t>(i),
                     units.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const TUnit& a, const TUnit& b) { return a.Class < b.Class; });
    i = end;
  }
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

std::string NameFoldKey(std::string_view name) {
  // Most names are plain ASCII: lower-case letters and nothing else to do.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string key(name);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  std::vector<TUnit> units;
  units.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    char32_t codePoint = 0;
    if (DecodeOne(name, i, codePoint))
      AppendFolded(codePoint, units);
    else
      units.push_back({static_cast<unsigned char>(name[at]), true, 0});
  }
  OrderMarks(units);
  std::string key;
  key.reserve(name.size());
  for (const TUnit& unit : units)
    if (unit.Raw)
      key += static_cast<char>(unit.CodePoint);
    else
      AppendUtf8(unit.CodePoint, key);
  return key;
}
