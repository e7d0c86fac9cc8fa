#include "codec/vxEncoder.h"

#include "EncoderRun.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/TestSupport.h"
#include "base/vxPropStream.h"
#include "base/vxStream.h"

namespace {

struct TProgressLog {
  std::vector<std::pair<int64_t, int64_t>> Reports;
  void Attach(TvxEncoder& encoder) {
    encoder.OnProgress = [this](TComponent*, int64_t done, int64_t total) {
      Reports.emplace_back(done, total);
    };
  }
};

std::string Encode(TvxEncodeMethod method, const std::string& input, int32_t charsPerLine = 76,
                   bool suppressCrlf = false) {
  TvxEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetCharsPerLine(charsPerLine);
  encoder.SetSuppressCrlf(suppressCrlf);
  return RunEncoder(encoder, input, true);
}

std::string Decode(TvxEncodeMethod method, const std::string& input, int32_t batchSize = 8192) {
  TvxEncoder encoder;
  encoder.SetEncodeMethod(method);
  encoder.SetBatchSize(batchSize);
  return RunEncoder(encoder, input, false);
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  lines.push_back(text.substr(start));
  return lines;
}

} // namespace

TEST(Encoder, DefaultsAndEffectiveLineLength) {
  TvxEncoder encoder;
  EXPECT_EQ(encoder.EncodeMethod(), cmBase64);
  EXPECT_EQ(encoder.CharsPerLine(), 76);
  EXPECT_EQ(encoder.BatchSize(), 8192);
  EXPECT_EQ(encoder.ErrorProcessing(), epStop);
  EXPECT_FALSE(encoder.SuppressCrlf());

  const struct {
    TvxEncodeMethod Method;
    int32_t Requested;
    int32_t Effective;
  } cases[] = {
      {cmBase64, 76, 76},
      {cmBase64, 77, 80},
      {cmBase64, 79, 80},
      {cmBase64, 81, 80},
      {cmBase64, 82, 84},
      {cmBase64, 63, 64},
      {cmBase64, 0, 64},
      {cmBase64, 64, 64},
      {cmBase64, 2147483647, 2147483644},
      {cmQuotedPrintable, 3, 4},
      {cmQuotedPrintable, 133, 132},
      {cmQuotedPrintable, 76, 76},
      {cmUUEncode, 2, 3},
      {cmUUEncode, 200, 132},
      {cmNone, 0, 76},
      {cm8Bit, 500, 500},
  };
  for (const auto& c : cases) {
    encoder.SetEncodeMethod(c.Method);
    encoder.SetCharsPerLine(c.Requested);
    EXPECT_EQ(encoder.GetCorrectCharsPerLine(), c.Effective) << c.Method << " " << c.Requested;
  }
}

TEST(Encoder, Base64TestVectorsBothWays) {
  // RFC 4648, section 10, and a few of our own.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(TvxEncoder::EncodeText(plain, cmBase64), encoded);
    EXPECT_EQ(Decode(cmBase64, encoded), plain) << encoded;
  }
}

TEST(Encoder, Base64LinesAreJoinedByCrLfWithoutTrailingBreak) {
  const std::string line57(57, 'x');
  const std::string one = Encode(cmBase64, line57);
  EXPECT_EQ(one.size(), 76u);
  EXPECT_EQ(one.find('\r'), std::string::npos);

  const auto two = SplitCrLf(Encode(cmBase64, line57 + "y"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], one);
  EXPECT_EQ(two[1], "eQ==");

  // 80-character lines for a request of 79, and no breaks at all when suppressed.
  const auto wide = SplitCrLf(Encode(cmBase64, std::string(200, 'z'), 79));
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide[0].size(), 80u);
  EXPECT_EQ(wide[3].size(), 28u);
  EXPECT_EQ(Encode(cmBase64, std::string(200, 'z'), 76, true).size(), 268u);
}

TEST(Encoder, Base64DecoderSkipsBlanksAndKeepsGroupsAcrossBuffers) {
  EXPECT_EQ(Decode(cmBase64, "QU JD\r\nRA=="), "ABCD");
  EXPECT_EQ(Decode(cmBase64, "=Q=U=J=D="), "ABC"); // "=" is skipped wherever it stands

  const std::string data = RandomBytes(5000, 1);
  const std::string encoded = Encode(cmBase64, data);
  for (const int32_t batch : {1, 2, 3, 5, 77, 4096, 1 << 20, 0, -5})
    EXPECT_EQ(Decode(cmBase64, encoded, batch), data) << "batch " << batch;
}

