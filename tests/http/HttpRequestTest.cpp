// The request body component: content type from the items, exact bodies, header lines and
// their boundary, sizes that match the bytes, clearing, and filling items from received bodies.

#include "http/vxHttpRequest.h"

#include "http/vxHeaderFieldList.h"

#include "http/HttpRequestTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Asks the request for a body stream on each call and drains it five bytes at a time. The 13 bytes
// "a=x+y&b=1%262" are thus asked for in small pieces that do not line up with the two fields,
// which exercises the joins between items.
std::string Body(TvxHttpRequest& request) {
  const auto stream = request.GetRequestStream();
  return ReadAllOf(*stream, 5);
}

// Gives each test a real five-byte file, so that submit-file items can be measured and streamed.
// Tests that use a path such as "/x" do without it, because they ask for neither a size nor a
// stream.
class HttpRequestWithFile : public testing::Test {
protected:
  void SetUp() override {
    Path_ = ProcessTempPath("y.txt");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test body opens it.
    std::ofstream(Path_, std::ios::binary) << "HELLO";
  }
  void TearDown() override { std::remove(Path_.c_str()); }
  std::string Path_;
};

} // namespace

TEST(HttpRequest, ContentTypeFollowsTheItems) {
  TvxHttpRequest request;
  EXPECT_EQ(request.GetContentType(), "");
  EXPECT_EQ(Entries(request.HeaderSource()), std::vector<std::string>{"Accept: */*"});

  // A type set by hand holds until the item list changes: adding the form field replaces
  // "text/plain" with the type that fits the items.
  request.Header().SetContentType("text/plain");
  request.AddFormField("a", "1");
  EXPECT_EQ(request.Header().ContentType(), "application/x-www-form-urlencoded");
  // One file among the fields turns the whole request to multipart, since a url-encoded body has
  // no place for file content.
  request.AddSubmitFile("f", "/x");
  EXPECT_EQ(request.Header().ContentType(), "multipart/form-data");
  request.Items().Clear();
  EXPECT_EQ(request.Header().ContentType(), "");
  request.AddFormField("a", "1");
  // A form field together with a plain text fits neither form type, so the type becomes empty
  // instead of staying url-encoded.
  request.AddText("t");
  EXPECT_EQ(request.Header().ContentType(), "");
  // A copied list brings its kinds along.
  TvxHttpRequest source;
  source.AddFormField("b", "2");
  source.AddSubmitFile("f", "/x");
  request.Items().Assign(&source.Items());
  EXPECT_EQ(request.Header().ContentType(), "multipart/form-data");
  source.Items().Clear();
  source.AddFormField("c", "3");
  // Assign replaces the list instead of appending. Had the file from the previous copy remained,
  // the type would still be multipart.
  request.Items().Assign(&source.Items());
  EXPECT_EQ(request.Header().ContentType(), "application/x-www-form-urlencoded");
}

TEST(HttpRequest, SizesMeasuredBeforeAChangeAreMeasuredAgain) {
  TvxHttpRequest request;
  request.AddFormField("a", "x y");
  EXPECT_EQ(request.GetRequestSize(), 5); // "a=x+y"
  request.Header().SetContentType("multipart/form-data");
  // The cached 5 belongs to the url-encoded form. Changing the type must discard it, because the
  // same field now needs delimiter lines and a part header as well.
  const int64_t multipart = request.GetRequestSize();
  EXPECT_EQ(static_cast<int64_t>(Body(request).size()), multipart);
  request.Header().SetContentType("application/x-www-form-urlencoded");
  EXPECT_EQ(request.GetRequestSize(), 5);
}

