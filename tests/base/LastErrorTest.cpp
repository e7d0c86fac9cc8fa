/*
 * Checks that an error code set on one thread stays invisible to another.
 */
#include "base/vxLastError.h"

#include <gtest/gtest.h>
#include <thread>

TEST(LastError, IsKeptPerThread) {
  SetLastError(12002);
  uint32_t seenOnOther = 1;
  std::thread([&] { seenOnOther = GetLastError(); }).join();
  EXPECT_EQ(seenOnOther, 0u);
  EXPECT_EQ(GetLastError(), 12002u);
}