TEST(Encoder, Base64ForeignCharacterStopsOrEndsQuietly) {
  TvxEncoder encoder;
  try {
    RunEncoder(encoder, "QUJD*", false);
    FAIL() << "no error";
  } catch (const EvxEncoderError& e) {
    EXPECT_EQ(e.ErrorCode(), -2);
    EXPECT_EQ(e.Message(), "Wrong symbols in source stream.");
  }
  encoder.SetErrorProcessing(epContinue);
  EXPECT_EQ(RunEncoder(encoder, "QUJD*", false), "ABC");
  EXPECT_EQ(RunEncoder(encoder, "QUJD\tRA==", false), "ABC"); // a tab is not a skipped blank

  // With small buffers, what earlier buffers gave stays written; the failing buffer adds
  // nothing with epStop and what came before the character with epContinue.
  encoder.SetBatchSize(4);
  TStringStream source("QUJDREVGRUc*SA==");
  TStringStream dest;
  encoder.SetErrorProcessing(epStop);
  EXPECT_THROW(encoder.DecodeStream(source, dest), EvxEncoderError);
  EXPECT_EQ(dest.DataString(), "ABCDEF");
  encoder.SetErrorProcessing(epContinue);
  EXPECT_EQ(RunEncoder(encoder, "QUJDREVGRUc*SA==", false), "ABCDEFEG");
}

TEST(Encoder, Base64ProgressReportsThousandStepsOfTheOutputPass) {
  TvxEncoder encoder;
  TProgressLog log;
  log.Attach(encoder);
  const std::string data = RandomBytes(100000, 2);
  RunEncoder(encoder, data, true);
  ASSERT_EQ(log.Reports.size(), 1002u);
  EXPECT_EQ(log.Reports.front(), std::make_pair(int64_t{0}, int64_t{100000}));
  EXPECT_EQ(log.Reports[1].first, 50001);
  EXPECT_EQ(log.Reports[1000].first, 50000 + 50000 * 999 / 1000 + 1);
  EXPECT_EQ(log.Reports.back(), std::make_pair(int64_t{100000}, int64_t{100000}));
  for (size_t i = 1; i < log.Reports.size(); ++i)
    EXPECT_LE(log.Reports[i - 1].first, log.Reports[i].first);

  log.Reports.clear();
  RunEncoder(encoder, "short", true);
  EXPECT_EQ(log.Reports.size(), 2u);

  // Decoding reports per buffer: 0, then the bytes consumed after each further read.
  log.Reports.clear();
  encoder.SetBatchSize(8);
  RunEncoder(encoder, "QUJDREVGRUdI", false);
  const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 12}, {8, 12}, {12, 12}};
  EXPECT_EQ(log.Reports, expected);
}

TEST(Encoder, QuotedPrintableEncodingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=b", "a=3Db"},
      {"\t", "=09"},
      {"x\r\ny", "x\r\ny"},
      {"x\ry", "x=0Dy"},
      {"x\r\r\ny", "x=0D\r\ny"},
      {"x\r", "x=0D"}, // a CR that ends the source is kept
      {"\r", "=0D"},
      {"x\r\n\r", "x\r\n=0D"},
      {"x\ny", "x=0Ay"},
      {"trailing ", "trailing "},
      {std::string("\x7F\x80\xFF~ <>", 7), "=7F=80=FF~ <>"},
      {std::string("\0", 1), "=00"},
  };
  for (const auto& [plain, encoded] : cases)
    EXPECT_EQ(Encode(cmQuotedPrintable, plain), encoded);
}

TEST(Encoder, QuotedPrintableSoftBreaksKeepLinesShort) {
  const auto lines = SplitCrLf(Encode(cmQuotedPrintable, std::string(200, 'a')));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(71, 'a') + "="); // broken once the count passes 76 - 6
  EXPECT_EQ(lines[1], std::string(71, 'a') + "=");
  EXPECT_EQ(lines[2], std::string(58, 'a'));

  // Escapes near the limit, hard breaks resetting the count, every effective length: lines
  // stay within the limit and decoding gives the source back.
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += (i % 97 == 0) ? std::string("\r\n") : std::string(1, static_cast<char>("a=\xE9 \t"[i % 5]));
  for (const int32_t width : {4, 5, 6, 7, 20, 76, 132}) {
    const std::string encoded = Encode(cmQuotedPrintable, text, width);
    for (const std::string& line : SplitCrLf(encoded))
      EXPECT_LE(static_cast<int>(line.size()), std::max(width, 4)) << "width " << width << ": " << line;
    EXPECT_EQ(Decode(cmQuotedPrintable, encoded), text) << "width " << width;
  }
  EXPECT_EQ(SplitCrLf(Encode(cmQuotedPrintable, "abc", 4)), (std::vector<std::string>{"a=", "b=", "c"}));
  // A hard break due where a soft one would go takes its place.
  EXPECT_EQ(Encode(cmQuotedPrintable, std::string(71, 'a') + "\r\nb"), std::string(71, 'a') + "\r\nb");
  EXPECT_EQ(Encode(cmQuotedPrintable, std::string(200, 'a'), 76, true), std::string(200, 'a'));
}

