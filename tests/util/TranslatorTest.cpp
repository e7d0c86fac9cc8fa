#include "util/vxTranslator.h"

#include "base/vxCodePage.h"
#include "base/vxStream.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TvxByteArray Bytes(const std::string& s) {
  return TvxByteArray(s.begin(), s.end());
}

// The character a byte stands for in a set, as the system's iconv tables say; 0 when iconv has
// no character for it (or does not know the set).
char16_t CharOf(const char* charset, int byte) {
  const char c = static_cast<char>(byte);
  const std::u16string u = CharsetToWide(charset, std::string_view(&c, 1));
  return u.size() == 1 && u[0] != 0xFFFD ? u[0] : 0;
}

// The iconv name of each entry that stands for a published set.
const std::map<std::string, const char*> PublishedSets = {
    {"ISO-8859-1", "ISO-8859-1"}, {"ISO-8859-2", "ISO-8859-2"}, {"Windows-1250", "CP1250"},
    {"ibm866", "IBM866"},         {"ISO-8859-5", "ISO-8859-5"}, {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},         {"Windows-1251", "CP1251"},   {"x-mac-cyrillic", "MACCYRILLIC"},
    {"Latin1", "ISO-8859-1"}};

} // namespace

TEST(Translator, ExamplesWithAWesternCodePage) {
  const TAnsiCodePageGuard cp("WINDOWS-1252");
  EXPECT_EQ(TvxTranslator::GetBytes("abc", ""), Bytes("abc"));
  EXPECT_EQ(TvxTranslator::GetBytes("abc"), Bytes("abc"));
  EXPECT_EQ(TvxTranslator::GetBytes("abc", "UTF-8"), Bytes("abc"));
  EXPECT_EQ(TvxTranslator::GetBytes("\xE9", "utf-8"), Bytes("\xC3\xA9"));
  EXPECT_EQ(TvxTranslator::GetByteCount("\xE9\x80", "Utf-8"), 5); // é and the euro sign
  EXPECT_EQ(TvxTranslator::GetString(Bytes("\xC3\xA9"), "utf-8"), "\xE9");
  // The lead byte and the space form one broken sequence, which leaves the space.
  EXPECT_EQ(TvxTranslator::GetString(Bytes("\xE9\x20\x41"), "utf-8"), " A");
  // What the code page cannot hold becomes the default character.
  EXPECT_EQ(TvxTranslator::GetString(Bytes("\xD0\x96"), "utf-8"), "?");
  EXPECT_TRUE(TvxTranslator::GetBytes("", "utf-8").empty());
}

TEST(Translator, Utf8CodePageRoundTripsEveryCharacter) {
  const TAnsiCodePageGuard cp("UTF-8");
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(TvxTranslator::GetBytes(text, "utf-8"), Bytes(text));
  EXPECT_EQ(TvxTranslator::GetString(Bytes(text), "utf-8"), text);
}

TEST(Translator, GetStringTakesARangeEndingAtTheFirstZero) {
  const TvxByteArray bytes = Bytes(std::string("abc\0def", 7));
  EXPECT_EQ(TvxTranslator::GetString(Bytes(std::string("A\0B", 3))), "A");
  const struct {
    int32_t Index, Count;
    const char* Expected;
  } cases[] = {{0, 2, "ab"}, {1, 100, "bc"}, {4, 2, "de"}, {4, 100, "def"},
               {0, 0, ""},   {0, -1, ""},    {7, 1, ""},   {-1, 2, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(TvxTranslator::GetString(bytes, c.Index, c.Count), c.Expected) << c.Index << "," << c.Count;
  const TAnsiCodePageGuard cp("CP1251");
  EXPECT_EQ(TvxTranslator::GetString(Bytes("x\xE1"), 1, 1, "koi8-r"), "\xC0");
}

TEST(Translator, NamedSetsAreMatchedWithoutRegardToCase) {
  const TAnsiCodePageGuard cp("CP1251");
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "KOI8-R"), Bytes("\xC1"));
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "koi8-u"), Bytes("\xC1"));
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "us-ascii"), Bytes("\xE0"));
  EXPECT_EQ(TvxTranslator::TranslateFromCharSet("Koi8-R", "\xC1\xE1"), "\xE0\xC0");
  ASSERT_EQ(TvxTranslator::CharSets().size(), 12u);
  EXPECT_STREQ(TvxTranslator::FindCharSet("latin1")->Name, "Latin1");
  EXPECT_EQ(TvxTranslator::FindCharSet("koi8"), nullptr);
}

TEST(Translator, TablesAgreeWithThePublishedMappings) {
  // Every byte of every published set, against iconv where it has the set: the table's
  // character, and on a UTF-8 code page the text that byte gives and the byte that text gives.
  const TAnsiCodePageGuard cp("UTF-8");
  for (const auto& [name, iconvName] : PublishedSets) {
    SCOPED_TRACE(name);
    const TvxCharSetEntry* entry = TvxTranslator::FindCharSet(name);
    ASSERT_NE(entry, nullptr);
    if (CharOf(iconvName, 'A') != u'A') {
      ADD_FAILURE() << "iconv does not know " << iconvName;
      continue;
    }
    for (int b = 1; b < 256; ++b) {
      const char16_t expected = CharOf(iconvName, b);
      if (expected == 0) continue; // a byte the set leaves undefined
      EXPECT_EQ(entry->Chars[static_cast<size_t>(b)], expected) << "byte " << b;
      const std::string text = TvxTranslator::EncodeUtf8(std::u16string(1, expected));
      EXPECT_EQ(TvxTranslator::GetString(TvxByteArray{static_cast<uint8_t>(b)}, name), text) << "byte " << b;
      EXPECT_EQ(TvxTranslator::GetBytes(text, name), TvxByteArray{static_cast<uint8_t>(b)}) << "byte " << b;
    }
  }
}

