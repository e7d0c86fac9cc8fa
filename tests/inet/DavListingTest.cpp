#include "inet/vxDavListing.h"

#include "base/TestSupport.h"
#include "tests/inet/ListingTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A multistatus as a WebDAV server answers PROPFIND Depth 1 on /dav/my site/: the folder itself,
// members of every kind, a 404 propstat for the properties a folder lacks.
const std::string Listing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:" xmlns:ns0="DAV:">
<D:response>
  <D:href>/dav/my%20site/</D:href>
  <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop>
  <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response>
  <D:href>/dav/my%20site/index.html</D:href>
  <D:propstat><D:prop>
    <lp1:resourcetype/>
    <lp1:getcontentlength>1234</lp1:getcontentlength>
    <lp1:getlastmodified>Tue, 22 Dec 2026 10:15:00 GMT</lp1:getlastmodified>
  </D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>
</D:response>
<D:response>
  <D:href>/dav/my%20site/sub%20dir/</D:href>
  <D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
    <lp1:getlastmodified>Mon, 01 Jun 2026 08:00:00 GMT</lp1:getlastmodified></D:prop>
    <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  <D:propstat><D:prop><lp1:getcontentlength/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
</D:response>
<d:response xmlns:d="DAV:">
  <d:href>http://127.0.0.1:8080/dav/my%20site/%C3%BC%20%231%20100%25.txt</d:href>
  <d:propstat><d:prop><d:getcontentlength>7</d:getcontentlength><d:resourcetype></d:resourcetype>
  </d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
</d:response>
<response xmlns="DAV:"><href>a&amp;b&#x2B;&#233;.txt</href>
  <propstat><prop><getcontentlength>3</getcontentlength></prop></propstat></response>
<D:response><D:href>/dav/my%20site/sub%20dir/deeper.txt</D:href>
  <D:propstat><D:prop><lp1:getcontentlength>1</lp1:getcontentlength></D:prop></D:propstat></D:response>
<D:response><D:href>/dav/other/outside.txt</D:href>
  <D:propstat><D:prop><lp1:getcontentlength>1</lp1:getcontentlength></D:prop></D:propstat></D:response>
<D:response><D:href>/dav/my%20site/denied.txt</D:href>
  <D:propstat><D:prop><lp1:getcontentlength>1</lp1:getcontentlength></D:prop>
  <D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat></D:response>
<D:response><!-- a comment --><D:href><![CDATA[/dav/my%20site/cdata.txt]]></D:href>
  <D:propstat><D:prop><lp1:getcontentlength>5</lp1:getcontentlength></D:prop></D:propstat></D:response>
</D:multistatus>
)";

struct TExpected {
  const char* Name;
  TvxRemoteEntryKind Kind;
  int64_t Size;
  int64_t MTime;
  int32_t Precision;
};

void ExpectEntries(const TvxDavListing& listing, const std::vector<TExpected>& expected) {
  ASSERT_EQ(listing.Entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const TvxRemoteEntry& e = listing.Entries[i];
    EXPECT_EQ(e.Name, expected[i].Name) << i;
    EXPECT_EQ(e.Kind, expected[i].Kind) << e.Name;
    EXPECT_EQ(e.Size, expected[i].Size) << e.Name;
    EXPECT_EQ(e.Precision, expected[i].Precision) << e.Name;
    EXPECT_EQ(e.MTime, expected[i].MTime) << e.Name;
  }
}

} // namespace

TEST(DavListing, ReadsTheMembersOfTheListedFolder) {
  const std::vector<TExpected> expected = {
      {"index.html", ekFile, 1234, Utc(2026, 12, 22, 10, 15), 1},
      {"sub dir", ekDir, -1, Utc(2026, 6, 1, 8, 0), 1},
      {"\xC3\xBC #1 100%.txt", ekFile, 7, 0, 0},
      {"a&b+\xC3\xA9.txt", ekFile, 3, 0, 0},
      // Present but not the folder's own: never followed nor deleted, and the folder is not empty.
      {"/dav/my site/sub dir/deeper.txt", ekLink, -1, 0, 0},
      {"/dav/other/outside.txt", ekLink, -1, 0, 0},
      {"denied.txt", ekUnknown, -1, 0, 0},
      {"cdata.txt", ekFile, 5, 0, 0},
  };
  // However the caller wrote the folder, the members are the same.
  for (const char* folder : {"/dav/my%20site/", "/dav/my site", "http://127.0.0.1:8080/dav/my%20site"}) {
    SCOPED_TRACE(folder);
    const TvxDavListing listing = ParseDavMultistatus(Listing, folder);
    EXPECT_TRUE(listing.IsMultistatus);
    ExpectEntries(listing, expected);
  }
}