TEST(Encoder, QuotedPrintableDecodingTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab=\r\ncd", "abcd"},
      {"a=4G", "a=G"},
      {"a=G", "a=G"},
      {"=41=42", "AB"},
      {"=4a=4A", "JJ"},
      {"x\n\ny", "x\r\n\r\ny"},
      {"x\r\ry", "x\r\n\r\ny"},
      {"\r\nx", "\r\nx"},
      {"ab=\n\ncd", "ab\r\ncd"}, // only one break joins the lines
      {"end=", "end"},
      {"end=4", "end"},
      {"end=4\r\n", "end"},
      {"tail\r\n\r\n", "tail\r\n\r\n"},
      {"==41", "==41"},
  };
  for (const auto& [encoded, plain] : cases)
    EXPECT_EQ(Decode(cmQuotedPrintable, encoded), plain) << encoded;
}

namespace {

// Quoted-printable read as the mail standard writes it, independently of the encoder's own
// decoder: CR LF is a line break, "=" CR LF a soft break, "=" and two upper-case hexadecimal
// digits one byte, printable characters but "=" themselves. Anything else is a fault of the
// encoder: the result is then empty and ok false.
std::string StrictQpDecode(const std::string& encoded, bool& ok) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string plain;
  ok = false;
  for (size_t i = 0; i < encoded.size();) {
    const char c = encoded[i];
    if (c == '\r') {
      if (encoded.compare(i, 2, "\r\n") != 0) return {};
      plain += "\r\n";
      i += 2;
    } else if (c == '=') {
      if (encoded.compare(i, 3, "=\r\n") == 0) {
        i += 3;
        continue;
      }
      const int high = i + 1 < encoded.size() ? hex(encoded[i + 1]) : -1;
      const int low = i + 2 < encoded.size() ? hex(encoded[i + 2]) : -1;
      if (high < 0 || low < 0) return {};
      plain += static_cast<char>(high * 16 + low);
      i += 3;
    } else if ((c >= 32 && c <= 126) || c == '\t') {
      plain += c;
      ++i;
    } else {
      return {};
    }
  }
  ok = true;
  return plain;
}

} // namespace

TEST(Encoder, QuotedPrintableRoundTripsEveryByteString) {
  // Random strings rich in the bytes the encoder treats specially (CR, LF, "=", blanks), ending
  // anywhere: in a CR, after a CR LF, in a blank.
  std::mt19937 random(20261222);
  const std::string special = "\r\n= \t";
  for (int round = 0; round < 400; ++round) {
    std::string data(random() % 300, '\0');
    for (char& c : data)
      c = random() % 2 ? special[random() % special.size()] : static_cast<char>(random() & 0xFF);
    for (const int32_t width : {4, 5, 76, 132}) {
      for (const bool suppressCrlf : {false, true}) {
        const std::string encoded = Encode(cmQuotedPrintable, data, width, suppressCrlf);
        bool ok = false;
        ASSERT_EQ(StrictQpDecode(encoded, ok), data) << "round " << round << " width " << width;
        ASSERT_TRUE(ok);
        ASSERT_EQ(Decode(cmQuotedPrintable, encoded), data) << "round " << round << " width " << width;
      }
    }
  }
  const std::string binary = RandomBytes(20000, 3);
  EXPECT_EQ(Decode(cmQuotedPrintable, Encode(cmQuotedPrintable, binary)), binary);
}

