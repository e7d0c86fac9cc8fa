#pragma once
// Converts the library's texts (8-bit strings in the ANSI code page) to and from the bytes of a
// named character set: "utf-8" through UTF-16, twelve single-byte sets through built-in tables,
// any other name unchanged.

#include <cstdint>
#include <string>
#include <vector>

class TStream;

using TvxByteArray = std::vector<uint8_t>;

// One entry of the built-in table: FromSet maps a byte of the named set to the local byte,
// ToSet a local byte to a byte of the named set.
struct TvxCharSetEntry {
  const char* Name;
  uint8_t FromSet[256];
  uint8_t ToSet[256];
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
