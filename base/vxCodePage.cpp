/*
 * Converts text between UTF-16 and byte character sets through iconv, and keeps the process-wide
 * ANSI code page. A numeric code page first becomes an iconv name in CodePageName; then
 * CharsetToWide or WideToCharset takes a descriptor from a per-thread cache and loops until the
 * input is used up, enlarging the output or putting in a substitute when iconv stops. Text bound
 * for a set other than UTF-8 is composed first, so that a letter and its accent can share one
 * code. The ANSI name is taken from the locale on first use, can be replaced later, and is guarded
 * by a mutex.
 */
#include "base/vxCodePage.h"

#include "base/vxSysUtils.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

// The byte order is spelled out because the buffers are native char16_t arrays; with plain
// "UTF-16" iconv may write a byte order mark or expect one.
const char* const Utf16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr char16_t ReplacementChar = 0xFFFD;

// Compares exactly, so callers pass the name in upper case.
bool IsUtf8Name(const std::string& upperName) {
  return upperName == "UTF-8" || upperName == "UTF8";
}

// Opens a real descriptor and closes it again, trying only the direction from the named set to
// UTF-16.
bool IconvKnows(const std::string& name) {
  const TIconv probe(Utf16Name, name.c_str());
  return probe.Valid();
}

// The locale's code set, read without touching the process's global locale. A "C"/POSIX locale
// reports ASCII, which would turn every byte above 127 into "?"; UTF-8 is chosen then.
std::string LocaleCodeSet() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  std::string name;
  // If no locale could be made, name stays empty and the test below chooses UTF-8.
  if (locale != static_cast<locale_t>(nullptr)) {
    const char* codeset = nl_langinfo_l(CODESET, locale);
    // Copied before freelocale, because the string belongs to the locale object.
    if (codeset != nullptr) name = UpperCase(codeset);
    freelocale(locale);
  }
  if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII" || !IconvKnows(name))
    return "UTF-8";
  return name;
}

// Shared by all threads; Lock guards the other two fields. Initialised tells whether a name has
// been chosen yet.
struct TAnsiState {
  std::mutex Lock;
  std::string Name;
  bool Initialised = false;
};

// A local static is built on first use, in a thread-safe way, so initialisers of other static
// objects may call this too.
TAnsiState& AnsiState() {
  static TAnsiState state;
  return state;
}

// The table is searched both ways: GetACP goes by Name, CodePageName by CodePage. Numbers may
// repeat, but names must be unique and in upper case, as the ANSI name is stored that way.
struct TCodePageName {
  uint32_t CodePage;
  const char* Name;
};

