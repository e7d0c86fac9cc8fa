/*
 * Checks the HTTP request and response headers by filling them through setters or ParseHeader and
 * comparing the lines BuildHeader gives back. Parsing and building are tested as opposites: what
 * one header builds, another must read back to the same fields. Other tests count OnChange calls,
 * copy headers with Assign and pass them through SaveProperties and LoadProperties, where
 * credentials must drop out. Each test makes its own headers, so the tests share no state and can
 * run in any order.
 */
#include "http/vxHttpHeader.h"

#include "base/TestSupport.h"
#include "base/vxPropStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Takes the entity base class, so one helper serves requests and responses. BuildHeader adds to
// the list it is given, so a fresh list is needed to see only the header's own lines.
Lines Built(TvxHttpEntityHeader& header) {
  TStringList lines;
  header.BuildHeader(lines);
  return Entries(lines);
}

} // namespace

TEST(HttpHeader, NewRequestHeaderBuildsOnlyAccept) {
  TvxHttpRequestHeader request;
  EXPECT_EQ(Built(request), (Lines{"Accept: */*"}));
  TvxHttpResponseHeader response;
  EXPECT_TRUE(Built(response).empty());
}

TEST(HttpHeader, RequestFieldsAreBuiltInTheirOrder) {
  TvxHttpRequestHeader request;
  request.SetUserAgent("Mozilla/4.0 (compatible; Vexanet)");
  request.SetHost("example.test");
  request.SetAuthorization("Basic dXNlcjpwYXNz");
  request.SetContentType("multipart/form-data");
  // The boundary has no line of its own: it is appended to the media type as "; boundary=----b".
  // The setters run in another order than the expected lines, so the order must come from
  // BuildHeader and not from the calls.
  request.SetBoundary("----b");
  request.SetContentLength("42");
  request.SetLastModified("Tue, 01 Jan 2002 00:00:00 GMT");
  request.SetConnection("keep-alive");
  request.ExtraFields().Add("X-Trace: 7");
  // An empty line ends an HTTP header, so writing this one out would turn the fields after it into
  // body text. The expected list shows it dropped.
  request.ExtraFields().Add("");
  EXPECT_EQ(Built(request),
            (Lines{"Accept: */*", "Host: example.test", "User-Agent: Mozilla/4.0 (compatible; Vexanet)",
                   "Authorization: Basic dXNlcjpwYXNz", "Content-Length: 42",
                   "Content-Type: multipart/form-data; boundary=----b",
                   "Last-Modified: Tue, 01 Jan 2002 00:00:00 GMT", "Connection: keep-alive", "X-Trace: 7"}));
}

TEST(HttpHeader, ContentTypeItems) {
  TvxHttpRequestHeader request;
  request.SetAccept("");
  request.SetContentType("text/html");
  request.SetCharSet("utf-8");
  EXPECT_EQ(Built(request), (Lines{"Content-Type: text/html; charset=utf-8"}));

  request.SetContentType("");
  request.SetBoundary("lost");
  EXPECT_TRUE(Built(request).empty()); // items without a media type are not written

  TvxHttpResponseHeader response;
  // The semicolon inside the quotes belongs to the value. Splitting at every semicolon would cut
  // the boundary to "a, with the quote still on it; the expected values are whole and without
  // quotes.
  response.ParseHeader(ListOf({"Content-Type: multipart/mixed; boundary=\"a;b\"; charset=\"utf-8\""}));
  EXPECT_EQ(response.ContentType(), "multipart/mixed");
  EXPECT_EQ(response.Boundary(), "a;b");
  EXPECT_EQ(response.CharSet(), "utf-8");
}

TEST(HttpHeader, BuildingKeepsExistingLinesAndInsertsBeforeTheBody) {
  TvxHttpRequestHeader request;
  // The empty entry separates header from body, so new fields go in at its index, 1, and the body
  // moves from 2 to 3. An Accept line that is already there is neither replaced nor merged.
  TStringList lines = ListOf({"Accept: text/plain", "", "body"});
  int changes = 0;
  lines.OnChange = [&](TStringList*) { ++changes; };
  request.BuildHeader(lines);
  EXPECT_EQ(Entries(lines), (Lines{"Accept: text/plain", "Accept: */*", "", "body"}));
  EXPECT_EQ(changes, 1); // the list's notification is held for the whole build
}

