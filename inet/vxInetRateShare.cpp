#include "inet/vxInetRateShare.h"

#include <algorithm>
#include <atomic>

namespace {

// One limit per process, like the connection pool it paces: a run's rate is the sum of its connections'.
std::atomic<int64_t> Limit{0};
std::atomic<int> Holders{0};

} // namespace

void vxSetUploadRateLimit(int64_t bytesPerSecond) {
  Limit = std::max<int64_t>(0, bytesPerSecond);
}

int64_t vxUploadRateLimit() {
  return Limit;
}

TvxUploadRateShare::TvxUploadRateShare() {
  ++Holders;
}

TvxUploadRateShare::~TvxUploadRateShare() {
  --Holders;
}

int64_t TvxUploadRateShare::BytesPerSecond() const {
  const int64_t limit = Limit;
  if (limit == 0) return 0;
  return std::max<int64_t>(1, limit / std::max(1, Holders.load()));
}