TEST(HttpRequest, UrlEncodedBody) {
  TvxHttpRequest request;
  request.AddFormField("a", "x y");
  request.AddFormField("b", "1&2");
  // The space turns into "+" and the "&" inside the value into "%26", so it cannot be taken for
  // the separator between fields. The length is 5 for "a=x+y", 1 for "&" and 7 for "b=1%262",
  // together 13.
  EXPECT_EQ(Body(request), "a=x+y&b=1%262");
  EXPECT_EQ(request.GetRequestSize(), 13);
  EXPECT_EQ(Entries(request.HeaderSource()),
            (std::vector<std::string>{"Accept: */*", "Content-Length: 13",
                                      "Content-Type: application/x-www-form-urlencoded"}));

  // No items, content type set by hand: nothing to send and no length line.
  TvxHttpRequest empty;
  empty.Header().SetContentType("application/x-www-form-urlencoded");
  EXPECT_EQ(empty.GetRequestSize(), 0);
  EXPECT_EQ(Body(empty), "");
  EXPECT_EQ(Entries(empty.HeaderSource()).size(), 2u);
}

TEST_F(HttpRequestWithFile, MultipartBodyAndItsHeaderLinesAgree) {
  TvxHttpRequest request;
  request.AddFormField("a", "1");
  request.AddSubmitFile("f", Path_);

  // The header lines are asked for before the body on purpose: building them creates the boundary,
  // and the body built later has to use the same one.
  const std::vector<std::string> lines = Entries(request.HeaderSource());
  ASSERT_EQ(lines.size(), 3u);
  const std::string boundary = request.Header().Boundary();
  EXPECT_EQ(boundary.size(), 39u);
  EXPECT_EQ(boundary.substr(0, 27), std::string(27, '-'));
  EXPECT_EQ(lines[0], "Accept: */*");
  EXPECT_EQ(lines[2], "Content-Type: multipart/form-data; boundary=" + boundary);

  // Each part opens with "--" and the boundary, has a blank line between its headers and its
  // content, and ends in a line break. The last delimiter carries two more dashes. For the file,
  // just the last path component is announced.
  const std::string expected = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                               "--" +
                               boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"f\"; filename=\"y.txt\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\nHELLO\r\n"
                               "--" +
                               boundary + "--\r\n";
  EXPECT_EQ(lines[1], "Content-Length: " + std::to_string(expected.size()));
  EXPECT_EQ(&request.HeaderSource(), &request.HeaderSource());
  // Reading the lines a second time must not produce another boundary, or lines already handed out
  // would no longer match the body.
  EXPECT_EQ(Entries(request.HeaderSource()), lines);
  EXPECT_EQ(Body(request), expected); // the boundary of the header lines
  EXPECT_EQ(request.Header().Boundary(), boundary);

  // An ordinary change drops the boundary and the lines; the next lines carry a fresh one.
  request.Header().SetReferer("http://example/");
  EXPECT_EQ(request.Header().Boundary(), "");
  const std::vector<std::string> again = Entries(request.HeaderSource());
  // The referer adds a fourth line to the three from before, and the content type with its
  // boundary still comes last.
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(again.back(), "Content-Type: multipart/form-data; boundary=" + request.Header().Boundary());
}

// The size is computed without reading back a finished body, so each case compares it with a count
// of the bytes really delivered. A difference would make the Content-Length line wrong.
TEST_F(HttpRequestWithFile, RequestSizeIsTheNumberOfBytesTheBodyYields) {
  struct TCase {
    const char* Label;
    // Runs against a new request for each case. The lambdas that use Path_ reach it through the
    // fixture, which outlives the loop.
    std::function<void(TvxHttpRequest&)> Fill;
  };
  const TCase cases[] = {
      {"empty multipart", [](TvxHttpRequest& r) { r.Header().SetContentType("multipart/form-data"); }},
      {"one file", [&](TvxHttpRequest& r) { r.AddSubmitFile("f", Path_); }},
      {"fields, text and a file",
       [&](TvxHttpRequest& r) {
         r.AddFormField("a", "");
         r.AddText("plain");
         r.AddSubmitFile("f", Path_);
         // No OnLoadData handler is set, so this item has no data of its own; size and body must
         // still agree on whatever surrounds an empty part.
         r.AddBinaryData();
       }},
      {"texts without content type",
       [](TvxHttpRequest& r) {
         // Two texts give the request no content type, which covers a body that is neither
         // url-encoded nor multipart.
         r.AddText("one");
         r.AddText("two");
       }},
      {"url-encoded, utf-8", [](TvxHttpRequest& r) {
         r.Header().SetCharSet("utf-8");
         // Bytes above 0x7F can change length twice, once in the conversion to utf-8 and once as
         // percent escapes, so the size has to be counted on the encoded form.
         r.AddFormField("k\xC3", "v \x80");
         r.AddFormField("", "");
       }}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TvxHttpRequest request;
    c.Fill(request);
    // Measured before any boundary exists, and again with the one the body got.
    const int64_t size = request.GetRequestSize();
    EXPECT_EQ(static_cast<int64_t>(Body(request).size()), size);
    EXPECT_EQ(request.GetRequestSize(), size);
  }
}

