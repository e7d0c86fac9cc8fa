#pragma once
// Converts the library's texts (8-bit strings in the ANSI code page) to and from the bytes of a
// named character set: "utf-8" through UTF-16, twelve single-byte sets through built-in tables,
// any other name unchanged. A named set is converted through the characters the text stands
// for, so it gives the same bytes whatever the ANSI code page (UTF-8 included).

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TStream;

using TvxByteArray = std::vector<uint8_t>;

// One entry of the built-in table: the character (UTF-16 code unit) each byte of the named set
// stands for, U+FFFD where the set has none.
struct TvxCharSetEntry {
  const char* Name;
  std::array<char16_t, 256> Chars;
  // The byte of the set that stands for the character, or -1 when the set has none; where two
  // bytes stand for it, the lower one.
  int ByteOf(char16_t c) const;

  std::vector<std::pair<char16_t, uint8_t>> ByChar; // sorted by character
};

class TvxTranslator {
public:
  TvxTranslator() = delete;

  static TvxByteArray GetBytes(const std::string& text);
  static TvxByteArray GetBytes(const std::string& text, const std::string& charSet);
  static int32_t GetByteCount(const std::string& text, const std::string& charSet = "");

  // The bytes end early at the first zero byte.
  static std::string GetString(const TvxByteArray& bytes, const std::string& charSet = "");
  // Takes count bytes from index (0-based); a count of 0 or less gives "".
  static std::string GetString(const TvxByteArray& bytes, int32_t index, int32_t count,
                               const std::string& charSet = "");

  static std::string TranslateToCharSet(const std::string& charSet, const std::string& text);
  static std::string TranslateFromCharSet(const std::string& charSet, const std::string& text);
  // Translate the whole source into the destination, both from position 0; both positions are
  // restored afterwards.
  static void TranslateToCharSet(const std::string& charSet, TStream& source, TStream& dest);
  static void TranslateFromCharSet(const std::string& charSet, TStream& source, TStream& dest);

  static std::u16string TextToWide(const std::string& text, uint32_t codePage);
  static std::string WideToText(const std::u16string& text, uint32_t codePage);

  static std::string EncodeUtf8(const std::u16string& text);
  static std::u16string DecodeUtf8(const std::string& text);

  // The table entry whose name matches without regard to case, or nullptr.
  static const TvxCharSetEntry* FindCharSet(const std::string& charSet);
  // The twelve entries in table order.
  static const std::vector<TvxCharSetEntry>& CharSets();
};