TEST(Encoder, UueEncodingLayout) {
  EXPECT_EQ(Encode(cmUUEncode, "Cat"), "#0V%T\r\n`\r\n");
  EXPECT_EQ(Encode(cmUUEncode, "Cat", 76, true), "#0V%T`");
  EXPECT_EQ(Encode(cmUUEncode, "C"), "!0P\r\n`\r\n");

  // A source of exactly one line ends with two backquote lines.
  const auto full = SplitCrLf(Encode(cmUUEncode, std::string(57, '\0')));
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0], "Y" + std::string(76, '`'));
  EXPECT_EQ(full[1], "`");
  EXPECT_EQ(full[2], "`");
  EXPECT_EQ(full[3], "");

  // Lines wider than the length character can count are capped at 63 bytes.
  const auto wide = SplitCrLf(Encode(cmUUEncode, std::string(100, 'q'), 132));
  ASSERT_GE(wide.size(), 2u);
  EXPECT_EQ(wide[0][0], '_');
  EXPECT_EQ(wide[0].size(), 85u);
}

TEST(Encoder, UueDecoding) {
  EXPECT_EQ(Decode(cmUUEncode, "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n"), "Cat");
  EXPECT_EQ(Decode(cmUUEncode, "#0V%T\n`\n#0V%T\n"), "Cat"); // the backquote line ends the data
  EXPECT_EQ(Decode(cmUUEncode, "#0V%T"), "Cat");             // the source's end ends the line
  EXPECT_EQ(Decode(cmUUEncode, "\r\n\r\n#0V%T\r\n \r\n"), "Cat");
  EXPECT_EQ(Decode(cmUUEncode, "#0V%Textra\r\n`"), "Cat"); // characters beyond the count are ignored
  // Without any line break the lines stand back to back, each as long as its count needs.
  EXPECT_EQ(Decode(cmUUEncode, "#0V%T!0P#0V%T`"), "CatCCat");
  // A short line: the values it lacks count as 0 (stripped trailing spaces).
  EXPECT_EQ(Decode(cmUUEncode, "#0V"), std::string("C`\0", 3));
  EXPECT_EQ(Decode(cmUUEncode, "&"), std::string(6, '\0'));
  // Only the first line may be a "begin" line.
  EXPECT_EQ(Decode(cmUUEncode, "#0V%T\r\nbegin"), "Cat\x14r");
}

TEST(Encoder, UueRoundTripsWithAndWithoutLineBreaks) {
  // Sizes around the line lengths and the 63-byte cap of the length character.
  for (const size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 62u, 63u, 64u, 126u, 127u, 1000u, 4099u}) {
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    for (const int32_t width : {3, 10, 76, 84, 85, 132}) {
      for (const bool suppressCrlf : {false, true}) {
        const std::string encoded = Encode(cmUUEncode, data, width, suppressCrlf);
        EXPECT_EQ(Decode(cmUUEncode, encoded), data) << size << " " << width << " " << suppressCrlf;
        EXPECT_EQ(encoded.find_first_of("\r\n") == std::string::npos, suppressCrlf) << size << " " << width;
      }
    }
  }
}

TEST(Encoder, StreamOperationsStartAtSourcePositionAndAppend) {
  for (const TvxEncodeMethod method : {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit}) {
    TvxEncoder encoder;
    encoder.SetEncodeMethod(method);
    TProgressLog log;
    log.Attach(encoder);

    TStringStream atEnd("data");
    atEnd.Seek(0, soEnd);
    TStringStream dest("kept");
    dest.Seek(0, soEnd);
    encoder.EncodeStream(atEnd, dest);
    encoder.DecodeStream(atEnd, dest);
    EXPECT_EQ(dest.DataString(), "kept") << method;
    EXPECT_TRUE(log.Reports.empty()) << method;

    TStringStream source("skipabc");
    source.SetPosition(4);
    encoder.EncodeStream(source, dest);
    TStringStream encoded(dest.DataString().substr(4));
    TStringStream decoded;
    encoder.DecodeStream(encoded, decoded);
    EXPECT_EQ(decoded.DataString(), "abc") << method;
  }
}

TEST(Encoder, CopyMethodsPassBytesThrough) {
  TvxEncoder encoder;
  encoder.SetEncodeMethod(cm8Bit);
  TProgressLog log;
  log.Attach(encoder);
  const std::string data = RandomBytes(200000, 4);
  EXPECT_EQ(RunEncoder(encoder, data, true), data);
  EXPECT_EQ(RunEncoder(encoder, data, false), data);
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 200000}, {200000, 200000}, {0, 200000}, {200000, 200000}};
  EXPECT_EQ(log.Reports, expected);
}