TEST(HttpHeader, ParsesARealisticNginxResponse) {
  // What a server behind nginx sends for an unauthorised WebDAV PUT; header lines as the
  // engine splits them, one of them folded.
  const TStringList raw = ListOf({
      "HTTP/1.1 401 Unauthorized",
      "Server: nginx/1.22.1",
      "Date: Sun, 06 Nov 1994 08:49:37 GMT",
      "Content-Type: text/html; charset=\"UTF-8\"",
      "Content-Length: 179",
      "Connection: keep-alive",
      "WWW-Authenticate: Negotiate",
      "WWW-Authenticate: Digest realm=\"dav\", qop=\"auth\",",
      "\tnonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5",
      "www-authenticate: Basic realm=\"dav\"",
      "X-Request-Id:   5f2a9c  ",
      "Strict-Transport-Security: max-age=63072000",
      "Date: Mon, 07 Nov 1994 00:00:00 GMT",
      "",
  });
  TvxHttpResponseHeader response;
  response.ParseHeader(raw);
  EXPECT_EQ(response.Server(), "nginx/1.22.1");
  EXPECT_EQ(response.Date(), "Sun, 06 Nov 1994 08:49:37 GMT"); // the first of two wins
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.CharSet(), "UTF-8");
  EXPECT_EQ(response.ContentLength(), "179");
  EXPECT_EQ(response.Connection(), "keep-alive");
  // The line starting with a tab continues the Digest challenge: the tab is dropped and nothing is
  // put in its place, which gives qop="auth",nonce=. Field names match without regard to case, so
  // the lower-case line becomes the third challenge, and the order of arrival is kept.
  EXPECT_EQ(
      Entries(response.Authenticate()),
      (Lines{"Negotiate",
             "Digest realm=\"dav\", qop=\"auth\",nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5",
             "Basic realm=\"dav\""}));
  // Only unknown fields land here. The status line and the second Date are dropped, not kept as
  // extras, and blanks around a value are trimmed, so "X-Request-Id:   5f2a9c  " becomes
  // "X-Request-Id: 5f2a9c".
  EXPECT_EQ(Entries(response.ExtraFields()),
            (Lines{"X-Request-Id: 5f2a9c", "Strict-Transport-Security: max-age=63072000"}));
  EXPECT_TRUE(response.ProxyAuthenticate().Empty());

  // Built again, every challenge is its own field.
  const auto rebuilt = Built(response);
  // With a start position of 0, rfind can match only at the beginning of the line, which makes it
  // a prefix test.
  EXPECT_EQ(std::count_if(rebuilt.begin(), rebuilt.end(),
                          [](const std::string& line) { return line.rfind("WWW-Authenticate: ", 0) == 0; }),
            3);
  TvxHttpResponseHeader again;
  TStringList rebuiltLines;
  response.BuildHeader(rebuiltLines);
  again.ParseHeader(rebuiltLines);
  EXPECT_TRUE(again.Authenticate().Equals(response.Authenticate()));
  EXPECT_TRUE(again.ExtraFields().Equals(response.ExtraFields()));
  EXPECT_EQ(again.CharSet(), "UTF-8");
}

