#include "base/vxCodePage.h"
#include "util/vxIdnTranslator.h"
#include "util/vxUriUtils.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TParseCase {
  std::string Url;
  std::string Scheme, User, Password, Host;
  int32_t Port;
  std::string UrlPath, Query, Anchor;
  std::string Rebuilt;
};

} // namespace

TEST(UrlParser, ParseSplitsComponentsAndBuildsThemBack) {
  const std::vector<TParseCase> cases = {
      {"ftp://USER@HOST:2121/dir/file.txt?x=1#top", "ftp", "USER", "", "HOST", 2121, "/dir/file.txt", "?x=1",
       "#top", "ftp://USER@HOST:2121/dir/file.txt?x=1#top"},
      {"ftp://USER:PW@HOST/d/", "ftp", "USER", "PW", "HOST", 21, "/d/", "", "", "ftp://USER:PW@HOST/d/"},
      {"HOST/dir", "http", "", "", "HOST", 80, "/dir", "", "", "http://HOST/dir"},
      {"FTP://HOST", "ftp", "", "", "HOST", 21, "", "", "", "ftp://HOST/"},
      {"http://HOST:8080", "http", "", "", "HOST", 8080, "", "", "", "http://HOST:8080/"},
      {"http://HOST:80", "http", "", "", "HOST", 80, "", "", "", "http://HOST/"},
      {"http://HOST:abc", "http", "", "", "HOST", 80, "", "", "", "http://HOST/"},
      {"https://HOST:443/x", "https", "", "", "HOST", 443, "/x", "", "", "https://HOST/x"},
      {"MAILTO:USER@HOST", "mailto", "USER", "", "HOST", 25, "", "", "", "mailto:USER@HOST"},
      {"mailto", "http", "", "", "mailto", 80, "", "", "", "http://mailto/"},
      {"../up/file", "", "", "", "", 0, "../up/file", "", "", "/../up/file"},
      {"./a/b", "", "", "", "", 0, "./a/b", "", "", "/./a/b"},
      {"http://HOST./p", "http", "", "", "HOST", 80, "./p", "", "", "http://HOST/./p"},
      {"http://U:a:b@HOST/", "http", "U", "a:b", "HOST", 80, "/", "", "", "http://U:a:b@HOST/"},
      // The last "@" of the authority ends the user information.
      {"http://A@B@HOST/", "http", "A@B", "", "HOST", 80, "/", "", "", "http://A@B@HOST/"},
      {"ftp://user@127.0.0.9:pw@127.0.0.1:45022/www/", "ftp", "user@127.0.0.9", "pw", "127.0.0.1", 45022,
       "/www/", "", "", "ftp://user@127.0.0.9:pw@127.0.0.1:45022/www/"},
      {"http://h/a@b:1@c", "http", "", "", "h", 80, "/a@b:1@c", "", "", "http://h/a@b:1@c"},
      {"http://HOST:65535/", "http", "", "", "HOST", 65535, "/", "", "", "http://HOST:65535/"},
      {"http://HOST:0/", "http", "", "", "HOST", 80, "/", "", "", "http://HOST/"},
      {"http://HOST:/", "http", "", "", "HOST", 80, "/", "", "", "http://HOST/"},
      {"http://HOST/p#frag?x", "http", "", "", "HOST", 80, "/p", "", "#frag?x", "http://HOST/p#frag?x"},
      // A "#" in a password cuts the URL there.
      {"ftp://USER:se#cret@HOST/", "ftp", "", "", "USER", 21, "", "", "#cret@HOST/",
       "ftp://USER/#cret@HOST/"},
      {"ftp://USER:se?cret@HOST/", "ftp", "", "", "USER", 21, "", "?cret@HOST/", "",
       "ftp://USER/?cret@HOST/"},
      {"http://HOST/a b/%/%41", "http", "", "", "HOST", 80, "/a b/%/%41", "", "",
       "http://HOST/a%20b/%25/%41"},
      // Examples from the generic URI syntax.
      {"foo://example.com:8042/over/there?name=ferret#nose", "foo", "", "", "example.com", 8042,
       "/over/there", "?name=ferret", "#nose", "foo://example.com:8042/over/there?name=ferret#nose"},
      {"ftp://ftp.is.co.za/rfc/rfc1808.txt", "ftp", "", "", "ftp.is.co.za", 21, "/rfc/rfc1808.txt", "", "",
       "ftp://ftp.is.co.za/rfc/rfc1808.txt"},
      {"mailto:John.Doe@example.com", "mailto", "John.Doe", "", "example.com", 25, "", "", "",
       "mailto:John.Doe@example.com"},
      {"telnet://192.0.2.16:80/", "telnet", "", "", "192.0.2.16", 80, "/", "", "", "telnet://192.0.2.16:80/"},
      {"http://example.com/%7Esmith/home.html", "http", "", "", "example.com", 80, "/%7Esmith/home.html", "",
       "", "http://example.com/%7Esmith/home.html"},
      // Bracketed IPv6 literals keep their colons.
      {"ftp://u:p@[2001:db8::7]:2121/c", "ftp", "u", "p", "[2001:db8::7]", 2121, "/c", "", "",
       "ftp://u:p@[2001:db8::7]:2121/c"},
      {"http://[::1]/", "http", "", "", "[::1]", 80, "/", "", "", "http://[::1]/"},
      {"", "", "", "", "", 0, "", "", "", ""},
  };
  for (const TParseCase& c : cases) {
    SCOPED_TRACE(c.Url);
    TvxUrlParser p;
    p.Parse(c.Url);
    EXPECT_EQ(p.Scheme(), c.Scheme);
    EXPECT_EQ(p.User(), c.User);
    EXPECT_EQ(p.Password(), c.Password);
    EXPECT_EQ(p.Host(), c.Host);
    EXPECT_EQ(p.Port(), c.Port);
    EXPECT_EQ(p.UrlPath(), c.UrlPath);
    EXPECT_EQ(p.Query(), c.Query);
    EXPECT_EQ(p.Anchor(), c.Anchor);
    EXPECT_EQ(p.BuildUrl(), c.Rebuilt);
  }
}