// Numeric ids and iconv names; the first name of an id is the one CodePageName gives.
const TCodePageName CodePageNames[] = {
    {65001, "UTF-8"},       {65001, "UTF8"},        {1250, "WINDOWS-1250"},
    {1250, "CP1250"},       {1251, "WINDOWS-1251"}, {1251, "CP1251"},
    {1252, "WINDOWS-1252"}, {1252, "CP1252"},       {1253, "WINDOWS-1253"},
    {1253, "CP1253"},       {1254, "WINDOWS-1254"}, {1254, "CP1254"},
    {1255, "WINDOWS-1255"}, {1255, "CP1255"},       {1256, "WINDOWS-1256"},
    {1256, "CP1256"},       {1257, "WINDOWS-1257"}, {1257, "CP1257"},
    {1258, "WINDOWS-1258"}, {1258, "CP1258"},       {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {20866, "KOI8-R"},      {21866, "KOI8-U"},
    {866, "IBM866"},        {866, "CP866"},         {437, "IBM437"},
    {437, "CP437"},         {850, "IBM850"},        {850, "CP850"},
    {932, "SHIFT_JIS"},     {932, "CP932"},         {936, "GBK"},
    {936, "CP936"},         {949, "EUC-KR"},        {949, "CP949"},
    {950, "BIG5"},          {950, "CP950"},         {54936, "GB18030"},
    {20932, "EUC-JP"},      {20127, "US-ASCII"},    {20127, "ANSI_X3.4-1968"},
    {10000, "MACINTOSH"},   {10007, "MACCYRILLIC"}, {874, "CP874"},
    {874, "TIS-620"},
};

// A few open descriptors per thread: opening one costs far more than a short conversion.
class TIconvCache {
public:
  TIconv* Get(const std::string& to, const std::string& from) {
    // The direction is part of the key, and so is the spelling: "CP1252" and "WINDOWS-1252" take
    // separate entries.
    const auto key = std::make_pair(to, from);
    auto it = FEntries.find(key);
    if (it == FEntries.end()) {
      // A 17th pair empties the whole cache, which closes every descriptor handed out before.
      // Callers therefore fetch one for each conversion and do not keep it.
      if (FEntries.size() >= 16) FEntries.clear();
      auto cd = std::make_unique<TIconv>(to.c_str(), from.c_str());
      // A failed open is not remembered; the next request for the same pair tries again.
      if (!cd->Valid()) return nullptr;
      it = FEntries.emplace(key, std::move(cd)).first;
    }
    // The last user may have stopped in the middle of a character or in a shifted state.
    it->second->Reset();
    return it->second.get();
  }

private:
  std::map<std::pair<std::string, std::string>, std::unique_ptr<TIconv>> FEntries;
};

TIconv* CachedIconv(const std::string& to, const std::string& from) {
  // An iconv descriptor carries conversion state and must not be used by two threads at once; one
  // cache per thread needs no lock.
  thread_local TIconvCache cache;
  return cache.Get(to, from);
}

// Rows must stay ordered by Base, then Mark, since Compose does a binary search and could miss a
// row out of place. Marks 0x0340 and 0x0341 have their own rows, giving the same letters as 0x0300
// and 0x0301.
struct TComposition {
  char16_t Base;
  char16_t Mark;
  char16_t Composed;
};

// {base, combining mark, composed}, sorted; canonical compositions into Latin-1, Latin
// Extended-A and basic Cyrillic, the letters the single-byte code pages hold.
const TComposition Compositions[] = {
    {0x0041, 0x0300, 0x00C0}, {0x0041, 0x0301, 0x00C1}, {0x0041, 0x0302, 0x00C2}, {0x0041, 0x0303, 0x00C3},
    {0x0041, 0x0304, 0x0100}, {0x0041, 0x0306, 0x0102}, {0x0041, 0x0308, 0x00C4}, {0x0041, 0x030A, 0x00C5},
    {0x0041, 0x0328, 0x0104}, {0x0041, 0x0340, 0x00C0}, {0x0041, 0x0341, 0x00C1}, {0x0043, 0x0301, 0x0106},
    {0x0043, 0x0302, 0x0108}, {0x0043, 0x0307, 0x010A}, {0x0043, 0x030C, 0x010C}, {0x0043, 0x0327, 0x00C7},
    {0x0043, 0x0341, 0x0106}, {0x0044, 0x030C, 0x010E}, {0x0045, 0x0300, 0x00C8}, {0x0045, 0x0301, 0x00C9},
    {0x0045, 0x0302, 0x00CA}, {0x0045, 0x0304, 0x0112}, {0x0045, 0x0306, 0x0114}, {0x0045, 0x0307, 0x0116},
    {0x0045, 0x0308, 0x00CB}, {0x0045, 0x030C, 0x011A}, {0x0045, 0x0328, 0x0118}, {0x0045, 0x0340, 0x00C8},
    {0x0045, 0x0341, 0x00C9}, {0x0047, 0x0302, 0x011C}, {0x0047, 0x0306, 0x011E}, {0x0047, 0x0307, 0x0120},
    {0x0047, 0x0327, 0x0122}, {0x0048, 0x0302, 0x0124}, {0x0049, 0x0300, 0x00CC}, {0x0049, 0x0301, 0x00CD},
    {0x0049, 0x0302, 0x00CE}, {0x0049, 0x0303, 0x0128}, {0x0049, 0x0304, 0x012A}, {0x0049, 0x0306, 0x012C},
    {0x0049, 0x0307, 0x0130}, {0x0049, 0x0308, 0x00CF}, {0x0049, 0x0328, 0x012E}, {0x0049, 0x0340, 0x00CC},
    {0x0049, 0x0341, 0x00CD}, {0x004A, 0x0302, 0x0134}, {0x004B, 0x0327, 0x0136}, {0x004C, 0x0301, 0x0139},
    {0x004C, 0x030C, 0x013D}, {0x004C, 0x0327, 0x013B}, {0x004C, 0x0341, 0x0139}, {0x004E, 0x0301, 0x0143},
    {0x004E, 0x0303, 0x00D1}, {0x004E, 0x030C, 0x0147}, {0x004E, 0x0327, 0x0145}, {0x004E, 0x0341, 0x0143},
    {0x004F, 0x0300, 0x00D2}, {0x004F, 0x0301, 0x00D3}, {0x004F, 0x0302, 0x00D4}, {0x004F, 0x0303, 0x00D5},
    {0x004F, 0x0304, 0x014C}, {0x004F, 0x0306, 0x014E}, {0x004F, 0x0308, 0x00D6}, {0x004F, 0x030B, 0x0150},
    {0x004F, 0x0340, 0x00D2}, {0x004F, 0x0341, 0x00D3}, {0x0052, 0x0301, 0x0154}, {0x0052, 0x030C, 0x0158},
    {0x0052, 0x0327, 0x0156}, {0x0052, 0x0341, 0x0154}, {0x0053, 0x0301, 0x015A}, {0x0053, 0x0302, 0x015C},
    {0x0053, 0x030C, 0x0160}, {0x0053, 0x0327, 0x015E}, {0x0053, 0x0341, 0x015A}, {0x0054, 0x030C, 0x0164},
    {0x0054, 0x0327, 0x0162}, {0x0055, 0x0300, 0x00D9}, {0x0055, 0x0301, 0x00DA}, {0x0055, 0x0302, 0x00DB},
    {0x0055, 0x0303, 0x0168}, {0x0055, 0x0304, 0x016A}, {0x0055, 0x0306, 0x016C}, {0x0055, 0x0308, 0x00DC},
    {0x0055, 0x030A, 0x016E}, {0x0055, 0x030B, 0x0170}, {0x0055, 0x0328, 0x0172}, {0x0055, 0x0340, 0x00D9},
    {0x0055, 0x0341, 0x00DA}, {0x0057, 0x0302, 0x0174}, {0x0059, 0x0301, 0x00DD}, {0x0059, 0x0302, 0x0176},
    {0x0059, 0x0308, 0x0178}, {0x0059, 0x0341, 0x00DD}, {0x005A, 0x0301, 0x0179}, {0x005A, 0x0307, 0x017B},
    {0x005A, 0x030C, 0x017D}, {0x005A, 0x0341, 0x0179}, {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0301, 0x00E1},
    {0x0061, 0x0302, 0x00E2}, {0x0061, 0x0303, 0x00E3}, {0x0061, 0x0304, 0x0101}, {0x0061, 0x0306, 0x0103},
    {0x0061, 0x0308, 0x00E4}, {0x0061, 0x030A, 0x00E5}, {0x0061, 0x0328, 0x0105}, {0x0061, 0x0340, 0x00E0},
    {0x0061, 0x0341, 0x00E1}, {0x0063, 0x0301, 0x0107}, {0x0063, 0x0302, 0x0109}, {0x0063, 0x0307, 0x010B},
    {0x0063, 0x030C, 0x010D}, {0x0063, 0x0327, 0x00E7}, {0x0063, 0x0341, 0x0107}, {0x0064, 0x030C, 0x010F},
    {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0301, 0x00E9}, {0x0065, 0x0302, 0x00EA}, {0x0065, 0x0304, 0x0113},
    {0x0065, 0x0306, 0x0115}, {0x0065, 0x0307, 0x0117}, {0x0065, 0x0308, 0x00EB}, {0x0065, 0x030C, 0x011B},
    {0x0065, 0x0328, 0x0119}, {0x0065, 0x0340, 0x00E8}, {0x0065, 0x0341, 0x00E9}, {0x0067, 0x0302, 0x011D},
    {0x0067, 0x0306, 0x011F}, {0x0067, 0x0307, 0x0121}, {0x0067, 0x0327, 0x0123}, {0x0068, 0x0302, 0x0125},
    {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0302, 0x00EE}, {0x0069, 0x0303, 0x0129},
    {0x0069, 0x0304, 0x012B}, {0x0069, 0x0306, 0x012D}, {0x0069, 0x0308, 0x00EF}, {0x0069, 0x0328, 0x012F},
    {0x0069, 0x0340, 0x00EC}, {0x0069, 0x0341, 0x00ED}, {0x006A, 0x0302, 0x0135}, {0x006B, 0x0327, 0x0137},
    {0x006C, 0x0301, 0x013A}, {0x006C, 0x030C, 0x013E}, {0x006C, 0x0327, 0x013C}, {0x006C, 0x0341, 0x013A},
    {0x006E, 0x0301, 0x0144}, {0x006E, 0x0303, 0x00F1}, {0x006E, 0x030C, 0x0148}, {0x006E, 0x0327, 0x0146},
    {0x006E, 0x0341, 0x0144}, {0x006F, 0x0300, 0x00F2}, {0x006F, 0x0301, 0x00F3}, {0x006F, 0x0302, 0x00F4},
    {0x006F, 0x0303, 0x00F5}, {0x006F, 0x0304, 0x014D}, {0x006F, 0x0306, 0x014F}, {0x006F, 0x0308, 0x00F6},
    {0x006F, 0x030B, 0x0151}, {0x006F, 0x0340, 0x00F2}, {0x006F, 0x0341, 0x00F3}, {0x0072, 0x0301, 0x0155},
    {0x0072, 0x030C, 0x0159}, {0x0072, 0x0327, 0x0157}, {0x0072, 0x0341, 0x0155}, {0x0073, 0x0301, 0x015B},
    {0x0073, 0x0302, 0x015D}, {0x0073, 0x030C, 0x0161}, {0x0073, 0x0327, 0x015F}, {0x0073, 0x0341, 0x015B},
    {0x0074, 0x030C, 0x0165}, {0x0074, 0x0327, 0x0163}, {0x0075, 0x0300, 0x00F9}, {0x0075, 0x0301, 0x00FA},
    {0x0075, 0x0302, 0x00FB}, {0x0075, 0x0303, 0x0169}, {0x0075, 0x0304, 0x016B}, {0x0075, 0x0306, 0x016D},
    {0x0075, 0x0308, 0x00FC}, {0x0075, 0x030A, 0x016F}, {0x0075, 0x030B, 0x0171}, {0x0075, 0x0328, 0x0173},
    {0x0075, 0x0340, 0x00F9}, {0x0075, 0x0341, 0x00FA}, {0x0077, 0x0302, 0x0175}, {0x0079, 0x0301, 0x00FD},
    {0x0079, 0x0302, 0x0177}, {0x0079, 0x0308, 0x00FF}, {0x0079, 0x0341, 0x00FD}, {0x007A, 0x0301, 0x017A},
    {0x007A, 0x0307, 0x017C}, {0x007A, 0x030C, 0x017E}, {0x007A, 0x0341, 0x017A}, {0x0406, 0x0308, 0x0407},
    {0x0413, 0x0301, 0x0403}, {0x0413, 0x0341, 0x0403}, {0x0415, 0x0300, 0x0400}, {0x0415, 0x0308, 0x0401},
    {0x0415, 0x0340, 0x0400}, {0x0418, 0x0300, 0x040D}, {0x0418, 0x0306, 0x0419}, {0x0418, 0x0340, 0x040D},
    {0x041A, 0x0301, 0x040C}, {0x041A, 0x0341, 0x040C}, {0x0423, 0x0306, 0x040E}, {0x0433, 0x0301, 0x0453},
    {0x0433, 0x0341, 0x0453}, {0x0435, 0x0300, 0x0450}, {0x0435, 0x0308, 0x0451}, {0x0435, 0x0340, 0x0450},
    {0x0438, 0x0300, 0x045D}, {0x0438, 0x0306, 0x0439}, {0x0438, 0x0340, 0x045D}, {0x043A, 0x0301, 0x045C},
    {0x043A, 0x0341, 0x045C}, {0x0443, 0x0306, 0x045E}, {0x0456, 0x0308, 0x0457},
};

// Covers the general Unicode blocks of combining marks. Marks of a single script, such as the
// Hebrew points, lie outside and stay in the text, as do surrogates.
bool IsCombiningMark(char16_t u) {
  return (u >= 0x0300 && u <= 0x036F) || (u >= 0x1AB0 && u <= 0x1AFF) || (u >= 0x1DC0 && u <= 0x1DFF) ||
         (u >= 0x20D0 && u <= 0x20FF) || (u >= 0xFE20 && u <= 0xFE2F);
}

// Returns the single letter for a pair, or 0 if the table has none: 0x0041 with 0x0308 gives
// 0x00C4.
char16_t Compose(char16_t base, char16_t mark) {
  const TComposition key{base, mark, 0};
  const auto less = [](const TComposition& a, const TComposition& b) {
    return a.Base != b.Base ? a.Base < b.Base : a.Mark < b.Mark;
  };
  const auto* end = std::end(Compositions);
  const auto* it = std::lower_bound(std::begin(Compositions), end, key, less);
  // The search yields the first row not below the key, which may be another pair: 0x0042 with
  // 0x0301 lands on the row of 0x0043, so both fields are compared.
  return (it != end && it->Base == base && it->Mark == mark) ? it->Composed : 0;
}

// Tries the conversion into a scratch buffer and throws the output away. A set that cannot be
// opened holds nothing.
bool Representable(const std::string& charset, char16_t c) {
  TIconv* cd = CachedIconv(charset, Utf16Name);
  if (cd == nullptr) return false;
  const char* in = reinterpret_cast<const char*>(&c);
  size_t inLeft = sizeof c;
  char buffer[16];
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  return cd->Convert(&in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
}

// Letters followed by combining marks become the precomposed letter where the code page holds
// it; marks that cannot be composed are dropped, as they have no place in a single-byte text.
std::u16string ComposeForCharset(const std::string& charset, std::u16string_view text) {
  std::u16string r;
  r.reserve(text.size());
  for (const char16_t u : text) {
    if (!IsCombiningMark(u)) {
      r += u;
      continue;
    }
    // A mark with no letter before it is dropped.
    if (!r.empty()) {
      const char16_t composed = Compose(r.back(), u);
      // For WINDOWS-1252, 0x0061 0x0301 becomes 0x00E1, but 0x0061 0x0304 stays 0x0061, as the set
      // lacks 0x0101. A second mark meets the composed letter, which is no Base in the table, and
      // is dropped.
      if (composed != 0 && Representable(charset, composed)) r.back() = composed;
    }
  }
  return r;
}

// Output buffer of a conversion with room kept at the end.
template <class TString> class TOutput {
public:
  explicit TOutput(size_t initialUnits) { FText.resize(std::max<size_t>(initialUnits, 16)); }
  char** Cursor() { return &FCursor; }
  size_t* Left() { return &FLeft; }
  void Begin() {
    FCursor = reinterpret_cast<char*>(FText.data());
    FLeft = FText.size() * sizeof(typename TString::value_type);
  }
  void Grow(size_t minBytes) {
    if (FLeft >= minBytes) return;
    // Taken before the resize, which may move the buffer and leave FCursor pointing at the old
    // one. With 16 char16_t units and 30 bytes used, Grow(16) makes 48 units, of which 66 bytes
    // are free.
    const size_t used = Used();
    FText.resize(FText.size() * 2 + minBytes);
    FCursor = reinterpret_cast<char*>(FText.data()) + used;
    FLeft = FText.size() * sizeof(typename TString::value_type) - used;
  }
  TString Finish() {
    FText.resize(Used() / sizeof(typename TString::value_type));
    return std::move(FText);
  }

private:
  size_t Used() const { return static_cast<size_t>(FCursor - reinterpret_cast<const char*>(FText.data())); }
  TString FText;
  char* FCursor = nullptr;
  size_t FLeft = 0;
};

} // namespace

// ---- TIconv -------------------------------------------------------------------------------

TIconv::TIconv(const char* toCode, const char* fromCode) : FHandle(iconv_open(toCode, fromCode)) {}

TIconv::~TIconv() {
  // A failed iconv_open gives a special value that must not be passed to iconv_close.
  if (Valid()) iconv_close(FHandle);
}

size_t TIconv::Convert(const char** in, size_t* inLeft, char** out, size_t* outLeft) {
  // The cast only satisfies iconv's signature; the input bytes are not written. On an error the
  // pointers are left where the conversion stopped, which lets the loops below resume there.
  return iconv(FHandle, const_cast<char**>(in), inLeft, out, outLeft);
}

void TIconv::Reset() {
  // Null buffers put the descriptor back into its initial shift state without writing anything.
  iconv(FHandle, nullptr, nullptr, nullptr, nullptr);
}

// ---- The ANSI code page -------------------------------------------------------------------

std::string AnsiCodePageName() {
  TAnsiState& state = AnsiState();
  const std::lock_guard<std::mutex> guard(state.Lock);
  if (!state.Initialised) {
    state.Name = LocaleCodeSet();
    state.Initialised = true;
  }
  // Returned as a copy made under the lock, so a later SetAnsiCodePage in another thread does not
  // affect the caller's string.
  return state.Name;
}

bool SetAnsiCodePage(const std::string& name) {
  const std::string upper = UpperCase(name);
  // Tested before anything is stored, so an unknown name leaves the current code page in force,
  // and before locking, so other threads do not wait for iconv.
  if (upper.empty() || !IconvKnows(upper)) return false;
  TAnsiState& state = AnsiState();
  const std::lock_guard<std::mutex> guard(state.Lock);
  state.Name = upper;
  state.Initialised = true;
  return true;
}

void ResetAnsiCodePage() {
  // The locale is read again at once, outside the lock, instead of at the next use.
  std::string name = LocaleCodeSet();
  TAnsiState& state = AnsiState();
  const std::lock_guard<std::mutex> guard(state.Lock);
  state.Name = std::move(name);
  state.Initialised = true;
}

uint32_t GetACP() {
  const std::string name = AnsiCodePageName();
  for (const TCodePageName& entry : CodePageNames)
    if (name == entry.Name) return entry.CodePage;
  // The ANSI set may be one that iconv knows but the table lacks, such as ISO-8859-10.
  return 0;
}

std::string CodePageName(uint32_t codePage) {
  if (codePage == CP_ACP) return AnsiCodePageName();
  for (const TCodePageName& entry : CodePageNames)
    if (entry.CodePage == codePage) return entry.Name;
  // Numbers missing from the table get a second chance: 1125 is tried as "CP1125". An empty result
  // means iconv does not know it either.
  const std::string name = "CP" + std::to_string(codePage);
  return IconvKnows(name) ? name : std::string();
}

bool AnsiIsUtf8() {
  return IsUtf8Name(AnsiCodePageName());
}

// ---- Conversions --------------------------------------------------------------------------

std::u16string CharsetToWide(const std::string& charset, std::string_view text) {
  if (text.empty()) return {};
  TIconv* cd = CachedIconv(Utf16Name, charset);
  if (cd == nullptr) return {};
  // One unit per byte plus a reserve is enough for the usual sets, so Grow is seldom needed for
  // space.
  TOutput<std::u16string> output(text.size() + 8);
  output.Begin();
  const char* in = text.data();
  size_t inLeft = text.size();
  while (cd->Convert(&in, &inLeft, output.Cursor(), output.Left()) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) {
      // A full buffer has less room left than one character needs, well under 16 bytes, so this
      // does enlarge it and the loop advances.
      output.Grow(16);
      continue;
    }
    // A byte that starts no character of the set (or a sequence cut off at the end).
    output.Grow(sizeof(char16_t));
    std::memcpy(*output.Cursor(), &ReplacementChar, sizeof(char16_t));
    *output.Cursor() += sizeof(char16_t);
    *output.Left() -= sizeof(char16_t);
    // Just one byte is passed over, so that a valid character right after it is still found: the
    // UTF-8 bytes 41 FF 42 give A, the replacement character and B.
    ++in;
    --inLeft;
    cd->Reset();
  }
  return output.Finish();
}

