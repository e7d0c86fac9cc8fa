// A request that the server never answers: cancelled by closing a handle from another thread, or ended by
// the receive time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "inet/vxInetHttp.h"
#include "servers/HttpServer.h"
#include "tests/inet/HttpTestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// The main thread sits in a send to /stall while a second thread closes one of its handles. A row
// passes when the send fails with the cancelled error and returns soon after the close.
TEST(HttpCancel, CloseFromAnotherThreadEndsAStalledRequest) {
  TvxPyHttpServer server;
  enum TWhat { wRequest, wSession };
  struct Case {
    const char* Name;
    TWhat Close;
    bool Streamed;
  } cases[] = {
      {"close the request, whole send", wRequest, false},
      {"close the session, whole send", wSession, false},
      {"close the request, streamed send", wRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpHandle session = HttpTestSession();
    THttpHandle connect = HttpTestConnect(session, "127.0.0.1", server.Port());
    THttpHandle request = HttpTestRequest(connect, "PUT", "/stall");
    // Copied out as a plain value before the thread starts, so the closer never touches the
    // THttpHandle objects that the main thread owns.
    const HINTERNET victim = c.Close == wRequest ? request.get() : session.get();

    std::atomic<int64_t> closedAt{0};
    std::thread closer([&] {
      // Gives the send time to reach the stalled server, so that the close lands on a call in
      // progress.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Stored before the close, so the measured delay includes InternetCloseHandle itself.
      closedAt = Clock::now().time_since_epoch().count();
      InternetCloseHandle(victim);
    });
    // Blocks of 2 split "body" into two writes, "bo" and "dy". Any of the streamed steps may be
    // the one that is cut off, and each makes the helper return false.
    const bool sent = c.Streamed ? HttpTestStreamSend(request, "body", 2)
                                 : HttpSendRequestA(request, nullptr, 0, "body", 4);
    // Read at once, before another call on this thread can replace it.
    const uint32_t error = GetLastError();
    const auto returnedAt = Clock::now();
    // A joinable std::thread must not be destroyed, and closedAt is certain to be set only after
    // the join.
    closer.join();

    EXPECT_FALSE(sent);
    EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
    // Rebuilds the time point from the stored ticks: a close at 200 ms and a return at 230 ms
    // count as 30 ms.
    EXPECT_LT(returnedAt - Clock::time_point(Clock::duration(closedAt.load())),
              std::chrono::milliseconds(500));
    // The closed handles are gone; do not close them again.
    if (c.Close == wSession) {
      session.Release();
      connect.Release();
    }
    request.Release();
  }
}

TEST(HttpCancel, ReceiveTimeOutEndsAStalledRequest) {
  TvxPyHttpServer server;
  THttpHandle session = HttpTestSession();
  THttpHandle connect = HttpTestConnect(session, "127.0.0.1", server.Port());
  THttpHandle request = HttpTestRequest(connect, "GET", "/stall");
  // In milliseconds, and set before the send it limits. The lower bound below uses the same 300,
  // so a send that fails sooner for another reason is noticed.
  uint32_t timeout = 300;
  ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
  const auto start = Clock::now();
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // The same server still answers other requests.
  THttpHandle next = HttpTestRequest(connect, "GET", "/echo/after");
  ASSERT_TRUE(HttpSendRequestA(next, nullptr, 0, nullptr, 0));
  EXPECT_EQ(HttpTestStatus(next), 200u);
}