TEST(UrlParser, SchemeTableIsCaseSensitiveOnTheStoredScheme) {
  struct TSchemeCase {
    std::string Scheme;
    TvxUrlType Type;
    int32_t Port;
  };
  const std::vector<TSchemeCase> cases = {
      {"ftp", utFtp, 21},  {"gopher", utGopher, 70}, {"http", utHttp, 80},     {"https", utHttps, 443},
      {"file", utFile, 0}, {"news", utNews, 0},      {"mailto", utMailto, 25}, {"HTTP", utUnknown, 0},
      {"", utUnknown, 0},  {"ldap", utUnknown, 0},
  };
  for (const TSchemeCase& c : cases) {
    TvxUrlParser p;
    p.SetScheme(c.Scheme);
    EXPECT_EQ(p.GetUrlType(), c.Type) << c.Scheme;
    EXPECT_EQ(TvxUrlParser::GetDefaultPort(c.Scheme), c.Port) << c.Scheme;
  }
}

TEST(UrlParser, BuildsFromComponentsSetByCode) {
  TvxUrlParser p;
  p.Parse("http://HOST/p");
  p.SetQuery("x=1");
  p.SetAnchor("top");
  EXPECT_EQ(p.BuildUrl(), "http://HOST/p?x=1#top");
  p.SetAnchor("#a b");
  EXPECT_EQ(p.BuildPathPart(), "/p?x=1#a%20b");
  p.SetUrlPath("rel");
  p.SetQuery("");
  p.SetAnchor("");
  EXPECT_EQ(p.BuildUrl(), "http://HOST/rel");

  // The port is written whatever the host, the account only with a host.
  TvxUrlParser q;
  q.SetScheme("ftp");
  q.SetUser("u");
  q.SetPort(2121);
  EXPECT_EQ(q.BuildServerPart(), "ftp://:2121");
  q.SetHost("h");
  q.SetPassword("p w");
  EXPECT_EQ(q.BuildUrl(), "ftp://u:p w@h:2121/");
}

