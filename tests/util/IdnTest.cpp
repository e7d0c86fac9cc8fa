#include "base/vxCodePage.h"
#include "util/vxIdnTranslator.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string ToUtf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct TPunycodeSample {
  const char* Name;
  std::u32string Input;
  std::string Expected; // encoded digits in lower case; basic characters as given
};

// The sample strings published with the Punycode algorithm.
const std::vector<TPunycodeSample>& PunycodeSamples() {
  static const std::vector<TPunycodeSample> samples = {
      {"A Arabic",
       U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A"
       U"\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"B Chinese simplified", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"C Chinese traditional", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {"E Hebrew",
       U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9"
       U"\u05DD"
       U"\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"F Hindi",
       U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902"
       U"\u0928"
       U"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"G Japanese",
       U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044"
       U"\u306E"
       U"\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"H Korean",
       U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C"
       U"\uB2E4"
       U"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {"I Russian",
       U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432"
       U"\u043E"
       U"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"K Vietnamese", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {"L", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {"M", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"N", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {"O", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {"P", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {"Q", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {"R", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
  };
  return samples;
}

} // namespace

TEST(IdnTranslator, PublishedPunycodeSamples) {
  for (const TPunycodeSample& s : PunycodeSamples())
    EXPECT_EQ(TvxIdnTranslator::EncodeLabel(s.Input), "xn--" + s.Expected) << s.Name;
}

TEST(IdnTranslator, PublishedSamplesThroughUtf8Hosts) {
  TAnsiCodePageGuard cp("UTF-8");
  for (const TPunycodeSample& s : PunycodeSamples())
    EXPECT_EQ(TvxIdnTranslator::GetAscii("www." + ToUtf8(s.Input) + ".example"),
              "www.xn--" + s.Expected + ".example")
        << s.Name;
  // All basic: no prefix, no delimiter.
  EXPECT_EQ(TvxIdnTranslator::EncodeLabel(U"-> $1.00 <-"), "-> $1.00 <-");
}

TEST(IdnTranslator, SingleByteCodePageTakesBytesAsCharacters) {
  TAnsiCodePageGuard cp("WINDOWS-1252");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc.def", "abc.def"},
      {"ABC", "ABC"},
      {"B\xFC"
       "cher",
       "xn--Bcher-kva"},
      {"\xFC", "xn--tda"},
      {"a..b", "a..b"},
      {"b\xFC"
       "cher.example.",
       "xn--bcher-kva.example."},
      {"", ""},
  };
  for (const auto& [host, expected] : cases)
    EXPECT_EQ(TvxIdnTranslator::GetAscii(host), expected) << host;
}

TEST(IdnTranslator, Utf8HostIsDecodedBeforeEncoding) {
  TAnsiCodePageGuard cp("UTF-8");
  EXPECT_EQ(TvxIdnTranslator::GetAscii("b\xC3\xBC"
                                       "cher.example"),
            "xn--bcher-kva.example");
  EXPECT_EQ(TvxIdnTranslator::GetAscii("B\xC3\xBC"
                                       "cher"),
            "xn--Bcher-kva");
  // A code point beyond 16 bits arrives as one character, not as two surrogate halves.
  EXPECT_EQ(TvxIdnTranslator::DecodeLabel("a\xF0\x9F\x98\x80"), (std::u32string{U'a', 0x1F600}));
  EXPECT_EQ(TvxIdnTranslator::EncodeLabel("a\xF0\x9F\x98\x80"),
            TvxIdnTranslator::EncodeLabel(U"a\U0001F600"));
  // A byte that starts no UTF-8 character (a Latin-1 name) stands for its own value.
  EXPECT_EQ(TvxIdnTranslator::DecodeLabel("b\xFC"
                                          "c\xC3\xA9"),
            (std::u32string{U'b', 0xFC, U'c', 0xE9}));
  EXPECT_EQ(TvxIdnTranslator::GetAscii("b\xFC"
                                       "cher"),
            "xn--bcher-kva");
}

TEST(IdnTranslator, OverflowRaisesIdnError) {
  std::u32string label(3000, U'a');
  label += U'\U0010FFFF';
  try {
    TvxIdnTranslator::EncodeLabel(label);
    FAIL() << "no error";
  } catch (const EvxIdnError& e) {
    EXPECT_EQ(e.Message(), "Input value needs wider integers to translate");
  }
  // A long label of ordinary characters still encodes.
  EXPECT_NO_THROW(TvxIdnTranslator::EncodeLabel(std::u32string(200, U'\u00FC')));
}

TEST(IdnTranslator, SameHostGivesSameAsciiUnderEitherCodePage) {
  std::string fromWestern, fromUtf8;
  {
    TAnsiCodePageGuard cp("WINDOWS-1252");
    fromWestern = TvxIdnTranslator::GetAscii("caf\xE9-\x80.example"); // e acute, euro sign
  }
  {
    TAnsiCodePageGuard cp("UTF-8");
    fromUtf8 = TvxIdnTranslator::GetAscii("caf\xC3\xA9-\xE2\x82\xAC.example");
  }
  EXPECT_EQ(fromWestern, fromUtf8);
  EXPECT_EQ(fromUtf8, TvxIdnTranslator::EncodeLabel(U"caf\u00E9-\u20AC") + ".example");
}
