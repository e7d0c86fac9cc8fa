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

int Moved(const uint8_t (&map)[256]) {
  int n = 0;
  for (int i = 0; i < 256; ++i)
    n += map[i] != i;
  return n;
}

// The character a byte stands for in a set, as the system's iconv tables say.
char16_t CharOf(const char* charset, int byte) {
  const char c = static_cast<char>(byte);
  const std::u16string u = CharsetToWide(charset, std::string_view(&c, 1));
  return u.size() == 1 ? u[0] : 0;
}

// The iconv name of the set each Cyrillic entry translates, and Windows-1251 on the local side.
const std::map<std::string, const char*> CyrillicSets = {{"ibm866", "IBM866"},
                                                         {"ISO-8859-5", "ISO-8859-5"},
                                                         {"koi8-r", "KOI8-R"},
                                                         {"koi8-u", "KOI8-U"},
                                                         {"KOI8-WIN", "KOI8-R"},
                                                         {"WIN-KOI8", "KOI8-R"},
                                                         {"x-mac-cyrillic", "MACCYRILLIC"}};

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
  EXPECT_EQ(TvxTranslator::GetString(Bytes("x\xE1"), 1, 1, "koi8-r"), "\xC0");
}

TEST(Translator, NamedSetsAreMatchedWithoutRegardToCase) {
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "KOI8-R"), Bytes("\xC1"));
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "koi8-u"), Bytes("\xC1"));
  EXPECT_EQ(TvxTranslator::GetBytes("\xE0", "us-ascii"), Bytes("\xE0"));
  EXPECT_EQ(TvxTranslator::TranslateFromCharSet("Koi8-R", "\xC1\xE1"), "\xE0\xC0");
  ASSERT_EQ(TvxTranslator::CharSets().size(), 12u);
  EXPECT_STREQ(TvxTranslator::FindCharSet("latin1")->Name, "Latin1");
  EXPECT_EQ(TvxTranslator::FindCharSet("koi8"), nullptr);
}

TEST(Translator, SizesOfTheTables) {
  const struct {
    const char* Name;
    int From, To;
  } cases[] = {{"ISO-8859-1", 0, 0},
               {"ISO-8859-2", 9, 9},
               {"Windows-1250", 0, 0},
               // Russian letters only, ё where the system puts it.
               {"ibm866", 66, 66},
               // Every Cyrillic letter, plus the sixteen C1 positions that carry 0xA0-0xAF.
               {"ISO-8859-5", 92 + 16, 92},
               {"koi8-r", 66, 66},
               {"koi8-u", 74, 74},
               {"KOI8-WIN", 60, 60},
               {"WIN-KOI8", 62, 61},
               {"Windows-1251", 0, 0},
               {"x-mac-cyrillic", 35, 35},
               {"Latin1", 0, 0}};
  for (const auto& c : cases) {
    const TvxCharSetEntry* entry = TvxTranslator::FindCharSet(c.Name);
    ASSERT_NE(entry, nullptr) << c.Name;
    EXPECT_EQ(Moved(entry->FromSet), c.From) << c.Name;
    EXPECT_EQ(Moved(entry->ToSet), c.To) << c.Name;
    for (int b = 0; b < 128; ++b)
      ASSERT_TRUE(entry->FromSet[b] == b && entry->ToSet[b] == b) << c.Name;
  }
}

TEST(Translator, TellingRows) {
  const struct {
    const char* Name;
    int Byte, Local;
  } rows[] = {{"koi8-r", 0xC1, 0xE0},         {"koi8-r", 0xE1, 0xC0},         {"koi8-r", 0xC0, 0xFE},
              {"koi8-r", 0xA3, 0xB8},         {"koi8-r", 0xB3, 0xA8},         {"ibm866", 0x80, 0xC0},
              {"ibm866", 0xA0, 0xE0},         {"ibm866", 0xE0, 0xF0},         {"ibm866", 0xF0, 0xA8},
              {"ibm866", 0xF1, 0xB8},         {"ISO-8859-5", 0xB0, 0xC0},     {"ISO-8859-5", 0xD0, 0xE0},
              {"x-mac-cyrillic", 0xDD, 0xA8}, {"x-mac-cyrillic", 0xDE, 0xB8}, {"x-mac-cyrillic", 0xDF, 0xFF},
              {"ISO-8859-2", 0xA6, 0x8C},     {"ISO-8859-2", 0xBE, 0x9E}};
  for (const auto& r : rows) {
    const TvxCharSetEntry* entry = TvxTranslator::FindCharSet(r.Name);
    EXPECT_EQ(entry->FromSet[r.Byte], r.Local) << r.Name << " " << r.Byte;
    EXPECT_EQ(entry->ToSet[r.Local], r.Byte) << r.Name << " " << r.Local;
  }
  const TvxCharSetEntry* ibm866 = TvxTranslator::FindCharSet("ibm866");
  const TvxCharSetEntry* iso5 = TvxTranslator::FindCharSet("ISO-8859-5");
  const TvxCharSetEntry* mac = TvxTranslator::FindCharSet("x-mac-cyrillic");
  for (int b = 0xB0; b <= 0xDF; ++b)
    EXPECT_EQ(ibm866->FromSet[b], b); // box drawing stays
  for (int b = 0x90; b <= 0x9F; ++b)
    EXPECT_EQ(iso5->FromSet[b], b + 0x10);
  for (int b = 0x80; b <= 0x9F; ++b)
    EXPECT_EQ(mac->FromSet[b], b + 0x40);
}

TEST(Translator, CyrillicMapsFollowThePublishedCorrespondence) {
  for (const auto& [name, iconvName] : CyrillicSets) {
    const TvxCharSetEntry* entry = TvxTranslator::FindCharSet(name);
    for (int b = 0x80; b < 0x100; ++b) {
      if (entry->FromSet[b] != b && !(name == "ISO-8859-5" && b >= 0x90 && b <= 0x9F)) {
        const char16_t u = CharOf(iconvName, b);
        EXPECT_EQ(u, CharOf("CP1251", entry->FromSet[b])) << name << " from " << b;
        EXPECT_TRUE(u >= 0x0400 && u <= 0x0491) << name << " moves a non-letter " << b;
      }
      if (entry->ToSet[b] != b) {
        EXPECT_EQ(CharOf("CP1251", b), CharOf(iconvName, entry->ToSet[b])) << name;
      }
    }
  }
  // Where both sets hold a Russian letter, the full tables translate it both ways.
  for (const char* name : {"koi8-r", "koi8-u", "ibm866", "ISO-8859-5", "x-mac-cyrillic"}) {
    const TvxCharSetEntry* entry = TvxTranslator::FindCharSet(name);
    for (int c = 0xC0; c < 0x100; ++c) {
      EXPECT_EQ(entry->FromSet[entry->ToSet[c]], c) << name << " " << c;
      EXPECT_EQ(CharOf(CyrillicSets.at(name), entry->ToSet[c]), CharOf("CP1251", c)) << name << " " << c;
    }
  }
}

TEST(Translator, Latin2PairsAreTheSameLetters) {
  const TvxCharSetEntry* entry = TvxTranslator::FindCharSet("iso-8859-2");
  for (int b = 0x80; b < 0x100; ++b)
    if (entry->FromSet[b] != b) {
      EXPECT_EQ(CharOf("ISO-8859-2", b), CharOf("CP1250", entry->FromSet[b])) << b;
    }
}

TEST(Translator, StreamFormsKeepBothPositions) {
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