TEST(Translator, NamedSetsConvertTheCharactersOfAUtf8Text) {
  const TAnsiCodePageGuard cp("UTF-8");
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"; // Привет
  const struct {
    const char* Set;
    std::string Text, Bytes;
  } cases[] = {
      {"koi8-r", privet, "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {"Windows-1251", privet, "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"ibm866", privet, "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"ISO-8859-5", privet, "\xBF\xE0\xD8\xD2\xD5\xE2"},
      {"x-mac-cyrillic", privet, "\x8F\xF0\xE8\xE2\xE5\xF2"},
      {"koi8-u", "\xD2\x91\xD1\x96", "\xAD\xA6"},                             // ґі
      {"ISO-8859-2", "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87", "\xAF\xF3\xB3\xE6"}, // Żółć
      {"Latin1", "caf\xC3\xA9", "caf\xE9"},
      {"koi8-r", "\xE2\x94\x80\xE2\x95\x90", "\x80\xA0"}, // box drawing, not Windows-1251 letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TvxTranslator::GetBytes(c.Text, c.Set), Bytes(c.Bytes)) << c.Set;
    EXPECT_EQ(TvxTranslator::GetString(Bytes(c.Bytes), c.Set), c.Text) << c.Set;
  }
  // What the set cannot hold becomes "?", one for a character beyond U+FFFF too.
  EXPECT_EQ(TvxTranslator::GetBytes("\xE2\x82\xAC\xF0\x9F\x98\x80x", "koi8-r"), Bytes("??x"));
}

TEST(Translator, TellingRowsOnTheLocalCodePageOfTheSet) {
  const struct {
    const char* CodePage;
    const char* Name;
    int Byte, Local;
  } rows[] = {{"CP1251", "koi8-r", 0xC1, 0xE0},         {"CP1251", "koi8-r", 0xE1, 0xC0},
              {"CP1251", "koi8-r", 0xC0, 0xFE},         {"CP1251", "koi8-r", 0xA3, 0xB8},
              {"CP1251", "koi8-r", 0xB3, 0xA8},         {"CP1251", "ibm866", 0x80, 0xC0},
              {"CP1251", "ibm866", 0xA0, 0xE0},         {"CP1251", "ibm866", 0xE0, 0xF0},
              {"CP1251", "ibm866", 0xF0, 0xA8},         {"CP1251", "ibm866", 0xF1, 0xB8},
              {"CP1251", "ISO-8859-5", 0xB0, 0xC0},     {"CP1251", "ISO-8859-5", 0xD0, 0xE0},
              {"CP1251", "x-mac-cyrillic", 0x80, 0xC0}, {"CP1251", "x-mac-cyrillic", 0xDD, 0xA8},
              {"CP1251", "x-mac-cyrillic", 0xDE, 0xB8}, {"CP1251", "x-mac-cyrillic", 0xDF, 0xFF},
              {"CP1251", "KOI8-WIN", 0xC1, 0xE0},       {"CP1251", "WIN-KOI8", 0xC1, 0xE0},
              {"CP1250", "ISO-8859-2", 0xA6, 0x8C},     {"CP1250", "ISO-8859-2", 0xBE, 0x9E}};
  for (const auto& r : rows) {
    const TAnsiCodePageGuard cp(r.CodePage);
    const std::string local(1, static_cast<char>(r.Local));
    const TvxByteArray byte{static_cast<uint8_t>(r.Byte)};
    EXPECT_EQ(TvxTranslator::GetString(byte, r.Name), local) << r.Name << " " << r.Byte;
    EXPECT_EQ(TvxTranslator::GetBytes(local, r.Name), byte) << r.Name << " " << r.Local;
  }
}

TEST(Translator, StreamFormsKeepBothPositions) {
  const TAnsiCodePageGuard cp("CP1251");
  TStringStream source("\xE0\xE1x");
  TStringStream dest("0123456");
  source.SetPosition(2);
  dest.SetPosition(5);
  TvxTranslator::TranslateToCharSet("koi8-r", source, dest);
  EXPECT_EQ(dest.DataString(), "\xC1\xC2x3456");
  EXPECT_EQ(source.Position(), 2);
  EXPECT_EQ(dest.Position(), 5);

  TStringStream copied;
  TvxTranslator::TranslateFromCharSet("no-such-set", source, copied);
  EXPECT_EQ(copied.DataString(), "\xE0\xE1x");
  EXPECT_EQ(source.Position(), 2);
}

TEST(Translator, EncodeUtf8WorksOnCodeUnits) {
  const struct {
    std::u16string Wide;
    std::string Utf8;
  } cases[] = {
      {u"A", "A"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                   // a whole pair is one character
      {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80"}, // a lone half on its own
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TvxTranslator::EncodeUtf8(c.Wide), c.Utf8);
}

TEST(Translator, DecodeUtf8ReplacesBrokenSequences) {
  const struct {
    std::string Utf8;
    std::u16string Wide;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xE9\x20\x41", u" A"},   // the space that broke the sequence stays
      {"\xC3\x41z", u"\u0080z"}, // the breaking byte is consumed
      {"\xE2\x82", u"\u0080"},   // cut off by the end
      {"\xC3", u"\u0080"},
      {"a\xE2\x82\xAC"
       "b\xE2",
       u"a\u20ACb\u0080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TvxTranslator::DecodeUtf8(c.Utf8), c.Wide) << c.Utf8;
}