TEST(DavListing, SurvivesBrokenAndHostileInput) {
  // Every cut-off prefix of a good answer reads without harm and yields no more than the whole.
  for (size_t length = 0; length <= Listing.size(); ++length)
    EXPECT_LE(
        ParseDavMultistatus(std::string_view(Listing).substr(0, length), "/dav/my site/").Entries.size(), 8u);

  const std::string cases[] = {
      "<html><body>403 Forbidden</body></html>",
      "<D:multistatus><D:response><D:href>/x/a.txt</D:href><D:propstat",
      "<D:multistatus><D:response><D:href>/x/a.txt",
      "<D:multistatus><D:response><D:href>/x/a.txt</D:href><D:propstat><D:prop attr=\"> still in the tag",
      "<D:multistatus><!-- never closed <D:response>",
      "<D:multistatus><![CDATA[ never closed",
      "</D:response></D:propstat></D:multistatus>",
      "<D:multistatus><D:response><D:href>/x/%zz%</"
      "D:href><D:propstat><D:prop><D:getcontentlength>99999999999999999999"
      "</D:getcontentlength><D:getlastmodified>Xyz, 99 Foo 2026 99:99:99 GMT</D:getlastmodified></D:prop>"
      "</D:propstat></D:response></D:multistatus>",
      std::string(200000, '<'),
      "<D:multistatus>" + std::string(100000, '>') + std::string(100000, '&'),
  };
  for (const std::string& text : cases) {
    const TvxDavListing listing = ParseDavMultistatus(text, "/x/");
    for (const TvxRemoteEntry& entry : listing.Entries)
      EXPECT_FALSE(entry.Name.empty());
  }

  // Deep nesting and many stray close tags stay linear and keep the members around them.
  std::string deep = "<D:multistatus><D:response><D:href>/x/a.txt</D:href><D:propstat><D:prop>";
  for (int i = 0; i < 100000; ++i)
    deep += "<D:n>";
  for (int i = 0; i < 100000; ++i)
    deep += "</D:m>";
  deep += "</D:prop></D:propstat></D:response></D:multistatus>";
  const TvxDavListing listing = ParseDavMultistatus(deep, "/x/");
  ASSERT_EQ(listing.Entries.size(), 1u);
  EXPECT_EQ(listing.Entries[0].Name, "a.txt");

  std::mt19937 random(15);
  std::string noise(1 << 20, '\0');
  for (char& c : noise)
    c = "<>/:&;#\"' aD"[random() % 12];
  ParseDavMultistatus(noise, "/");
}

TEST(DavListing, ReadsHttpDatesAsUtcWhateverTheLocalZone) {
  const TTzGuard tz(CentralEurope); // summer time must not shift a GMT date
  const int64_t sunday = Utc(1994, 11, 6, 8, 49, 37);
  const struct {
    const char* Text;
    bool Ok;
    int64_t Expected = 0;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, sunday},
      {"Sun Nov  6 08:49:37 1994", true, sunday},
      {"Mon, 01 Jun 2026 08:00:00 GMT", true, Utc(2026, 6, 1, 8, 0)},
      {"  Mon,  01  Jun  2026  08:00:00  UTC ", true, Utc(2026, 6, 1, 8, 0)},
      {"Mon, 01 Jun 2026 10:00:00 +0200", true, Utc(2026, 6, 1, 8, 0)},
      {"Mon, 29 Feb 2016 23:59:59 GMT", true, Utc(2016, 2, 29, 23, 59, 59)},
      {"Sun, 31 Feb 2026 08:00:00 GMT", false},
      {"Sun, 06 Nov 1994 25:00:00 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 EST", false},
      {"Sun, 06 Nov 1994", false},
      {"06 1994 08:49:37 GMT", false},
      {"", false},
  };
  for (const auto& c : cases) {
    int64_t seconds = -1;
    EXPECT_EQ(ParseHttpDateUtc(c.Text, seconds), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(seconds, c.Expected) << c.Text;
    }
  }
}
