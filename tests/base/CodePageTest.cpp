/*
 * Checks conversions between byte strings in a code page and UTF-16, and the default code page
 * that the whole process shares. Tests that change the default either save its name and put it
 * back at the end, or hold a TAnsiCodePageGuard for one block. Tests that pass a numeric code page
 * leave the default as they found it.
 */
#include "base/vxCodePage.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(CodePage, PlainCLocaleGivesUtf8AndTheProcessMayChangeIt) {
  const std::string before = AnsiCodePageName();
  const char* oldAll = std::getenv("LC_ALL");
  // The value is copied because setenv may invalidate the pointer from getenv. After that oldAll
  // serves as a flag: a variable that was unset must be unset again, not left empty.
  const std::string saved = oldAll ? oldAll : "";
  setenv("LC_ALL", "C", 1);
  ResetAnsiCodePage();
  EXPECT_EQ(AnsiCodePageName(), "UTF-8");
  EXPECT_EQ(GetACP(), CP_UTF8);
  EXPECT_TRUE(AnsiIsUtf8());
  if (oldAll)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");

  EXPECT_TRUE(SetAnsiCodePage("windows-1252"));
  EXPECT_EQ(AnsiCodePageName(), "WINDOWS-1252");
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(CodePageName(CP_ACP), "WINDOWS-1252");
  EXPECT_FALSE(SetAnsiCodePage("no-such-code-page"));
  EXPECT_FALSE(SetAnsiCodePage(""));
  EXPECT_EQ(AnsiCodePageName(), "WINDOWS-1252");
  SetAnsiCodePage(before);
}

TEST(CodePage, NumericCodePages) {
  EXPECT_EQ(CodePageName(1251), "WINDOWS-1251");
  EXPECT_EQ(CodePageName(20866), "KOI8-R");
  EXPECT_EQ(CodePageName(65001), "UTF-8");
  EXPECT_EQ(CodePageName(437), "IBM437");
  // An unknown number gives empty results here, not an exception.
  EXPECT_EQ(CodePageName(4242), "");
  EXPECT_EQ(MultiByteToWide(4242, "abc"), u"");
}

TEST(CodePage, ConversionsBothWays) {
  const struct {
    uint32_t CodePage;
    const char* Bytes;
    std::u16string Wide;
  } cases[] = {
      {1252, "caf\xE9 \x80", u"café €"}, {1251, "\xC0\xE1\xE2", u"Абв"},
      {20866, "\xE1\xC2\xD7", u"Абв"},   {65001, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"é€\U0001F600"},
      {932, "\x95\x5C", u"表"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiByteToWide(c.CodePage, c.Bytes), c.Wide) << c.CodePage;
    // Starts as true, so the check below fails unless the call itself writes false.
    bool usedDefault = true;
    EXPECT_EQ(WideToMultiByte(c.CodePage, c.Wide, &usedDefault), c.Bytes) << c.CodePage;
    EXPECT_FALSE(usedDefault);
  }
  EXPECT_EQ(MultiByteToWide(1252, ""), u"");
  EXPECT_EQ(WideToMultiByte(1252, u""), "");
}

TEST(CodePage, WhatTheTargetCannotHold) {
  const struct {
    uint32_t CodePage;
    std::u16string Wide;
    const char* Bytes;
    bool UsedDefault;
  } cases[] = {
      {1252, u"a\u0416b", "a?b", true},        // no Cyrillic in the Western set
      {1252, u"\U0001F600!", "?!", true},      // a surrogate pair is one character
      {1252, u"x\xD800y", "x?y", true},        // lone surrogate
      {1252, u"e\u0301", "\xE9", false},       // composed where the set holds the letter
      {1252, u"E\u0301\u0301", "\xC9", false}, // a second mark that does not compose is dropped
      {1252, u"x\u0301", "x", false},          // a mark with no composed form is dropped
      {1251, u"\u0418\u0306", "\xC9", false},  // Й from И and breve
      {65001, u"e\u0301", "e\xCC\x81", false}, // UTF-8 keeps the sequence as it is
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a call that leaves it untouched fails.
    bool usedDefault = !c.UsedDefault;
    EXPECT_EQ(WideToMultiByte(c.CodePage, c.Wide, &usedDefault), c.Bytes) << c.CodePage;
    EXPECT_EQ(usedDefault, c.UsedDefault);
  }
  // Bytes that form no character become U+FFFD, one per byte; the rest converts.
  EXPECT_EQ(MultiByteToWide(CP_UTF8, "a\xFF"
                                     "b\xC3"),
            u"a\uFFFDb\uFFFD");
  EXPECT_EQ(MultiByteToWide(1252, "\x81x"), u"\uFFFDx");
}

TEST(CodePage, CharacterSteppingKeepsMultiByteCharactersWhole) {
  {
    TAnsiCodePageGuard cp("UTF-8");
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3z\x80";
    std::vector<size_t> lengths;
    // The thirteen bytes split as 1+2+3+4, then the lone lead byte before z, z itself, and the
    // stray trail byte, one byte apiece.
    for (size_t i = 0; i < text.size(); i += AnsiCharLength(text, i))
      lengths.push_back(AnsiCharLength(text, i));
    EXPECT_EQ(lengths, (std::vector<size_t>{1, 2, 3, 4, 1, 1, 1}));
    // At the end of the text the length is 0, so a stepping loop has to test the size or it would
    // stand still.
    EXPECT_EQ(AnsiCharLength(text, text.size()), 0u);
  }
  {
    TAnsiCodePageGuard cp("SHIFT_JIS");
    EXPECT_EQ(AnsiCharLength("\x95\x5C\\", 0), 2u); // the trail byte is a backslash
    EXPECT_EQ(AnsiCharLength("\x95\x5C\\", 2), 1u);
    EXPECT_EQ(AnsiCharLength("\x95", 0), 1u); // cut off
  }
  {
    TAnsiCodePageGuard cp("WINDOWS-1252");
    EXPECT_EQ(AnsiCharLength("\xE9\xE9", 0), 1u);
  }
}

TEST(CodePage, ReadingWhileAnotherThreadChangesIt) {
  const std::string before = AnsiCodePageName();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      SetAnsiCodePage(i % 2 ? "WINDOWS-1252" : "UTF-8");
    stop = true;
  });
  while (!stop) {
    // The name must be one whole value, not a mix of two. The earlier default is accepted too,
    // because the writer may not have made its first change yet.
    const std::string name = AnsiCodePageName();
    ASSERT_TRUE(name == "WINDOWS-1252" || name == "UTF-8" || name == before) << name;
    // The result is dropped; the call is here to look up the default code page while the writer
    // changes it.
    WideToMultiByte(CP_ACP, u"é");
  }
  writer.join();
  SetAnsiCodePage(before);
}
