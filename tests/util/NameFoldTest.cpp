#include "util/vxNameFold.h"

#include <gtest/gtest.h>

TEST(NameFold, NamesEqualUnderCaseFoldingOrUnicodeFormShareAKey) {
  const struct {
    const char* What;
    std::string A, B;
    bool Same;
  } cases[] = {
      {"ASCII case", "Index.HTML", "index.html", true},
      {"ASCII differs", "index.html", "index.htm", false},
      {"composed and decomposed", "caf\xC3\xA9", "cafe\xCC\x81", true},
      {"decomposed capital", "CAF\xC3\x89", "cafe\xCC\x81", true},
      {"a different accent", "caf\xC3\xA9", "cafe\xCC\x80", false},
      {"marks in either order", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true}, // acute 230, dot below 220
      {"sharp s folds to ss",
       "Stra\xC3\x9F"
       "e",
       "STRASSE", true},
      {"final sigma", "\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\xBF\xCF\x83", true},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98", true},
      {"Hangul syllable and its jamo", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
      {"fullwidth is another letter", "\xEF\xBC\xA1", "a", false},
      {"malformed bytes equal only themselves", "a\xE9", "a\xE9", true},
      {"malformed is not its Latin-1 reading", "a\xE9", "a\xC3\xA9", false},
      {"a cut-off sequence", "a\xC3", "a", false},
      {"an overlong slash is not a slash", "a\xC0\xAF", "a/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameFoldKey(c.A) == NameFoldKey(c.B), c.Same) << c.What;
  EXPECT_EQ(NameFoldKey("Docs/A.html"), "docs/a.html"); // separators stay where they are
}
