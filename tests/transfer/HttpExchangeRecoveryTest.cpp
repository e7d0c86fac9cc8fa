// Recovery paths of the HTTP exchange that a real server cannot show on demand: forced retries, a
// status code that cannot be read and the security flags written after a certificate error. The
// engine's table is used with single slots replaced.

#include "transfer/vxDC.h"

#include "base/vxLastError.h"
#include "base/vxMessages.h"
#include "servers/HttpServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/vxWinInet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the replaced slots do; read and written by the worker (which makes the calls) and the test.
std::atomic<int> GFailuresLeft{0};
std::atomic<uint32_t> GFailureCode{0};
std::atomic<int> GSendCalls{0};
std::atomic<uint32_t> GSecurityFlagsSet{0};

bool FailingSend(HINTERNET request, const char* headers, uint32_t headersLength, const void* optional,
                 uint32_t optionalLength) {
  ++GSendCalls;
  if (GFailuresLeft.fetch_sub(1) > 0) {
    SetLastError(GFailureCode);
    return false;
  }
  return HttpSendRequestA(request, headers, headersLength, optional, optionalLength);
}

bool UnreadableStatus(HINTERNET request, uint32_t level, void* buffer, uint32_t* length, uint32_t* index) {
  if (level == (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_STATUS_CODE)) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return false;
  }
  return HttpQueryInfoA(request, level, buffer, length, index);
}

bool RecordingSetOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t length) {
  if (option == INTERNET_OPTION_SECURITY_FLAGS && buffer && length >= 4)
    GSecurityFlagsSet = *static_cast<uint32_t*>(buffer);
  return InternetSetOptionA(handle, option, buffer, length);
}

struct TResult {
  TvxProcessStatus Final = psUnknown;
  std::vector<std::pair<std::string, int32_t>> Errors;
  int ResourceInfos = 0;
};

// Learns the resource's information (a "GET" with the plain send) and reports what happened.
TResult GetInfo(const std::string& url, const TvxCertificateVerifyFlags& flags = {}) {
  TResult result;
  auto threader = std::make_unique<TvxCustomThreader>(url, nullptr);
  threader->OnStatusChanged = [&](TvxCustomThreader*, TvxProcessStatus status) { result.Final = status; };
  threader->OnError = [&](TvxCustomThreader*, const std::string& text, int32_t code) {
    result.Errors.emplace_back(text, code);
  };
  threader->OnGetResourceInfo = [&](TvxCustomThreader*, TvxResourceInfo*) { ++result.ResourceInfos; };
  threader->SetTryCount(1);
  threader->SetTimeOut(10000);
  threader->SetCertificateFlags(flags);
  threader->SetFreeOnTerminate(true);
  RunToEnd(std::move(threader));
  return result;
}

} // namespace

TEST(HttpExchangeRecovery, ForcedRetriesAreFollowedUpToTenFailuresInARow) {
  TvxPyHttpServer server;
  TvxWinInetTable table = vxEngineWinInetTable();
  table.HttpSendRequestA = FailingSend;
  TvxWinInetTableScope scope(table);
  GFailureCode = ERROR_INTERNET_FORCE_RETRY;
  for (const int failures : {9, 10}) {
    SCOPED_TRACE(failures);
    GFailuresLeft = failures;
    GSendCalls = 0;
    const TResult r = GetInfo(server.Url("/echo/r"));
    if (failures == 9) {
      EXPECT_EQ(r.Final, psSuccess);
      EXPECT_EQ(r.ResourceInfos, 1);
      EXPECT_EQ(GSendCalls, 10);
    } else {
      EXPECT_EQ(r.Final, psFailed);
      ASSERT_EQ(r.Errors.size(), 1u);
      EXPECT_EQ(r.Errors[0].second, 12032);
      EXPECT_EQ(GSendCalls, 10);
    }
  }
  // Any other failure without a repair is raised at once.
  GFailureCode = ERROR_INTERNET_CONNECTION_RESET;
  GFailuresLeft = 1;
  GSendCalls = 0;
  const TResult r = GetInfo(server.Url("/echo/r"));
  EXPECT_EQ(r.Final, psFailed);
  EXPECT_EQ(GSendCalls, 1);
}

TEST(HttpExchangeRecovery, UnreadableStatusIsReportedAndTheExchangeGoesOn) {
  TvxPyHttpServer server;
  TvxWinInetTable table = vxEngineWinInetTable();
  table.HttpQueryInfoA = UnreadableStatus;
  TvxWinInetTableScope scope(table);
  const TResult r = GetInfo(server.Url("/echo/s"));
  EXPECT_EQ(r.Final, psErrors);
  EXPECT_EQ(r.ResourceInfos, 1);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].second, 12150);
  const std::string suffix = ": Status Code";
  ASSERT_GT(r.Errors[0].first.size(), suffix.size());
  EXPECT_EQ(r.Errors[0].first.substr(r.Errors[0].first.size() - suffix.size()), suffix);
}

TEST(HttpExchangeRecovery, CertificateErrorSetsTheFlagsOfEveryMember) {
  TvxTestCertificates::Instance().UseAsTrustStore();
  TvxPyHttpServer server(TvxPyHttpOptions::WithTls(ckGood));
  TvxWinInetTable table = vxEngineWinInetTable();
  table.HttpSendRequestA = FailingSend;
  table.InternetSetOptionA = RecordingSetOption;
  TvxWinInetTableScope scope(table);
  GFailureCode = ERROR_INTERNET_SEC_CERT_CN_INVALID;
  GFailuresLeft = 1;
  GSecurityFlagsSet = 0;
  const TResult r = GetInfo(server.Url("/echo/c"),
                            {cfIgnoreCommonNameInvalid, cfIgnoreDateInvalid, cfIgnoreUnknownAuthority,
                             cfIgnoreRevocation, cfIgnoreWrongUsage, cfIgnoreChainPolicyErrors});
  EXPECT_EQ(r.Final, psSuccess);
  EXPECT_EQ(GSecurityFlagsSet & ~SECURITY_FLAG_SECURE, 0x1000u | 0x2000u | 0x100u | 0x80u | 0x200u);

  // A plain HTTP request has no security flags to change; the same error right after the
  // repair is raised.
  TvxPyHttpServer plain;
  GFailuresLeft = 2;
  GSendCalls = 0;
  GSecurityFlagsSet = 0;
  const TResult p = GetInfo(plain.Url("/echo/c"), {cfIgnoreCommonNameInvalid});
  EXPECT_EQ(p.Final, psFailed);
  EXPECT_EQ(GSendCalls, 2);
  EXPECT_EQ(GSecurityFlagsSet, 0u);
}
