// The table of WinInet entry points: binding rule, calls through the slots, swapping in a scripted fake.

#include "base/vxSysUtils.h"
#include "transfer/vxWinInet.h"
#include "util/vxUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A scripted fake: records each call and answers what the script says.
std::vector<std::string> Calls;

HINTERNET FakeOpen(const char* agent, uint32_t access, const char* proxy, const char*, uint32_t flags) {
  Calls.push_back(std::string("open ") + agent + " " + std::to_string(access) + " " +
                  (proxy ? proxy : "null") + " " + std::to_string(flags));
  return 77;
}

bool FakeWrite(HINTERNET file, const void*, uint32_t size, uint32_t* written) {
  Calls.push_back("write " + std::to_string(file) + " " + std::to_string(size));
  *written = size - 1; // a short write: the caller's business
  return true;
}

uint32_t FakeSize(HINTERNET file, uint32_t* high) {
  Calls.push_back("size " + std::to_string(file));
  *high = 1;
  return 5;
}

TvxWinInetTable FakeTable() {
  TvxWinInetTable t = vxEngineWinInetTable();
  t.InternetOpenA = FakeOpen;
  t.InternetWriteFile = FakeWrite;
  t.FtpGetFileSize = FakeSize;
  return t;
}

TEST(WinInetTable, WrappersCallTheInstalledTableWithArgumentsUnchanged) {
  Calls.clear();
  const TvxWinInetTable fake = FakeTable();
  {
    TvxWinInetTableScope scope(fake);
    EXPECT_EQ(vxInternetOpen("agent", INTERNET_OPEN_TYPE_PROXY, "p:8080", nullptr, 4), 77u);
    uint32_t written = 0, high = 0;
    EXPECT_TRUE(vxInternetWriteFile(9, "abc", 3, &written));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(vxFtpGetFileSize(9, &high), 5u);
    EXPECT_EQ(high, 1u);
  }
  EXPECT_EQ(Calls, (std::vector<std::string>{"open agent 3 p:8080 4", "write 9 3", "size 9"}));
  // The scope restored the engine: a real session handle comes back.
  const HINTERNET session = vxInternetOpen("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  EXPECT_NE(session, 0u);
  EXPECT_NE(session, 77u);
  EXPECT_TRUE(vxInternetCloseHandle(session));
}

TEST(WinInetTable, AMissingSlotFailsTheBindingUntilTheTableIsComplete) {
  TvxWinInetTable broken = FakeTable();
  broken.HttpQueryInfoA = nullptr;
  TvxWinInetTableScope scope(broken);
  try {
    vxInternetOpen("a", 0, nullptr, nullptr, 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), SystemErrorText(ENOSYS));
  }
  EXPECT_FALSE(vxWinInetBound());
  // A failed binding leaves the mark clear: the next call tries again.
  broken.HttpQueryInfoA = vxEngineWinInetTable().HttpQueryInfoA;
  Calls.clear();
  EXPECT_EQ(vxInternetOpen("a", 0, nullptr, nullptr, 0), 77u);
  EXPECT_TRUE(vxWinInetBound());
}

TEST(WinInetTable, AnEmptyFileSizeSlotIsAllowedAndItsWrapperReturnsZero) {
  TvxWinInetTable noSize = FakeTable();
  noSize.FtpGetFileSize = nullptr;
  TvxWinInetTableScope scope(noSize);
  Calls.clear();
  uint32_t high = 9;
  EXPECT_EQ(vxFtpGetFileSize(3, &high), 0u);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(vxInternetOpen("a", 0, nullptr, nullptr, 0), 77u);
}

} // namespace