TEST(HttpHeader, ParsingClearsAndSortsFieldsByClass) {
  TvxHttpResponseHeader response;
  // Set before parsing to show that ParseHeader replaces the old state: a field missing from the
  // input ends up empty and does not keep its old value.
  response.SetETag("old");
  response.ParseHeader(ListOf({"content-length: 5", "X-Custom:  a b", "Proxy-Authenticate: Basic realm=\"p\"",
                               "no colon", "Last-Modified: Tue, 01 Jan 2002 00:00:00 GMT"}));
  EXPECT_EQ(response.ContentLength(), "5");
  EXPECT_EQ(response.ETag(), "");
  EXPECT_EQ(response.LastModified(), "Tue, 01 Jan 2002 00:00:00 GMT");
  // A line without a colon is no field and is dropped, while the two blanks after "X-Custom:"
  // shrink to one.
  EXPECT_EQ(Entries(response.ExtraFields()), (Lines{"X-Custom: a b"}));
  EXPECT_EQ(Entries(response.ProxyAuthenticate()), (Lines{"Basic realm=\"p\""}));

  // Requests do not know "Server"; parsing replaces the default Accept.
  TvxHttpRequestHeader request;
  request.ParseHeader(ListOf({"Server: x", "User-Agent: curl/7.88.1", "Range: bytes=0-99"}));
  EXPECT_EQ(Entries(request.ExtraFields()), (Lines{"Server: x"}));
  EXPECT_EQ(request.UserAgent(), "curl/7.88.1");
  EXPECT_EQ(request.Range(), "bytes=0-99");
  // Parsing leaves Accept empty when the input has none, whereas Clear brings the default back. A
  // parsed header thus shows only what was received.
  EXPECT_EQ(request.Accept(), "");
  request.Clear();
  EXPECT_EQ(request.Accept(), "*/*");
}

TEST(HttpHeader, ChangeNotifications) {
  TvxHttpRequestHeader header;
  int changes = 0;
  header.OnChange = [&](TvxHttpEntityHeader* sender) {
    EXPECT_EQ(sender, &header);
    ++changes;
  };
  // This is the value a new request already has, so nothing changes and no notification is due.
  header.SetAccept("*/*");
  EXPECT_EQ(changes, 0);
  header.SetHost("h");
  EXPECT_EQ(changes, 1);
  // The list of extra fields passes its own changes on to the header's handler.
  header.ExtraFields().Add("X: 1");
  EXPECT_EQ(changes, 2);

  changes = 0;
  // The three changes inside the bracket are held back and reported once by EndUpdate.
  header.BeginUpdate();
  header.SetHost("a");
  header.SetRange("bytes=1-");
  header.ExtraFields().Clear();
  header.EndUpdate();
  EXPECT_EQ(changes, 1);
  // EndUpdate notifies even when nothing was changed in between, so the count goes from 1 to 2.
  header.BeginUpdate();
  header.EndUpdate();
  EXPECT_EQ(changes, 2);
  header.EndUpdate(); // unbalanced: nothing happens
  EXPECT_EQ(changes, 2);

  changes = 0;
  // Clear and ParseHeader touch several fields but must report once each, or a handler would see a
  // half-filled header.
  header.Clear();
  EXPECT_EQ(changes, 1);
  header.ParseHeader(ListOf({"Host: x", "Referer: y"}));
  EXPECT_EQ(changes, 2);
}

TEST(HttpHeader, BoundaryGivenWinsOverAChangeHandler) {
  TvxHttpRequestHeader header;
  // The handler calls SetBoundary while the outer SetBoundary is still running. A setter that
  // stored its value only before notifying would end up with "handler".
  header.OnChange = [](TvxHttpEntityHeader* sender) { sender->SetBoundary("handler"); };
  header.SetBoundary("mine");
  EXPECT_EQ(header.Boundary(), "mine");
}

