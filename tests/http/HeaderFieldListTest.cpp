#include "http/vxHeaderFieldList.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

TEST(HeaderFieldList, ParseIndexesFieldsUpToTheEmptyLine) {
  TStringList lines =
      ListOf({"Content-Type: text/plain", "no colon here", "X-A: 1", "", "body: not a field"});
  TvxHeaderFieldList fields;
  EXPECT_EQ(fields.Parse(0, &lines), 3);
  EXPECT_EQ(fields.FieldCount(), 2);
  EXPECT_EQ(fields.GetFieldValue("content-type"), "text/plain");
  EXPECT_EQ(fields.GetFieldName(0), "Content-Type");
  EXPECT_EQ(fields.GetFieldIndex("BODY"), -1);
  EXPECT_EQ(fields.GetFieldValue("missing"), "");
  EXPECT_EQ(fields.GetFieldName(7), "");

  // From a later start line; the name keeps blanks written before the colon.
  TStringList status = ListOf({"HTTP/1.1 200 OK", "Name : v"});
  EXPECT_EQ(fields.Parse(1, &status), 2);
  EXPECT_EQ(fields.GetFieldIndex("name"), -1);
  EXPECT_EQ(fields.GetFieldIndex("Name "), 0);
  EXPECT_EQ(fields.Parse(5, &status), 2);
  EXPECT_EQ(fields.Parse(0, nullptr), 0);
}

TEST(HeaderFieldList, ValuesUnfoldContinuationLines) {
  TStringList lines = ListOf({"Subject:  two spaces", "X: part1", "\tpart2", " part3",
                              "Y:", "WWW-Authenticate: Basic", "www-authenticate: Digest realm=\"r\""});
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  EXPECT_EQ(fields.GetFieldValue("subject"), "two spaces");
  EXPECT_EQ(fields.GetRawFieldValue(0), " two spaces");
  EXPECT_EQ(fields.GetFieldValue("x"), "part1part2 part3");
  EXPECT_EQ(fields.GetFieldValue("y"), "");
  EXPECT_EQ(fields.GetFieldValue("WWW-Authenticate"), "Basic");
  EXPECT_EQ(fields.FieldCount(), 5);
  EXPECT_EQ(fields.FieldLine(3), 5);
  EXPECT_EQ(fields.FieldLine(4), 6);
}

