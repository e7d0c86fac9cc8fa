#pragma once
// The upload rate of the whole process, shared evenly by the uploads under way: each upload holds a
// share while its transfer runs and may send the limit divided by the uploads running at that moment,
// so the shares grow as uploads end and shrink as others start.

#include <cstdint>

// Bytes per second for all uploads together; 0 (the default) for no limit.
void vxSetUploadRateLimit(int64_t bytesPerSecond);
int64_t vxUploadRateLimit();

class TvxUploadRateShare {
public:
  TvxUploadRateShare();  // joins the uploads under way
  ~TvxUploadRateShare(); // leaves them, the others' shares growing
  TvxUploadRateShare(const TvxUploadRateShare&) = delete;
  TvxUploadRateShare& operator=(const TvxUploadRateShare&) = delete;

  // What this upload may send now, in bytes per second (at least 1); 0 when there is no limit.
  int64_t BytesPerSecond() const;
};