TEST(HttpHeader, AssignCopiesWhatBothClassesShare) {
  TvxHttpResponseHeader response;
  response.SetContentType("text/plain");
  response.SetServer("nginx");
  response.Authenticate().Add("Basic");
  response.ExtraFields().Add("X: 1");

  TvxHttpResponseHeader copy;
  int changes = 0;
  copy.OnChange = [&](TvxHttpEntityHeader*) { ++changes; };
  copy.Assign(&response);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(copy.Server(), "nginx");
  EXPECT_EQ(copy.Authenticate()[0], "Basic");
  EXPECT_EQ(copy.ExtraFields()[0], "X: 1");

  TvxHttpRequestHeader request;
  request.SetHost("h");
  request.Assign(&response); // a sibling: only the entity part
  EXPECT_EQ(request.ContentType(), "text/plain");
  EXPECT_EQ(request.Host(), "h");

  TvxHttpRequestHeader other;
  other.SetUserAgent("agent");
  // Between two requests every field is copied, empty ones too, so the host "h" is overwritten
  // with nothing.
  request.Assign(&other);
  EXPECT_EQ(request.UserAgent(), "agent");
  EXPECT_EQ(request.Host(), "");

  TPersistent unrelated;
  // The update count must be back at 0 after the exception. If it stayed at 1, later changes would
  // be held back and OnChange would stay silent.
  EXPECT_THROW(request.Assign(&unrelated), EAssignError);
  EXPECT_EQ(request.UpdateCount(), 0);
  EXPECT_THROW(request.Assign(nullptr), EAssignError);
  EXPECT_EQ(request.UpdateCount(), 0);
}

TEST(HttpHeader, PublishedPropertiesStreamAndReadBack) {
  TvxHttpResponseHeader stored;
  stored.SetContentType("text/plain");
  stored.SetBoundary("b");
  stored.SetServer("nginx");
  stored.Authenticate().Add("Basic realm=\"x\"");
  stored.ExtraFields().Add("X-A: 1");
  const std::string data = SaveProperties(stored);

  TvxHttpResponseHeader loaded;
  LoadProperties(loaded, data);
  EXPECT_EQ(loaded.ContentType(), "text/plain");
  EXPECT_EQ(loaded.Boundary(), "b");
  EXPECT_EQ(loaded.Server(), "nginx");
  EXPECT_TRUE(loaded.Authenticate().Equals(stored.Authenticate()));
  EXPECT_TRUE(loaded.ExtraFields().Equals(stored.ExtraFields()));

  TvxHttpRequestHeader request;
  request.SetAccept("text/html");
  request.SetUserAgent("agent");
  request.SetAuthorization("Basic dXNlcjpzZWNyZXQ=");
  request.SetProxyAuthorization("Basic cHDyoXu9n1RlgdN0");
  const std::string requestData = SaveProperties(request);
  // The search runs over the raw stream, so it finds the text under whatever property name it
  // might be stored.
  EXPECT_EQ(requestData.find("dXNlcjpzZWNyZXQ="), std::string::npos) << "credentials must not be stored";
  EXPECT_EQ(requestData.find("cHDyoXu9n1RlgdN0"), std::string::npos) << "credentials must not be stored";
  TvxHttpRequestHeader requestLoaded;
  LoadProperties(requestLoaded, requestData);
  EXPECT_EQ(requestLoaded.Accept(), "text/html");
  EXPECT_EQ(requestLoaded.UserAgent(), "agent");
  EXPECT_EQ(requestLoaded.Authorization(), "");
}

TEST(HttpHeader, CredentialLinesOfTheExtraFieldsAreNotStored) {
  TvxHttpRequestHeader request;
  // The filter has to ignore case, allow a blank before the colon and drop the tab-led
  // continuation together with its field. It must also compare whole names, since
  // X-Authorization-Hint only contains the word and stays.
  for (const char* line :
       {"X-Before: 1", "Authorization: Basic dXNlcjpzZWNyZXQ=", "proxy-authorization :Basic",
        "\tcHDyoXu9n1RlgdN0", "X-Authorization-Hint: kept", "X-After: 2"})
    request.ExtraFields().Add(line);
  const std::string data = SaveProperties(request);
  EXPECT_EQ(data.find("dXNlcjpzZWNyZXQ="), std::string::npos) << "credentials must not be stored";
  EXPECT_EQ(data.find("cHDyoXu9n1RlgdN0"), std::string::npos) << "credentials must not be stored";
  TvxHttpRequestHeader loaded;
  LoadProperties(loaded, data);
  EXPECT_EQ(Entries(loaded.ExtraFields()),
            (Lines{"X-Before: 1", "X-Authorization-Hint: kept", "X-After: 2"}));
  EXPECT_EQ(request.ExtraFields().Count(), 6) << "the header in use keeps its lines";
}
