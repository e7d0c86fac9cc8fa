// The run's upload rate divided among the uploads under way, and given back as they end.
#include "inet/vxInetRateShare.h"

#include <gtest/gtest.h>

#include <memory>

TEST(UploadRateShare, TheLimitIsDividedByTheUploadsUnderWay) {
  vxSetUploadRateLimit(900);
  auto first = std::make_unique<TvxUploadRateShare>();
  EXPECT_EQ(first->BytesPerSecond(), 900);
  {
    const TvxUploadRateShare second, third;
    EXPECT_EQ(first->BytesPerSecond(), 300);
    EXPECT_EQ(second.BytesPerSecond(), 300);
  }
  EXPECT_EQ(first->BytesPerSecond(), 900) << "the shares of ended uploads come back";
  vxSetUploadRateLimit(2);
  const TvxUploadRateShare a, b, c;
  EXPECT_EQ(a.BytesPerSecond(), 1) << "never 0, which would mean no limit";
  vxSetUploadRateLimit(0);
  EXPECT_EQ(first->BytesPerSecond(), 0);
}