TEST(HeaderFieldList, ItemValues) {
  const TvxHeaderFieldList fields;
  const struct {
    const char* Text;
    const char* Item;
    const char* Value;
  } cases[] = {
      {"multipart/form-data; boundary=\"ab;c\"", "boundary", "ab;c"},
      {"multipart/form-data; boundary=\"ab;c\"", "", "multipart/form-data"},
      {"a=1, b = 2", "b", "2"},
      {"cnonce=\"x\", nonce=\"y\"", "nonce", "x"}, // found inside "cnonce"
      {"realm=\"x", "realm", "\"x"},               // the quote never closes
      {"Realm=\"Mixed Case\"", "REALM", "Mixed Case"},
      {"a=1; a=2", "a", "1"},
      {"qop=\"auth,auth-int\", x=1", "qop", "auth,auth-int"},
      {"k='v;w'", "k", "v;w"},
      {"k=\"", "k", ""},
      {"bb", "b", ""},
      {"aab=1", "ab", ""}, // the character breaking a match is not tried again
      {"b x=1, b=2", "b", "2"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fields.GetItemValue(c.Text, c.Item), c.Value) << c.Text << " / " << c.Item;

  std::string value;
  int position = 0;
  int length = 0;
  EXPECT_TRUE(fields.FindItem("text/html; charset = utf-8; q", "charset", value, position, length));
  EXPECT_EQ(value, " utf-8");
  EXPECT_EQ(position, 12);
  EXPECT_EQ(length, 15);
  EXPECT_FALSE(fields.FindItem("text/html", "charset", value, position, length));
  EXPECT_EQ(position, 0);
}

TEST(HeaderFieldList, RemoveItemAndItsValue) {
  const TvxHeaderFieldList fields;
  EXPECT_EQ(fields.RemoveItem("a=1; b=2", "b"), "a=1");
  EXPECT_EQ(fields.RemoveItem("a=1; b=2", "a"), " b=2");
  EXPECT_EQ(fields.RemoveItem("a=1; b=2; c=3", "b"), "a=1; c=3");
  EXPECT_EQ(fields.RemoveItem("a=1; b=2  ", "b"), "a=1"); // the value runs to the end
  EXPECT_EQ(fields.RemoveItem("a=1", "z"), "a=1");
  EXPECT_EQ(fields.RemoveItemValue("a=1; b=22; c=3", "b"), "a=1; b=; c=3");
  EXPECT_EQ(fields.RemoveItemValue("a=1", "z"), "a=1");
}

TEST(HeaderFieldList, AddFieldsGoBeforeTheEmptyLine) {
  TStringList lines = ListOf({"Host: h", "", "body"});
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  fields.AddField("Date", "");
  fields.AddEmptyField("authfield");
  fields.AddField("X-New", "v");
  fields.AddFields(ListOf({"A: 1", "", "B: 2"}));
  EXPECT_EQ(Entries(lines), (Lines{"Host: h", "authfield:", "X-New: v", "A: 1", "B: 2", "", "body"}));
  EXPECT_EQ(fields.HeaderEnd(), 5);
  EXPECT_EQ(fields.GetFieldValue("b"), "2");
  EXPECT_EQ(TvxHeaderFieldList::BuildItem("name=", "v"), "name=v");
  EXPECT_EQ(TvxHeaderFieldList::BuildItem("", "v"), "v");
}

TEST(HeaderFieldList, FieldItemsWithCommaDelimiter) {
  TStringList lines;
  TvxHeaderFieldList fields;
  fields.SetItemDelimiter(',');
  fields.Parse(0, &lines);
  fields.AddEmptyField("a");
  fields.AddQuotedFieldItem("a", "u", "x");
  fields.AddFieldItem("a", "nc", "01");
  EXPECT_EQ(lines[0], "a: u=\"x\", nc=01");
  fields.AddQuotedFieldItem("a", "o", "");
  EXPECT_EQ(lines[0], "a: u=\"x\", nc=01, o=\"\"");
  fields.AddFieldItem("a", "blank", "   ");
  fields.AddFieldItem("missing", "k", "v");
  EXPECT_EQ(Entries(lines), (Lines{"a: u=\"x\", nc=01, o=\"\""}));
  EXPECT_EQ(fields.GetItemValue(fields.GetFieldValue("a"), "o"), "");
}

TEST(HeaderFieldList, ItemsGoOntoTheFieldsLastContinuationLine) {
  TStringList lines = ListOf({"A: x", "\ty", "B: z", ""});
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  fields.AddFieldItem("a", "k", "v");
  EXPECT_EQ(Entries(lines), (Lines{"A: x", "\ty; k=v", "B: z", ""}));
}

TEST(HeaderFieldList, DeleteAndInsertLinesKeepHeaderEnd) {
  TStringList lines = ListOf({"A: 1", " cont", "B: 2", "", "body"});
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  fields.DeleteField(0);
  EXPECT_EQ(Entries(lines), (Lines{"B: 2", "", "body"}));
  EXPECT_EQ(fields.HeaderEnd(), 1);
  fields.DeleteField(9);
  // Without a re-parse the index is stale, but additions still land in the header.
  fields.AddField("C", "3");
  EXPECT_EQ(Entries(lines), (Lines{"B: 2", "C: 3", "", "body"}));

  fields.InsertLines(0, ListOf({"Z: 0", "Y: 9"}));
  EXPECT_EQ(fields.HeaderEnd(), 4);
  fields.InsertLines(100, ListOf({"tail"}));
  EXPECT_EQ(fields.HeaderEnd(), 4);
  EXPECT_EQ(lines[lines.Count() - 1], "tail");
}

TEST(HeaderFieldList, FoldingWhenALineWidthIsSet) {
  TStringList lines;
  TvxHeaderFieldList fields;
  fields.Parse(0, &lines);
  fields.SetCharsPerLine(10);
  fields.AddField("Long", "abcdefghijklmnop");
  // 22 characters and the line end make 3 pieces of 7, the last taking the rest.
  EXPECT_EQ(Entries(lines), (Lines{"Long: a", "\tbcdefgh", "\tijklmnop"}));
  EXPECT_EQ(fields.GetFieldValue("long"), "abcdefghijklmnop");

  fields.AddFieldItem("long", "item", "valuevalue");
  EXPECT_EQ(lines[2], "\tijklmnop;");
  EXPECT_EQ(lines[3], "\titem=val");
  EXPECT_EQ(lines[4], "\t uevalue");
  EXPECT_EQ(fields.HeaderEnd(), 5);
}

namespace {

// The index a fresh parse of the same lines gives.
void ExpectIndexAsParsed(const TvxHeaderFieldList& fields, const std::string& step) {
  TvxHeaderFieldList parsed;
  EXPECT_EQ(parsed.Parse(fields.HeaderStart(), fields.Source()), fields.HeaderEnd()) << step;
  ASSERT_EQ(parsed.FieldCount(), fields.FieldCount()) << step;
  for (int i = 0; i < fields.FieldCount(); ++i) {
    EXPECT_EQ(fields.FieldLine(i), parsed.FieldLine(i)) << step << " field " << i;
    EXPECT_EQ(fields.FieldNameLower(i), parsed.FieldNameLower(i)) << step << " field " << i;
  }
}

} // namespace

TEST(HeaderFieldList, AddedFieldsIndexAsAParseWould) {
  // Fields added at the end, folded, into the middle, as continuation lines and after edits
  // that leave the index as it was: the index always equals a fresh parse.
  TStringList lines = ListOf({"HTTP/1.1 200 OK", "A: 1", "\tmore", "B: 2", "", "body: x"});
  TvxHeaderFieldList fields;
  fields.Parse(1, &lines);
  fields.AddField("C", "3");
  ExpectIndexAsParsed(fields, "at the end");
  fields.SetCharsPerLine(12);
  fields.AddField("Folded", "a value, that is, long; enough");
  ExpectIndexAsParsed(fields, "folded");
  fields.SetCharsPerLine(0);
  fields.InsertField(2, "Middle: m", false);
  ExpectIndexAsParsed(fields, "in the middle");
  fields.InsertField(3, "\tcontinued", false);
  ExpectIndexAsParsed(fields, "a continuation line");
  fields.InsertField(0, "Before-Start: s", false);
  ExpectIndexAsParsed(fields, "before the header start");
  fields.InsertItem(fields.GetFieldIndex("a"), "k", "v");
  fields.AddField("After-Item", "x");
  ExpectIndexAsParsed(fields, "after an item");
  fields.DeleteField(fields.GetFieldIndex("b"));
  fields.AddField("After-Delete", "x");
  ExpectIndexAsParsed(fields, "after a delete");
  lines.Insert(2, "Outside: edit");
  fields.AddField("After-Outside-Edit", "x");
  ExpectIndexAsParsed(fields, "after an edit of the lines themselves");
  EXPECT_EQ(fields.GetFieldValue("after-outside-edit"), "x");
  EXPECT_EQ(lines.Strings(fields.HeaderEnd()), "");
}
