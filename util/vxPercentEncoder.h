#pragma once
// Percent-encoding ("%" and two hexadecimal digits per escaped byte) and its reverse. Text is
// turned into the bytes of a named character set first, so every escape stands for one byte of
// that set. Subclasses choose which characters are escaped, whether existing escapes pass
// through, and how a few plain characters map.

#include "util/vxTranslator.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>

class TvxPercentEncoder {
public:
  TvxPercentEncoder() = default;
  TvxPercentEncoder(const TvxPercentEncoder&) = delete;
  TvxPercentEncoder& operator=(const TvxPercentEncoder&) = delete;
  virtual ~TvxPercentEncoder() = default;

  // The characters that are always escaped. With an empty set nothing at all is escaped;
  // otherwise control bytes and bytes from 127 up are escaped as well.
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  void SetUnsafeChars(const std::string& value);

  // When true, a "%" followed by two hexadecimal digits is copied as it stands while encoding.
  bool PreserveEscapes() const { return FPreserveEscapes; }
  void SetPreserveEscapes(bool value) { FPreserveEscapes = value; }

  virtual bool IsUnsafeChar(uint8_t b) const;
  // Maps a plain (unescaped) character while decoding; identity here.
  virtual uint8_t DecodeChar(uint8_t c) const { return c; }
  // Maps a character that is not escaped while encoding; identity here.
  virtual uint8_t EncodeChar(uint8_t c) const { return c; }
  // Reads up to the end or the first zero character; a malformed escape becomes "%" and the
  // offending character, a cut-off escape at the end is dropped.
  virtual TvxByteArray DecodeToBytes(const std::string& text) const;
  virtual std::string EncodeBytes(const TvxByteArray& bytes) const;
  virtual std::string Encode(const std::string& text, const std::string& charSet) const;
  // The decoded bytes read in charSet; the text ends at the first decoded zero byte.
  virtual std::string Decode(const std::string& text, const std::string& charSet) const;

private:
  struct TUnsafeCache {
    TvxByteArray Bytes;
    std::bitset<256> Set;
  };
  const TUnsafeCache& UnsafeBytes() const;
  bool IsEscapeAt(const TvxByteArray& bytes, size_t index) const;

  std::string FUnsafeChars;
  bool FPreserveEscapes = false;
  // Built on first use, dropped whenever UnsafeChars changes.
  mutable std::optional<TUnsafeCache> FUnsafeCache;
};

// Names and values of HTML form fields: space and "+" swap, no escape is preserved.
class TvxFormFieldEncoder : public TvxPercentEncoder {
public:
  TvxFormFieldEncoder();
  uint8_t DecodeChar(uint8_t c) const override;
  uint8_t EncodeChar(uint8_t c) const override;

  static std::string EncodeFormField(const std::string& text, const std::string& charSet = "");
  static std::string DecodeFormField(const std::string& text, const std::string& charSet = "");
};
