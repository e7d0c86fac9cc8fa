#include "base/vxClasses.h"
#include "base/vxPropStream.h"
#include "util/vxFtpUtils.h"
#include "util/vxHttpUtils.h"
#include "util/vxProxySettings.h"

#include <gtest/gtest.h>

TEST(ProxySettings, Defaults) {
  const TvxFtpProxySettings ftp;
  EXPECT_EQ(ftp.ProxyType(), ptNone);
  EXPECT_EQ(ftp.Port(), 21);
  EXPECT_EQ(ftp.Server(), "");
  EXPECT_EQ(ftp.UserName(), "");
  EXPECT_EQ(ftp.Password(), "");
  const TvxHttpProxySettings http;
  EXPECT_EQ(http.AuthorizationType(), atAutoDetect);
  EXPECT_EQ(http.Port(), 8080);
  EXPECT_EQ(http.Server(), "");
  EXPECT_EQ(http.UserName(), "");
  EXPECT_EQ(http.Password(), "");
}

TEST(ProxySettings, AssignCopiesAllValuesIndependently) {
  TvxFtpProxySettings ftp;
  ftp.SetProxyType(ptHttpConnect);
  ftp.SetUserName("fu");
  ftp.SetPassword("fp");
  ftp.SetServer("ftpproxy");
  ftp.SetPort(2121);
  TvxFtpProxySettings ftpCopy;
  ftpCopy.Assign(&ftp);
  ftp.SetServer("changed");
  ftp.SetPort(1);
  EXPECT_EQ(ftpCopy.ProxyType(), ptHttpConnect);
  EXPECT_EQ(ftpCopy.UserName(), "fu");
  EXPECT_EQ(ftpCopy.Password(), "fp");
  EXPECT_EQ(ftpCopy.Server(), "ftpproxy");
  EXPECT_EQ(ftpCopy.Port(), 2121);

  TvxHttpProxySettings http;
  http.SetAuthorizationType(atBasic);
  http.SetUserName("hu");
  http.SetPassword("hp");
  http.SetServer("httpproxy");
  http.SetPort(3128);
  TvxHttpProxySettings httpCopy;
  httpCopy.Assign(&http);
  http.SetUserName("changed");
  EXPECT_EQ(httpCopy.AuthorizationType(), atBasic);
  EXPECT_EQ(httpCopy.UserName(), "hu");
  EXPECT_EQ(httpCopy.Password(), "hp");
  EXPECT_EQ(httpCopy.Server(), "httpproxy");
  EXPECT_EQ(httpCopy.Port(), 3128);
}

TEST(ProxySettings, AssignFromAnotherClassFailsAndKeepsValues) {
  TvxFtpProxySettings ftp;
  ftp.SetServer("keep");
  TvxHttpProxySettings http;
  http.SetServer("other");
  EXPECT_THROW(ftp.Assign(&http), EAssignError);
  EXPECT_THROW(http.Assign(&ftp), EAssignError);
  EXPECT_THROW(ftp.Assign(nullptr), EAssignError);
  EXPECT_EQ(ftp.Server(), "keep");
  EXPECT_EQ(http.Server(), "other");
}

TEST(ProxySettings, StreamedPropertiesRoundTripWithoutThePassword) {
  TvxFtpProxySettings ftp;
  ftp.SetProxyType(ptAccount);
  ftp.SetUserName("fu");
  ftp.SetPassword("ftp-secret");
  ftp.SetServer("ftpproxy");
  ftp.SetPort(2121);
  const std::string ftpData = SaveProperties(ftp);
  EXPECT_EQ(ftpData.find("ftp-secret"), std::string::npos);
  TvxFtpProxySettings ftpRead;
  LoadProperties(ftpRead, ftpData);
  EXPECT_EQ(ftpRead.ProxyType(), ptAccount);
  EXPECT_EQ(ftpRead.UserName(), "fu");
  EXPECT_EQ(ftpRead.Password(), "");
  EXPECT_EQ(ftpRead.Server(), "ftpproxy");
  EXPECT_EQ(ftpRead.Port(), 2121);

  TvxHttpProxySettings http;
  http.SetAuthorizationType(atBasic);
  http.SetUserName("hu");
  http.SetPassword("http-secret");
  http.SetServer("httpproxy");
  http.SetPort(3128);
  const std::string httpData = SaveProperties(http);
  EXPECT_EQ(httpData.find("http-secret"), std::string::npos);
  TvxHttpProxySettings httpRead;
  LoadProperties(httpRead, httpData);
  EXPECT_EQ(httpRead.AuthorizationType(), atBasic);
  EXPECT_EQ(httpRead.UserName(), "hu");
  EXPECT_EQ(httpRead.Password(), "");
  EXPECT_EQ(httpRead.Server(), "httpproxy");
  EXPECT_EQ(httpRead.Port(), 3128);
}

TEST(ProxySettings, BypassListMatchesNamesSubDomainsAndThisMachine) {
  struct {
    const char* Host;
    const char* Bypass;
    bool Bypassed;
  } const cases[] = {
      {"files.example.org", "", false},
      {"files.example.org", "*", true},
      {"Files.Example.ORG", "files.example.org", true},
      {"files.example.org", "other.org; example.org", true},  // sub-domain, ";" between entries
      {"files.example.org", "other.org,*.example.org", true}, // "*." form
      {"files.example.org", "other.org\t.example.org", true}, // "." form, tab between entries
      {"badexample.org", "example.org", false},               // a suffix that is no sub-domain
      {"example.org", "files.example.org", false},            // the parent is not left out
      {"127.0.0.1", "<local>", true},
      {"LOCALHOST", "<local>", true},
      {"[::1]", "<local>", true},
      {"127.0.0.2", "<local>", false},
      {"files.example.org", " ; , ", false}, // separators only
  };
  for (const auto& c : cases)
    EXPECT_EQ(BypassesProxy(c.Host, c.Bypass), c.Bypassed) << c.Host << " / \"" << c.Bypass << "\"";
  // The engine hands the same entries to libcurl, which checks hosts a followed redirect reaches.
  EXPECT_EQ(ProxyBypassEntries("*.Lan; .corp.example <local>,,"),
            (std::vector<std::string>{"lan", "corp.example", "localhost", "127.0.0.1", "::1"}));
}
