#include "base/vxCodePage.h"
#include "util/vxPercentEncoder.h"
#include "util/vxUriUtils.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TCodingCase {
  std::string Input;
  std::string Expected;
};

std::string Byte(int value) {
  return std::string(1, static_cast<char>(value));
}

} // namespace

TEST(PercentEncoder, UrlEncoderEscapesItsSetAndKeepsExistingEscapes) {
  const std::vector<TCodingCase> cases = {
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"%7e", "%7e"}, // an escape passes in the case it was written
      {"%7", "%257"},
      {"%G1", "%25G1"},
      {"%%41", "%25%41"},
      {"~", "%7E"},
      {"\t", "%09"},
      {Byte(127), "%7F"},
      {Byte(233), "%E9"},
      {"<>\"#{}|\\^[]`", "%3C%3E%22%23%7B%7D%7C%5C%5E%5B%5D%60"},
      {"/?&=:@+;", "/?&=:@+;"},
      {"azAZ09-._!*'(),$", "azAZ09-._!*'(),$"},
  };
  for (const TCodingCase& c : cases)
    EXPECT_EQ(TvxUrlEncoder::UrlEncode(c.Input, ""), c.Expected) << c.Input;
}

TEST(PercentEncoder, UrlEncodingIsIdempotent) {
  const std::string once = TvxUrlEncoder::UrlEncode("a b/100%/%41/~", "");
  EXPECT_EQ(once, "a%20b/100%25/%41/%7E");
  EXPECT_EQ(TvxUrlEncoder::UrlEncode(once, ""), once);
}

TEST(PercentEncoder, Utf8CharSetEscapesEachUtf8Byte) {
  // Characters from the URI syntax's own examples: A with grave, KATAKANA LETTER A.
  {
    TAnsiCodePageGuard cp("WINDOWS-1252");
    EXPECT_EQ(TvxUrlEncoder::UrlEncode(Byte(233), "utf-8"), "%C3%A9");
    EXPECT_EQ(TvxUrlEncoder::UrlEncode(Byte(0xC0), "UTF-8"), "%C3%80");
    EXPECT_EQ(TvxPercentEncoder().Decode("%C3%80", "utf-8"), Byte(0xC0));
  }
  {
    TAnsiCodePageGuard cp("UTF-8");
    EXPECT_EQ(TvxUrlEncoder::UrlEncode("A\xE3\x82\xA2", "utf-8"), "A%E3%82%A2");
    EXPECT_EQ(TvxPercentEncoder().Decode("A%E3%82%A2", "utf-8"), "A\xE3\x82\xA2");
  }
}

TEST(PercentEncoder, FormFieldEncoding) {
  const std::vector<TCodingCase> cases = {
      {"a b+c", "a+b%2Bc"},
      {"*-._azAZ09", "*-._azAZ09"},
      {"~", "%7E"},
      {"%41", "%2541"}, // no escape is preserved
      {"a=1&b/c?d", "a%3D1%26b%2Fc%3Fd"},
      {"!\"#$'(),:;<>@[\\]^`{|}", "%21%22%23%24%27%28%29%2C%3A%3B%3C%3E%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"\n" + Byte(200), "%0A%C8"},
  };
  for (const TCodingCase& c : cases)
    EXPECT_EQ(TvxFormFieldEncoder::EncodeFormField(c.Input, ""), c.Expected) << c.Input;
  EXPECT_EQ(TvxFormFieldEncoder::DecodeFormField("a+b", ""), "a b");
  EXPECT_EQ(TvxFormFieldEncoder::DecodeFormField("%2B", ""), "+");
  EXPECT_EQ(TvxFormFieldEncoder::DecodeFormField("x%3D1+%26+y", ""), "x=1 & y");
}

TEST(PercentEncoder, BaseEncoderWithEmptySetEscapesNothing) {
  const std::string text = "a b%\x01\x7f" + Byte(255);
  EXPECT_EQ(TvxPercentEncoder().Encode(text, ""), text);
  EXPECT_EQ(TvxPercentEncoder().Encode("", ""), "");
}

TEST(PercentEncoder, ChangingUnsafeCharsDropsTheCache) {
  TvxPercentEncoder encoder;
  encoder.SetUnsafeChars("a");
  EXPECT_EQ(encoder.Encode("ab\x01", ""), "%61b%01");
  encoder.SetUnsafeChars("b");
  EXPECT_EQ(encoder.Encode("ab\x01", ""), "a%62%01");
  EXPECT_FALSE(TvxPercentEncoder().IsUnsafeChar(0));
}

TEST(PercentEncoder, DecodingHandlesMalformedEscapesAndZeros) {
  const std::vector<TCodingCase> cases = {
      {"a%20b", "a b"},       {"%41%42", "AB"}, {"%4a", "J"},     {"%zz", "%zz"},     {"%4g", "%g"},
      {"%G%41", "%GA"},       {"abc%", "abc"},  {"abc%4", "abc"}, {"a%00b", "a"},     {"+%2b", "++"},
      {"%7Esmith", "~smith"}, {"", ""},         {"%%", "%%"},     {"100%25", "100%"},
  };
  const TvxPercentEncoder decoder;
  for (const TCodingCase& c : cases)
    EXPECT_EQ(decoder.Decode(c.Input, ""), c.Expected) << c.Input;
  EXPECT_EQ(decoder.Decode(std::string("a\0%41", 5), ""), "a");
  EXPECT_EQ(decoder.DecodeToBytes("%00%FF"), (TvxByteArray{0x00, 0xFF}));
}
