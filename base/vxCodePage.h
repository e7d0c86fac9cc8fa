#pragma once
// The process's "ANSI code page" and conversions between code pages and UTF-16 through iconv.
//
// The ANSI code page starts as the locale's code set (LC_CTYPE from the environment); a plain
// "C"/POSIX locale, whose code set is ASCII, gives UTF-8 instead so that names and texts of a
// normal system keep all their bytes. The process may change it at any time, for instance to
// "WINDOWS-1252"; reading it is thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <iconv.h>

// Numeric code pages as the library's callers name them.
constexpr uint32_t CP_ACP = 0;      // the current ANSI code page
constexpr uint32_t CP_UTF8 = 65001; // UTF-8

// The iconv name of the current ANSI code page (upper case, e.g. "UTF-8", "WINDOWS-1252").
std::string AnsiCodePageName();
// Changes the ANSI code page; returns false (and keeps the old one) when iconv does not know it.
bool SetAnsiCodePage(const std::string& name);
// Goes back to the locale's code set.
void ResetAnsiCodePage();
// The numeric id of the current ANSI code page (65001 for UTF-8, 1252 for WINDOWS-1252, 28591
// for ISO-8859-1 ...); 0 when it has none.
uint32_t GetACP();
// The iconv name for a numeric code page (CP_ACP gives the current ANSI name); "" when unknown.
std::string CodePageName(uint32_t codePage);
bool AnsiIsUtf8();

// Owns one iconv conversion descriptor.
class TIconv {
public:
  TIconv(const char* toCode, const char* fromCode);
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  ~TIconv();
  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
  // One step of iconv(3); returns its result and leaves errno as iconv set it.
  size_t Convert(const char** in, size_t* inLeft, char** out, size_t* outLeft);
  void Reset();

private:
  iconv_t FHandle;
};

// Multi-byte text in the code page to UTF-16; bytes that do not form a character of the code
// page become U+FFFD. An unknown code page gives "".
std::u16string MultiByteToWide(uint32_t codePage, std::string_view text);
std::u16string CharsetToWide(const std::string& charset, std::string_view text);

// UTF-16 to multi-byte text in the code page. A decomposed letter followed by combining marks is
// written precomposed when the code page holds the composed letter; other nonspacing marks are
// dropped; characters the code page cannot hold become the default character "?", and
// usedDefault (when given) tells whether that happened. An unknown code page gives "".
std::string WideToMultiByte(uint32_t codePage, std::u16string_view text, bool* usedDefault = nullptr);
std::string WideToCharset(const std::string& charset, std::u16string_view text, bool* usedDefault = nullptr);

// Length in bytes (at least 1) of the character that starts at text[index] in the ANSI code
// page, so that multi-byte characters are stepped whole; 0 at or past the end.
size_t AnsiCharLength(std::string_view text, size_t index);