TEST(Encoder, MethodOutsideTheEnumerationIsUnsupported) {
  TvxEncoder encoder;
  encoder.SetEncodeMethod(static_cast<TvxEncodeMethod>(9));
  TStringStream empty;
  TStringStream dest;
  encoder.EncodeStream(empty, dest); // nothing to do: no dispatch, no error
  try {
    RunEncoder(encoder, "x", true);
    FAIL() << "no error";
  } catch (const EvxEncoderError& e) {
    EXPECT_EQ(e.ErrorCode(), -1);
    EXPECT_EQ(e.Message(), "Unsupported format.");
  }
  EXPECT_THROW(RunEncoder(encoder, "x", false), EvxEncoderError);
}

TEST(Encoder, TextOperationsUseTheCharacterSet) {
  TvxEncoder encoder;
  encoder.SetSuppressCrlf(true);
  EXPECT_EQ(encoder.EncodeString("user:pass"), "dXNlcjpwYXNz");
  encoder.SetCharSet("koi8-r");
  {
    const TAnsiCodePageGuard cp("UTF-8");
    EXPECT_EQ(encoder.EncodeString("\xD0\xB0"), "wQ=="); // the Cyrillic a is koi8-r 0xC1
  }
  {
    const TAnsiCodePageGuard cp("CP1251");
    EXPECT_EQ(encoder.EncodeString("\xE0"), "wQ=="); // and Windows-1251 0xE0
  }

  TStringStream token("NTLMSSP");
  encoder.SetCharSet("");
  const std::string text = encoder.EncodeStreamToString(token);
  EXPECT_EQ(text, "TlRMTVNTUA==");
  TMemoryStream decoded;
  encoder.DecodeStringToStream(text, decoded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.Memory()), static_cast<size_t>(decoded.Size())),
            "NTLMSSP");
  TStringStream nothing;
  EXPECT_EQ(encoder.EncodeStreamToString(nothing), "");
}

TEST(Encoder, OwnedByAComponent) {
  TComponent owner(nullptr);
  auto* encoder = new TvxEncoder(&owner); // the owner frees it
  EXPECT_EQ(encoder->Owner(), &owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
}

TEST(Encoder, SettingsStreamAndReadBack) {
  TvxEncoder stored;
  stored.SetEncodeMethod(cmUUEncode);
  stored.SetCharsPerLine(60);
  stored.SetSuppressCrlf(true);
  stored.SetBatchSize(100);
  stored.SetAllowESC(true);
  stored.SetCharSet("utf-8");
  stored.SetErrorProcessing(epContinue);
  TvxEncoder loaded;
  LoadProperties(loaded, SaveProperties(stored));
  EXPECT_EQ(loaded.EncodeMethod(), cmUUEncode);
  EXPECT_EQ(loaded.CharsPerLine(), 60);
  EXPECT_TRUE(loaded.SuppressCrlf());
  EXPECT_EQ(loaded.BatchSize(), 100);
  EXPECT_TRUE(loaded.AllowESC());
  EXPECT_EQ(loaded.CharSet(), "utf-8");
  EXPECT_EQ(loaded.ErrorProcessing(), epContinue);
}

TEST(Encoder, ShortReadsAndBlockBoundariesChangeNothing) {
  // Several 64 KiB blocks, CR LF pairs and "begin" split between reads: every method gives the
  // same text from a trickling source as from a whole one, and decodes back.
  std::string data = RandomBytes(300000, 5);
  for (size_t i = 65535; i < data.size(); i += 65536)
    data.replace(i - 1, 2, "\r\n");
  data.back() = 'z';
  for (const TvxEncodeMethod method : {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode}) {
    TvxEncoder encoder;
    encoder.SetEncodeMethod(method);
    const std::string encoded = RunEncoder(encoder, data, true);
    for (const int32_t step : {1, 7, 4096}) {
      TTrickleStream source(data, step);
      TStringStream dest;
      encoder.EncodeStream(source, dest);
      EXPECT_EQ(dest.DataString(), encoded) << method << " step " << step;
      TTrickleStream encodedSource(encoded, step);
      TStringStream decoded;
      encoder.DecodeStream(encodedSource, decoded);
      EXPECT_TRUE(decoded.DataString() == data) << method << " step " << step;
    }
  }
  TvxEncoder uue;
  uue.SetEncodeMethod(cmUUEncode);
  TTrickleStream split("begin 644 x\r\n#0V%T\r\n`\r\n", 2);
  TStringStream cat;
  uue.DecodeStream(split, cat);
  EXPECT_EQ(cat.DataString(), "Cat");
}