TEST(HttpRequest, BoundarySetByHandIsKeptUntilTheNextChange) {
  TvxHttpRequest request;
  request.AddSubmitFile("f", "/x");
  request.Header().SetBoundary("given");
  EXPECT_EQ(request.Header().Boundary(), "given");
  // Adding an item counts as a change like any header setter, so the boundary given by hand is
  // dropped with it.
  request.AddFormField("a", "1");
  EXPECT_EQ(request.Header().Boundary(), "");

  // Setting the whole header keeps the boundary it carries.
  TvxHttpRequestHeader header;
  header.SetContentType("multipart/form-data");
  header.SetBoundary("copied");
  request.SetHeader(header);
  EXPECT_EQ(request.Header().Boundary(), "copied");
}

// Items and header both report through the request's OnChanged. Between BeginUpdate and EndUpdate
// the reports are held back and then merged into one.
TEST(HttpRequest, ChangesAreReportedOnceAndNotWhileUpdating) {
  TvxHttpRequest request;
  int changes = 0;
  request.OnChanged = [&](TvxHttpRequest*) { ++changes; };
  request.AddFormField("a", "1");
  EXPECT_EQ(changes, 1);
  request.BeginUpdate();
  request.AddText("x");
  request.Header().SetReferer("r");
  EXPECT_EQ(changes, 1);
  // The added text and the new referer are two changes, yet the counter goes from 1 to 2, not to
  // 3.
  request.EndUpdate();
  EXPECT_EQ(changes, 2);
  request.EndUpdate(); // unbalanced: nothing
  // The count stops at zero. If it went to -1, the next BeginUpdate would bring it just to 0,
  // which reads as not updating.
  EXPECT_EQ(request.UpdateCount(), 0);
}

TEST(HttpRequest, FailingItemStreamPassesOnAndLeavesNoSelfUpdate) {
  TvxHttpRequest request;
  request.AddSubmitFile("f", testing::TempDir() + "missing-file");
  // The lines include the content length, which needs the size of the file and therefore opens it;
  // the missing file already surfaces here, before any body is requested.
  EXPECT_THROW(request.HeaderSource(), EFOpenError);
  EXPECT_THROW(request.GetRequestStream(), EFOpenError);
  // The boundary made for the failed attempt goes with the next ordinary change.
  request.Header().SetBoundary("kept?");
  // Had the failed calls left the request believing that it was changing its own header, this
  // setter would not count as an outside change and the boundary would stay.
  request.Header().SetReferer("r");
  EXPECT_EQ(request.Header().Boundary(), "");
}

