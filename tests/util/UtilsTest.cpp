/*
 * Pins down the results of the utility functions, mostly by running tables of inputs and expected
 * values and printing the input when a row fails. Dates are floating-point day counts, so they are
 * compared within a tolerance, while texts and counts must match exactly. Tests whose result
 * depends on the time zone or the ANSI code page hold a guard object for as long as they need that
 * setting. Memory handling is observed through a subclass that counts allocations and then passes
 * them on to the real ones.
 */
#include "util/vxUtils.h"

#include "base/vxCodePage.h"
#include "base/vxStream.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

// A TvxDateTime counts days, so a second is 1/86400 of one.
constexpr double OneSecond = 1.0 / 86400;

// Under UTC0 local time equals GMT, so a row expects the written clock minus its offset: 08:49:37
// +0200 is 06:49:37, and -0130 gives 10:19:37. Two-digit years up to 10 fall in the 2000s and 11
// already means 1911. The weekday is not checked against the date: 6 November 2010 was a Saturday.
// A text that ends before the year gives 0 instead of raising.
TEST(UtilsHttpDate, ParsesTheDateForms) {
  const TTzGuard tz("UTC0");
  const TvxDateTime sunday = At(1994, 11, 6, 8, 49, 37);
  const struct {
    const char* Text;
    TvxDateTime Expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"  Sun,   06   Nov   1994   08:49:37   GMT  ", sunday},
      {"Sun, 06 Nov 1994 08:49:37 +0200", sunday - 2.0 / 24},
      {"Sun, 06 Nov 1994 08:49:37 -0130", sunday + 1.5 / 24},
      {"Sun, 06 Nov 1994 08:49:37 +2500", sunday}, // impossible offset counts as none
      {"Sun, 06 Nov 1994 08:49:37 EST", sunday},   // zone names count as none
      {"Sun, 06 Nov 1994 08:49:37", sunday},       // no zone at all
      {"06 Nov 94 08:49:37 GMT", sunday},
      {"Sun, 06 nov 2005 08:49:37 GMT", At(2005, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 05 08:49:37 GMT", At(2005, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 10 08:49:37 GMT", At(2010, 11, 6, 8, 49, 37)},
      {"Sun, 06 Nov 11 08:49:37 GMT", At(1911, 11, 6, 8, 49, 37)},
      {"Mon, 29 Feb 2016 23:59:59 GMT", At(2016, 2, 29, 23, 59, 59)},
      {"", 0},
      {"Sun, 06", 0},
      {"Sun, 06 Nov", 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(ParseHttpDate(c.Text), c.Expected, 1e-9) << c.Text;
}

TEST(UtilsHttpDate, AnUnknownMonthIsTheCurrentOneAndIsNotConsumed) {
  const TTzGuard tz("UTC0");
  int year, month, day;
  // The expected month comes from the clock, and day 6 exists in every month, so the check does
  // not depend on when it runs.
  DecodeDate(Now(), year, month, day);
  int y, m, d;
  DecodeDate(ParseHttpDate("Sun, 06 1994 08:49:37 GMT"), y, m, d);
  // Packs the date into one number, for example 19941106 in November, so one comparison covers
  // year, month and day.
  EXPECT_EQ(y * 10000 + m * 100 + d, 1994 * 10000 + month * 100 + 6);
  // The word that is no month is then read as the year.
  EXPECT_THROW(ParseHttpDate("Sun, 01 Smarch 1994 08:00:00 GMT"), EConvertError);
}

// A text that has its fields but holds a bad one raises, unlike a text that is too short, which
// gives 0. 1900 is no leap year because it divides by 100 but not by 400.
TEST(UtilsHttpDate, RaisesForWhatIsNoNumberOrNoDate) {
  const TTzGuard tz("UTC0");
  const char* cases[] = {
      "Sunday, 06-Nov-94 08:49:37 GMT", // the day "06-Nov-94" is not a number
      "Sun Nov  6 08:49:37 1994",       // the day "Sun" is not a number
      "Sun, 31 Apr 1994 08:49:37 GMT",  // April has 30 days
      "Sun, 29 Feb 1900 08:49:37 GMT",  "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 06 Nov 19x4 08:49:37 GMT",
  };
  for (const char* text : cases)
    EXPECT_THROW(ParseHttpDate(text), EConvertError) << text;
}

TEST(UtilsHttpDate, LocalTimeUsesTheOffsetInForceAtTheDate) {
  // A zone with daylight saving from the system's zone data (tzdata), whatever today's season.
  const TTzGuard tz("Europe/Berlin");
  // Without zone data the offset would not be 60 minutes and each row below would fail
  // misleadingly, so the test ends here.
  ASSERT_EQ(UtcOffsetMinutes(At(2022, 1, 15)), 60) << "no zone data for Europe/Berlin";
  // Winter adds one hour and summer two. In October two successive GMT seconds give 02:59:59 and
  // then 02:00:00, because that local hour occurs twice; the offset therefore has to be chosen
  // from the GMT moment, not from the local clock.
  const struct {
    const char* Text;
    TvxDateTime Expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 9, 49, 37)},
      {"Wed, 06 Jul 1994 08:49:37 GMT", At(1994, 7, 6, 10, 49, 37)},
      {"Wed, 06 Jul 1994 08:49:37 +0200", At(1994, 7, 6, 8, 49, 37)},
      // The change to summer time: the last second before it and the first after it.
      {"Sun, 27 Mar 2022 00:59:59 GMT", At(2022, 3, 27, 1, 59, 59)},
      {"Sun, 27 Mar 2022 01:00:00 GMT", At(2022, 3, 27, 3, 0, 0)},
      {"Sun, 30 Oct 2022 00:59:59 GMT", At(2022, 10, 30, 2, 59, 59)},
      {"Sun, 30 Oct 2022 01:00:00 GMT", At(2022, 10, 30, 2, 0, 0)},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(ParseHttpDate(c.Text), c.Expected, 1e-9) << c.Text;
}

// Fields count by position as hour, minute and second; a missing or non-numeric one is 0, so
// "x:05:y" is five past midnight. 12 AM becomes hour 0, 12 PM stays 12, and 01 PM becomes 13.
TEST(UtilsHttpDate, TimeReader) {
  const struct {
    const char* Text;
    TvxDateTime Expected;
  } cases[] = {{"08:49:37", EncodeTime(8, 49, 37, 0)},     {"12:30:00AM", EncodeTime(0, 30, 0, 0)},
               {"01:15PM", EncodeTime(13, 15, 0, 0)},      {"12:00 pm", EncodeTime(12, 0, 0, 0)},
               {"11:59:59 am", EncodeTime(11, 59, 59, 0)}, {"7", EncodeTime(7, 0, 0, 0)},
               {"x:05:y", EncodeTime(0, 5, 0, 0)},         {"", 0}};
  for (const auto& c : cases)
    EXPECT_NEAR(ParseHttpTime(c.Text), c.Expected, 1e-12) << c.Text;
  // Numbers that were read are still range-checked: hour 24 and minute 60 raise instead of rolling
  // over.
  EXPECT_THROW(ParseHttpTime("24:00:00"), EConvertError);
  EXPECT_THROW(ParseHttpTime("10:60"), EConvertError);
}

TEST(UtilsFileTime, ConvertsToLocalTime) {
  const TTzGuard tz(CentralEurope);
  EXPECT_NEAR(FileTimeToLocalDateTime(UnixToFileTime(0)), At(1970, 1, 1, 1), OneSecond / 1000);
  EXPECT_NEAR(FileTimeToLocalDateTime(DateTimeToFileTime(At(2021, 7, 1, 12))), At(2021, 7, 1, 14), 1e-9);
  // A negative file time gives 0, which ReadFtpListing takes as no date, since it stores only
  // dates above 0.
  EXPECT_EQ(FileTimeToLocalDateTime(-1), 0);
}

// Each separator makes one more entry, even an empty one, so "." gives two; only the empty text
// gives none. A line break separates too, beside the given character.
TEST(UtilsWords, SplitText) {
  const struct {
    const char* Text;
    Lines Expected;
  } cases[] = {{"a..b", {"a", "", "b"}},
               {"a.", {"a", ""}},
               {".a", {"", "a"}},
               {"", {}},
               {".", {"", ""}},
               {"abc", {"abc"}},
               {"\x01\x02"
                "a\x03.\x04"
                "b\x1F",
                {"a", "b"}},                  // control characters are blanks
               {" a\t. b ", {" a\t", " b "}}, // tab and space are not
               {"a\nb.c", {"a", "b", "c"}}};
  TStringList list;
  // A leftover entry shows that the split replaces the list's content instead of adding to it.
  list.Add("old");
  for (const auto& c : cases) {
    SplitText(c.Text, list, '.');
    EXPECT_EQ(Entries(list), c.Expected) << c.Text;
  }
  int changes = 0;
  // Four entries must reach the handler as a single change, not one per added line.
  list.OnChange = [&](TStringList*) { ++changes; };
  SplitText("a.b.c.d", list, '.');
  EXPECT_EQ(changes, 1);
}

TEST(UtilsWords, SplitTextNeverSplitsADoubleByteCharacter) {
  TStringList list;
  {
    // Only the split needs the code page. Splitting byte by byte would cut the character in two
    // and give three entries: its lead byte, an empty one and "x".
    const TAnsiCodePageGuard cp("SHIFT_JIS");
    SplitText("\x95\x5C\\x", list, '\\'); // the first character's trail byte is a backslash
  }
  EXPECT_EQ(Entries(list), (Lines{"\x95\x5C", "x"}));
}

// Words and positions count from 1, and a run of delimiters counts as one: in "  a  bc " word 2
// starts at character 6. Word 0 or one past the last gives position 0 and an empty text. With no
// delimiters the whole text is word 1.
TEST(UtilsWords, FindWordStartAndGetWord) {
  const struct {
    int N;
    const char* Text;
    const char* Delimiters;
    int Start;
    const char* Word;
  } cases[] = {{1, "  a  bc ", " ", 3, "a"}, {2, "  a  bc ", " ", 6, "bc"}, {3, "  a  bc ", " ", 0, ""},
               {0, "a b", " ", 0, ""},       {1, "", " ", 0, ""},           {2, "08:49:37", ":", 4, "49"},
               {3, "a,b;;c", ",;", 6, "c"},  {1, "abc", "", 1, "abc"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FindWordStart(c.N, c.Text, c.Delimiters), c.Start) << c.N << " " << c.Text;
    EXPECT_EQ(GetWord(c.N, c.Text, c.Delimiters), c.Word) << c.N << " " << c.Text;
  }
  // A delimiter above 0x7F must match even where char is signed. The literal is split because "b"
  // is a hex digit and would otherwise join the escape.
  EXPECT_EQ(GetWord(2,
                    "a\xFF"
                    "b",
                    MakeCharSet("\xFF")),
            "b");
}

TEST(UtilsText, QuoteHexAndSearch) {
  EXPECT_EQ(QuoteText("abc"), "\"abc\"");
  EXPECT_EQ(QuoteText(""), "\"\"");
  // A quote at either end leaves the text as it is; a quote inside is neither escaped nor a reason
  // to skip quoting.
  EXPECT_EQ(QuoteText("\"abc"), "\"abc");
  EXPECT_EQ(QuoteText("abc\""), "abc\"");
  EXPECT_EQ(QuoteText("\""), "\"");
  EXPECT_EQ(QuoteText("a\"b"), "\"a\"b\"");

  const TvxByteArray bytes{0, 171, 255};
  EXPECT_EQ(BytesToHex(bytes), "00ABFF");
  EXPECT_EQ(BytesToHex(bytes, ":"), "00:AB:FF");
  EXPECT_EQ(BytesToHex(TvxByteArray{}, ":"), "");
  EXPECT_EQ(BytesToHex(TvxByteArray{0x0F}, ":"), "0F");

  TStringList headers;
  headers.SetText("Content-Type: text/html\nContent-Length: 10\ncontent-length");
  // With true the whole entry must match, so index 1 with its ": 10" is passed over; with false a
  // match anywhere in the entry is enough. Both ignore case and return the first hit, or -1.
  EXPECT_EQ(FindInStrings(headers, "CONTENT-LENGTH", true), 2);
  EXPECT_EQ(FindInStrings(headers, "content-length", false), 1);
  EXPECT_EQ(FindInStrings(headers, "TEXT/", false), 0);
  EXPECT_EQ(FindInStrings(headers, "Content", true), -1);
  EXPECT_EQ(FindInStrings(headers, "Location", false), -1);
}

TEST(UtilsText, StreamToTextReadsFromTheStartAndKeepsThePosition) {
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  TStringStream stream(std::string("a\tb\x01\r\n\x1F"
                                   "c\0d",
                                   10));
  stream.SetPosition(4);
  // Limit 0 means no limit, yet the text stops at the zero byte, so "d" is missing. Tab and line
  // breaks stay; other control characters become the substitute.
  EXPECT_EQ(StreamToText(stream, 0, '?'), "a\tb?\r\n?c");
  EXPECT_EQ(stream.Position(), 4);
  EXPECT_EQ(StreamToText(stream, 3, '.'), "a\tb");
  EXPECT_EQ(StreamToText(stream, 1000, '.'), "a\tb.\r\n.c");
  TStringStream empty;
  EXPECT_EQ(StreamToText(empty, 0, '?'), "");
}

TEST(UtilsErrors, SystemErrorTextIsTrimmedOrEmpty) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  // A code the system has no text for gives an empty string, not a generic message.
  EXPECT_EQ(SystemErrorText(12002), "");
  EXPECT_EQ(SystemErrorText(0xFFFFFFFFu), "");
  SetLastError(12029);
  EXPECT_EQ(GetLastError(), 12029u);
}