std::u16string MultiByteToWide(uint32_t codePage, std::string_view text) {
  const std::string name = CodePageName(codePage);
  // An unknown code page gives an empty text, just as empty input does.
  return name.empty() ? std::u16string() : CharsetToWide(name, text);
}

std::string WideToCharset(const std::string& charset, std::u16string_view text, bool* usedDefault) {
  if (usedDefault != nullptr) *usedDefault = false;
  if (text.empty()) return {};
  const std::string upper = UpperCase(charset);
  // UTF-8 holds every character: nothing to compose or drop.
  const std::u16string prepared = IsUtf8Name(upper) ? std::u16string(text) : ComposeForCharset(upper, text);
  // The trials in Representable ran on this same cached descriptor; fetching it again resets it.
  TIconv* cd = CachedIconv(upper, Utf16Name);
  if (cd == nullptr) return {};
  TOutput<std::string> output(prepared.size() * 2 + 8);
  output.Begin();
  const char* in = reinterpret_cast<const char*>(prepared.data());
  size_t inLeft = prepared.size() * sizeof(char16_t);
  while (inLeft > 0 && cd->Convert(&in, &inLeft, output.Cursor(), output.Left()) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) {
      output.Grow(16);
      continue;
    }
    // Unmappable character, lone surrogate or a pair cut off: the default character instead.
    size_t skip = sizeof(char16_t);
    char16_t unit = 0;
    std::memcpy(&unit, in, sizeof unit);
    // A whole surrogate pair is skipped as one character: 0xD83D 0xDE00 gives a single "?", not
    // two. A high surrogate without its partner skips only its own two bytes.
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next = 0;
      std::memcpy(&next, in + sizeof unit, sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 2 * sizeof(char16_t);
    }
    in += std::min(skip, inLeft);
    inLeft -= std::min(skip, inLeft);
    output.Grow(16);
    const char16_t defaultChar = u'?';
    // The "?" goes through the converter instead of being appended as a byte, so it comes out in
    // the right width and shift state for the set.
    const char* q = reinterpret_cast<const char*>(&defaultChar);
    size_t qLeft = sizeof defaultChar;
    cd->Convert(&q, &qLeft, output.Cursor(), output.Left());
    if (usedDefault != nullptr) *usedDefault = true;
  }
  // The closing sequence needs room too; ISO-2022-JP, for one, returns to ASCII with a three-byte
  // escape.
  output.Grow(16);
  cd->Convert(nullptr, nullptr, output.Cursor(), output.Left()); // shift back for stateful sets
  return output.Finish();
}