TEST(HttpRequest, ClearKeepsCharSetAndAssignCopiesItemsAndHeader) {
  TvxHttpRequest source;
  source.Header().SetCharSet("utf-8");
  source.Header().SetAccept("text/html");
  source.Header().SetReferer("http://r/");
  source.AddFormField("a", "1");
  source.AddText("t");

  TvxHttpRequest copy;
  copy.AddSubmitFile("f", "/x");
  copy.Assign(&source);
  ASSERT_EQ(copy.Items().Count(), 2);
  EXPECT_EQ(static_cast<TvxFormFieldRequestItem*>(copy.Items()[0])->FieldName(), "a");
  // The copied items belong to the request they were copied into, so their later changes and
  // content-type checks concern the copy and not the source.
  EXPECT_EQ(copy.Items()[0]->GetRequest(), &copy);
  EXPECT_EQ(copy.Header().Referer(), "http://r/");

  // A kind nobody registered cannot be copied; the copy fails whole.
  struct TUnregisteredItem : TvxTextRequestItem {
    using TvxTextRequestItem::TvxTextRequestItem;
  };
  source.Items().Add<TUnregisteredItem>();
  EXPECT_THROW(copy.Assign(&source), EAssignError);
  EXPECT_EQ(copy.Items().Count(), 2);
  // Field and text together give no content type, and the failed copy leaves that as it was.
  EXPECT_EQ(copy.Header().ContentType(), "");

  source.Clear();
  EXPECT_EQ(source.Items().Count(), 0);
  EXPECT_EQ(source.Header().CharSet(), "utf-8");
  EXPECT_EQ(source.Header().Accept(), "*/*");
  EXPECT_EQ(source.Header().Referer(), "");
}

// The shape is 27 dashes followed by 12 uppercase hexadecimal digits, 39 characters in all. Size
// measurement relies on this length staying constant.
TEST(HttpRequest, GeneratedBoundaryShape) {
  const std::string boundary = TvxHttpRequest::GenerateBoundary();
  ASSERT_EQ(boundary.size(), 39u);
  EXPECT_EQ(boundary.find_first_not_of('-'), 27u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789ABCDEF", 27), std::string::npos);
}

TEST(HttpRequest, BodyStreamReachesPastTwoGigabytes) {
  TvxMultiStream body;
  auto large = std::make_unique<TvxNonPersistentStream>(); // a size without bytes
  // 3 << 30 is 3221225472, beyond the largest signed 32-bit value of 2147483647. The operand is 64
  // bits wide because the shift would overflow a 32-bit int.
  large->SetSize(int64_t{3} << 30);
  body.AddStream(std::make_unique<TStringStream>("ab"));
  body.AddStream(std::move(large));
  body.AddStream(std::make_unique<TStringStream>("cd"));
  const int64_t total = (int64_t{3} << 30) + 4;
  EXPECT_EQ(body.Size(), total);
  // Three bytes before the end is the last byte of the large part, so the next read starts there
  // and crosses into "cd".
  EXPECT_EQ(body.Seek(int64_t{-3}, soEnd), total - 3);
  char buffer[8] = "xxxxxxx";
  // Eight bytes are asked for but three remain; the count returned covers the byte of the large
  // part too, although nothing is written for it.
  EXPECT_EQ(body.Read(buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "xcd"); // the sizeless part leaves its byte untouched
  EXPECT_EQ(body.Position(), total);
  // Seeking is clamped to the range from 0 to the size: ten past the end lands on the end, and -1
  // lands on the start.
  EXPECT_EQ(body.Seek(total + 10, soBeginning), total);
  EXPECT_EQ(body.Seek(int64_t{-1}, soBeginning), 0);
  EXPECT_EQ(body.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
}

// ---- Receiving direction ------------------------------------------------------------------------

TEST(HttpRequest, ItemsFromPartHeaders) {
  struct TCase {
    std::vector<std::string> Lines;
    const char* Kind;
    const char* Name;
    const char* FileName;
  };
  // A form-data disposition decides first, in any letter case: with a file name it gives a file
  // item, without one a form field. Otherwise the content type chooses between text and binary,
  // and "application/json" counts as text.
  const TCase cases[] = {
      {{"Content-Disposition: form-data; name=\"a\""}, "TvxFormFieldRequestItem", "a", ""},
      {{"Content-Disposition: FORM-DATA; name=\"f\"; filename=\"x.bin\""},
       "TvxSubmitFileRequestItem",
       "f",
       "x.bin"},
      {{"Content-Disposition: attachment", "Content-Type: application/json"}, "TvxTextRequestItem", "", ""},
      {{"Content-Type: image/png"}, "TvxBinaryRequestItem", "", ""},
      {{"Content-Type: TEXT/plain"}, "TvxBinaryRequestItem", "", ""}, // the search is case-sensitive
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Lines[0]);
    TvxHttpRequest request;
    TStringList lines;
    for (const std::string& line : c.Lines)
      lines.Add(line);
    TvxHeaderFieldList fields;
    fields.Parse(0, &lines);
    TvxHttpRequestItem* item = request.CreateItemFromPartHeader(fields);
    ASSERT_EQ(request.Items().Count(), 1);
    // The pointer returned is the very item now in the request's list, so the caller can go on
    // filling it without looking it up.
    EXPECT_EQ(item, request.Items()[0]);
    EXPECT_EQ(item->ClassName(), c.Kind);
    if (auto* field = dynamic_cast<TvxFormFieldRequestItem*>(item)) {
      EXPECT_EQ(field->FieldName(), c.Name);
    }
    if (auto* file = dynamic_cast<TvxSubmitFileRequestItem*>(item)) {
      EXPECT_EQ(file->FieldName(), c.Name);
      EXPECT_EQ(file->FileName(), c.FileName);
    }
  }
}

TEST(HttpRequest, ParseUrlEncodedAddsOneFieldPerPiece) {
  TvxHttpRequest request;
  int added = 0;
  request.OnDataAdded = [&](TvxHttpRequest*, TvxHttpRequestItem*, TStream*) { ++added; };
  // Pieces are split at "&" and then at their first "=", so later equals signs stay in the value.
  // Outer spaces are trimmed, "+" becomes a space and "%3D" an equals sign. The empty piece in the
  // middle gives an empty field, while the end after the last "&" gives none.
  request.ParseUrlEncoded("a=1&&b& c+d = x%3Dy=z &");
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < request.Items().Count(); ++i) {
    auto* field = dynamic_cast<TvxFormFieldRequestItem*>(request.Items()[i]);
    ASSERT_NE(field, nullptr);
    fields.emplace_back(field->FieldName(), field->FieldValue());
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "1"}, {"", ""}, {"b", ""}, {"c d", "x=y=z"}}));
  // The event fires for the empty piece as well, once for each of the four fields.
  EXPECT_EQ(added, 4);
}