TEST(UrlParser, RequestUri) {
  TvxUrlParser p;
  p.Parse("http://HOST/a b?q=1 2#f");
  EXPECT_EQ(p.GetRequestUri(), "/a%20b?q=1%202#f");
  p.SetHost("*");
  EXPECT_EQ(p.GetRequestUri(), "*");
}

TEST(UrlParser, AssignAndClearKeepTheCharSet) {
  TvxUrlParser source("utf-8");
  source.Parse("ftp://u:p@h:99/x?y#z");
  TvxUrlParser target("koi8-r");
  target.Assign(source);
  EXPECT_EQ(target.BuildUrl(), "ftp://u:p@h:99/x?y#z");
  EXPECT_EQ(target.CharSet(), "koi8-r");
  target.Clear();
  EXPECT_EQ(target.BuildUrl(), "");
  EXPECT_EQ(target.Port(), 0);
  EXPECT_EQ(target.CharSet(), "koi8-r");
}

TEST(UrlParser, BuildWritesNonAsciiHostInAsciiForm) {
  TAnsiCodePageGuard cp("WINDOWS-1252");
  TvxUrlParser p;
  p.Parse("http://B\xFC"
          "cher.example/x");
  EXPECT_EQ(p.Host(), "B\xFC"
                      "cher.example");
  EXPECT_EQ(p.BuildUrl(), "http://xn--Bcher-kva.example/x");
}

TEST(UrlParser, IdnErrorPassesOutOfTheBuild) {
  TAnsiCodePageGuard cp("UTF-8");
  TvxUrlParser p;
  p.Parse("http://host/");
  p.SetHost(std::string(3000, 'a') + "\xF4\x8F\xBF\xBF"); // U+10FFFF after many basic characters
  EXPECT_THROW(p.BuildUrl(), EvxIdnError);
  EXPECT_THROW(p.BuildsUrl(), EvxIdnError);
}

// BuildsUrl answers what BuildUrl's text being non-empty would, for each component alone.
TEST(UrlParser, BuildsUrlTellsWhetherTheBuildGivesText) {
  using TSet = void (*)(TvxUrlParser&);
  const std::vector<std::pair<const char*, TSet>> cases = {
      {"nothing", [](TvxUrlParser&) {}},
      {"scheme", [](TvxUrlParser& p) { p.SetScheme("ftp"); }},
      {"mailto", [](TvxUrlParser& p) { p.SetScheme("mailto"); }},
      {"host", [](TvxUrlParser& p) { p.SetHost("h"); }},
      {"host with mailto", [](TvxUrlParser& p) { p.SetScheme("mailto"), p.SetHost("h"); }},
      {"user alone", [](TvxUrlParser& p) { p.SetUser("u"); }},
      {"password alone", [](TvxUrlParser& p) { p.SetPassword("p"); }},
      {"port", [](TvxUrlParser& p) { p.SetPort(21); }},
      {"default port of the scheme", [](TvxUrlParser& p) { p.SetScheme("http"), p.SetPort(80); }},
      {"path", [](TvxUrlParser& p) { p.SetUrlPath("a b"); }},
      {"query", [](TvxUrlParser& p) { p.SetQuery("?"); }},
      {"anchor", [](TvxUrlParser& p) { p.SetAnchor("#"); }},
      {"blank path", [](TvxUrlParser& p) { p.SetUrlPath(" "); }},
      {"parsed empty", [](TvxUrlParser& p) { p.Parse(""); }},
      {"parsed relative", [](TvxUrlParser& p) { p.Parse("/x/y"); }},
  };
  for (const auto& [name, set] : cases) {
    TvxUrlParser p;
    set(p);
    EXPECT_EQ(p.BuildsUrl(), !p.BuildUrl().empty()) << name;
  }
}