namespace {

// Counts what goes through the two allocation operations.
class CountingData : public TvxBinaryData {
public:
  // A virtual call made inside the base constructor would not reach the override below, so the
  // base is told not to allocate and this body does it, which lets the first block be counted.
  explicit CountingData(int32_t size) : TvxBinaryData(TNoAllocate{}) { Reallocate(size); }
  // Released here because the override is already out of reach once the base destructor runs.
  ~CountingData() override { Release(); }
  int Allocations = 0, Deallocations = 0;

protected:
  void* AllocateMem(int32_t size) override {
    ++Allocations;
    return TvxBinaryData::AllocateMem(size);
  }
  void DeallocateMem(void* data) override {
    ++Deallocations;
    TvxBinaryData::DeallocateMem(data);
  }
};

} // namespace

TEST(UtilsClasses, BinaryDataAllocatesThroughItsOperations) {
  CountingData data(16);
  EXPECT_EQ(data.Allocations, 1);
  ASSERT_NE(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 16);
  // Size 0 frees the block without asking for a new one, and a negative size counts as 0, so the
  // allocation count stays at 1.
  data.Reallocate(0);
  EXPECT_EQ(data.Deallocations, 1);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.DataSize(), 0);
  data.Reallocate(-5);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.Allocations, 1);
  data.Release();
  EXPECT_EQ(data.DataSize(), 0);

  TvxBinaryData plain(3);
  EXPECT_NE(plain.Data(), nullptr);
}

TEST(UtilsClasses, ErrorListKeepsCodesBesideTexts) {
  TvxErrorList errors;
  errors.AddError("Request timeout", 258);
  // A negative code is kept as given, so -1 is an ordinary value here and no sign of a missing
  // code.
  errors.AddError("Operation is in progress", -1);
  ASSERT_EQ(errors.Count(), 2);
  EXPECT_EQ(errors.Text(1), "Operation is in progress");
  EXPECT_EQ(errors.Code(0), 258);
  EXPECT_EQ(errors.Code(1), -1);
  errors.Clear();
  EXPECT_EQ(errors.Count(), 0);
}