TEST(HttpRequest, ParseSimpleBodyReadsFromThePosition) {
  TvxHttpRequest form;
  form.Header().SetContentType("Application/X-WWW-Form-Urlencoded");
  TStringStream encoded("skipa=%41");
  // Position 4 lies behind "skip", leaving "a=%41", and 0x41 is "A". Rewinding the stream first
  // would give a field named "skipa". The content type is recognised despite its mixed case.
  encoded.SetPosition(4);
  form.ParseSimpleBody(encoded);
  ASSERT_EQ(form.Items().Count(), 1);
  EXPECT_EQ(static_cast<TvxFormFieldRequestItem*>(form.Items()[0])->FieldValue(), "A");

  TvxHttpRequest plain;
  std::string seen;
  plain.OnDataAdded = [&](TvxHttpRequest*, TvxHttpRequestItem*, TStream* data) {
    seen = ReadAllOf(*data, 5);
  };
  TStringStream text("body text");
  // With no content type set, the whole body becomes a single text item, and the event hands over
  // a stream from which the same bytes can be read.
  plain.ParseSimpleBody(text);
  ASSERT_EQ(plain.Items().Count(), 1);
  EXPECT_EQ(static_cast<TvxTextRequestItem*>(plain.Items()[0])->Text(), "body text");
  EXPECT_EQ(seen, "body text");
}