TEST(UrlParser, ComposeFileUrlPlacesTheNameInTheUrlsFolder) {
  struct TComposeCase {
    std::string Url, LocalFile, Expected;
  };
  const std::vector<TComposeCase> cases = {
      {"ftp://HOST/pub/old.txt", "C:/data/new file.txt", "ftp://HOST/pub/new%20file.txt"},
      {"ftp://HOST", "a.txt", "ftp://HOST/a.txt"},
      {"ftp://HOST/pub/", "x/y/z.bin", "ftp://HOST/pub/z.bin"},
      {"", "/home/u/a b.txt", "/a%20b.txt"},
      // Only "/" separates local paths here.
      {"ftp://HOST/pub/", "x\\y\\z.bin", "ftp://HOST/pub/x%5Cy%5Cz.bin"},
      {"ftp://u:p@HOST:2121/a%20b/old?q#f", "/tmp/n.txt", "ftp://u:p@HOST:2121/a%20b/n.txt?q#f"},
  };
  for (const TComposeCase& c : cases) {
    TvxUrlParser p;
    EXPECT_EQ(p.ComposeFileUrl(c.Url, c.LocalFile), c.Expected) << c.Url << " + " << c.LocalFile;
    EXPECT_EQ(p.BuildUrl(), c.Expected) << "the parser keeps the result";
  }
}

// A local name must come back unchanged from the URL built for it, whatever it holds; escapes
// in a typed folder stand for the characters they encode.
TEST(UrlParser, LocalNamesSurviveComposeParseAndDecode) {
  const std::vector<std::string> names = {
      "plain.txt",
      "a b.txt",
      "100%.txt",
      "100%41.txt",
      "%2541",
      "a#b.txt",
      "q?x=1.txt",
      "50%?#%%.bin",
      "semi;colon+plus&amp=eq@at:colon.txt",
      "~tilde[1]{2}^`|\"<>.txt",
      "back\\slash",
      "caf\xE9.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TvxUrlParser composer;
    const std::string url = composer.ComposeFileUrl("ftp://HOST/my%20dir/", "/local/dir/" + name);
    TvxUrlParser worker;
    worker.Parse(url);
    EXPECT_EQ(worker.Query(), "");
    EXPECT_EQ(worker.Anchor(), "");
    EXPECT_EQ(worker.GetDecodedUrlPath(), "/my dir/" + name);
    // Building again (as after a URL-parsing handler) must not change the path's meaning.
    worker.Parse(worker.BuildUrl());
    EXPECT_EQ(worker.GetDecodedUrlPath(), "/my dir/" + name);
    // The same holds for a folder URL and a name joined by the caller.
    worker.Parse("ftp://HOST/my%20dir/" + TvxUrlSegmentEncoder::EncodeSegment(name));
    EXPECT_EQ(worker.GetDecodedUrlPath(), "/my dir/" + name);
  }
}

TEST(UrlParser, SegmentEncodingAndDecoding) {
  EXPECT_EQ(TvxUrlSegmentEncoder::EncodeSegment("a b#c?d%41%e/f"), "a%20b%23c%3Fd%2541%25e%2Ff");
  EXPECT_EQ(TvxUrlSegmentEncoder::EncodeSegment(""), "");
  // Escapes decode once; a "%" that starts no escape stands for itself.
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {"/%7Esmith/home.html", "/~smith/home.html"},
      {"/a%2541", "/a%41"},
      {"/100%/x%4", "/100%/x%4"},
      {"/raw space", "/raw space"},
      {"/%3a%3A", "/::"},
  };
  for (const auto& [text, expected] : decoded)
    EXPECT_EQ(TvxUrlEncoder::UrlDecode(text), expected) << text;

  TAnsiCodePageGuard cp("WINDOWS-1252");
  TvxUrlParser p("utf-8");
  const std::string url = p.ComposeFileUrl("http://h/d/", "/x/caf\xE9 #1.txt");
  EXPECT_EQ(url, "http://h/d/caf%C3%A9%20%231.txt");
  TvxUrlParser back("utf-8");
  back.Parse(url);
  EXPECT_EQ(back.GetDecodedUrlPath(), "/d/caf\xE9 #1.txt");
}