std::string WideToMultiByte(uint32_t codePage, std::u16string_view text, bool* usedDefault) {
  // Cleared here as well, because an unknown code page returns without reaching WideToCharset.
  if (usedDefault != nullptr) *usedDefault = false;
  const std::string name = CodePageName(codePage);
  return name.empty() ? std::string() : WideToCharset(name, text, usedDefault);
}

namespace {

size_t Utf8CharLength(std::string_view text, size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  size_t length = 1;
  // Leads C0 and C1 could only start overlong forms, and F5 upwards lies beyond Unicode; like
  // stray continuation bytes they count as one byte.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  if (index + length > text.size()) return 1;
  // Each following byte must look like 10xxxxxx: E2 82 AC is 3 long, while E2 82 41 gives 1, so
  // the 41 is seen as a character of its own.
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[index + i]) & 0xC0) != 0x80) return 1;
  return length;
}

// The shortest run of bytes from index that forms one whole character of the set.
size_t CharsetCharLength(const std::string& charset, std::string_view text, size_t index) {
  TIconv* cd = CachedIconv(Utf16Name, charset);
  if (cd == nullptr) return 1;
  // Tries 1 to 4 bytes, 4 being the longest GB18030 form. In SHIFT_JIS, 82 A0 fails as incomplete
  // at length 1 and succeeds at 2.
  for (size_t length = 1; length <= 4 && index + length <= text.size(); ++length) {
    // The previous try ended inside a character, and that state must not leak into this one.
    cd->Reset();
    const char* in = text.data() + index;
    size_t inLeft = length;
    char16_t buffer[4];
    char* out = reinterpret_cast<char*>(buffer);
    size_t outLeft = sizeof buffer;
    if (cd->Convert(&in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) && inLeft == 0) return length;
    if (errno != EINVAL) return 1; // not a prefix of any character
  }
  // A character cut off by the end of the text counts as one byte, so the caller still moves on.
  return 1;
}

} // namespace

size_t AnsiCharLength(std::string_view text, size_t index) {
  // The result is 0 only at or past the end, so a loop that adds it to index advances until the
  // text is used up.
  if (index >= text.size()) return 0;
  // Skips the lock and iconv for plain ASCII. The index must be at the start of a character: in
  // SHIFT_JIS a second byte may also be below 0x80.
  if (static_cast<unsigned char>(text[index]) < 0x80) return 1;
  const std::string name = AnsiCodePageName();
  return IsUtf8Name(name) ? Utf8CharLength(text, index) : CharsetCharLength(name, text, index);
}