TEST(UrlParser, DecodedPathKeepsControlEscapes) {
  TvxUrlParser p;
  p.Parse("ftp://HOST/a%0D%0aDELE%20x%00y%7F%1F.txt");
  EXPECT_EQ(p.GetDecodedUrlPath(), "/a%0D%0aDELE x%00y%7F%1F.txt");
  // A local name with a line break reaches the server with the break escaped.
  p.ComposeFileUrl("ftp://HOST/d/", "/l/two\nlines");
  EXPECT_EQ(p.GetDecodedUrlPath(), "/d/two%0Alines");
}

TEST(UrlParser, PortsOutsideTheRangeAreRefused) {
  for (const char* url : {"http://127.0.0.1:110558/", "http://h:65536", "ftp://u:p@h:-1/",
                          "http://h:+70000/x", "http://h:99999999999999999999/", "http://[::1]:65536/"}) {
    TvxUrlParser p;
    p.Parse("ftp://old:pw@old/");
    EXPECT_THROW(p.Parse(url), EvxUrlError) << url;
    EXPECT_EQ(p.BuildUrl(), "") << url << ": nothing of the refused URL or the earlier one is kept";
  }
  for (const int32_t port : {-1, 65536, 110558})
    EXPECT_THROW(CheckPortRange(port), EvxUrlError) << port;
  for (const int32_t port : {0, 1, 21, 65535})
    EXPECT_NO_THROW(CheckPortRange(port)) << port;
  try {
    TvxUrlParser().Parse("http://127.0.0.1:110558/");
  } catch (const EvxUrlError& e) {
    EXPECT_NE(std::string(e.what()).find("110558"), std::string::npos) << e.what();
  }
}

TEST(UrlParser, ShownUrlNamesTheServerContactedAndNoPassword) {
  const struct {
    const char* Url;
    const char* Secret; // what must not be shown; "" when the URL holds no password
  } cases[] = {
      {"ftp://user@127.0.0.9:pw@127.0.0.1:45022/www/", ":pw"},
      {"ftp://u:p@ss@h:2121/d", "p@ss"},
      {"ftp://u:a:b@h/", "a:b"},
      {"mailto:u:pw@h", ":pw"},
      {"ftp://u:p@[2001:db8::7]:2121/c", ":p@"},
      // A "/", "?" or "#" in a password ends the authority there: the account is not read, and
      // nothing of it is shown.
      {"ftp://USER:se/cret@HOST/", "se"},
      {"ftp://USER:se?cret@HOST/", "se"},
      {"ftp://USER:se#cret@HOST/", "se"},
      {"http://h:8080/a@b", ""},
      {"http://h/path:with@signs", ""},
      {"ftp://user@h/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    TvxUrlParser contacted;
    contacted.Parse(c.Url);
    const std::string shownText = UrlWithoutPassword(c.Url);
    TvxUrlParser shown;
    shown.Parse(shownText);
    EXPECT_EQ(shown.Scheme(), contacted.Scheme()) << shownText;
    EXPECT_EQ(shown.Host(), contacted.Host()) << shownText;
    EXPECT_EQ(shown.Port(), contacted.Port()) << shownText;
    EXPECT_EQ(shown.User(), contacted.User()) << shownText;
    EXPECT_EQ(shown.Password(), "") << shownText;
    if (*c.Secret)
      EXPECT_EQ(shownText.find(c.Secret), std::string::npos) << shownText;
    else
      EXPECT_EQ(shownText, c.Url);
  }
}

TEST(UrlParser, UrlWithoutPasswordKeepsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://user:secret@host:21/dir/a%20b.txt", "ftp://user@host:21/dir/a%20b.txt"},
      {"ftp://user@host/dir", "ftp://user@host/dir"},
      {"https://u:p%40ss@h/x@y?q=a:b", "https://u@h/x@y?q=a:b"},
      {"http://h/path:with@signs", "http://h/path:with@signs"},
      {"ftp://:only@h/", "ftp://@h/"},
      {"ftp://user@127.0.0.9:pw@127.0.0.1:45022/www/", "ftp://user@127.0.0.9@127.0.0.1:45022/www/"},
      {"ftp://USER:se#cret@HOST/", "ftp://USER"},
      {"not a url", "not a url"},
      {"ftp://", "ftp://"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(UrlWithoutPassword(url), shown) << url;
}
