/*
 * Serves a request body as one stream, either by chaining owned part streams or by counting bytes
 * that are not stored. In the chained stream a single 64-bit position decides everything: a seek
 * just moves that number, and the next read finds the part it falls in and positions that part
 * right before reading from it. Part sizes are asked for anew on each seek and read instead of
 * being cached.
 */
#include "codec/vxStreams.h"

#include <algorithm>
#include <limits>

// ---- TvxMultiStream -----------------------------------------------------------------------

TvxMultiStream::~TvxMultiStream() {
  // A vector's own destructor promises no order, so the parts are popped one by one from the back.
  while (!FStreams.empty())
    FStreams.pop_back();
}

void TvxMultiStream::AddStream(std::unique_ptr<TStream> stream) {
  if (stream) FStreams.push_back(std::move(stream));
}

int64_t TvxMultiStream::TotalSize() const {
  int64_t total = 0;
  for (const auto& part : FStreams)
    total += part->Size();
  return total;
}

int32_t TvxMultiStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t result = 0;
  int64_t before = 0; // total size of the parts before the current one
  for (const auto& part : FStreams) {
    // With parts of 10 and 20 bytes, position 6 and count 8, the first part gives 4 bytes; the
    // position is then 10, so the second part is set to 0 and gives the other 4.
    const int64_t partSize = part->Size();
    if (FPosition < before + partSize) {
      part->SetPosition(FPosition - before);
      const int32_t wanted = count - result;
      const int32_t got = part->Read(out + result, wanted);
      if (got > 0) {
        FPosition += got;
        result += got;
      }
      // A part that stops short of its end (a file shrinking under us) ends this read; the
      // next part must not be positioned before its own start.
      if (got >= wanted || FPosition < before + partSize) break;
    }
    before += partSize;
  }
  return result;
}

int32_t TvxMultiStream::Write(const void* /*buffer*/, int32_t /*count*/) {
  return 0;
}

void TvxMultiStream::SetSize(int64_t /*newSize*/) {}

int64_t TvxMultiStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t total = TotalSize();
  int64_t position = offset;
  if (origin == soCurrent)
    position = FPosition + offset;
  else if (origin == soEnd)
    position = total + offset;
  FPosition = std::clamp<int64_t>(position, 0, total);
  return FPosition;
}

// The cast picks the 64-bit overload; without it this function would call itself. The full
// position is kept and just the returned value is capped.
int32_t TvxMultiStream::Seek(int32_t offset, TSeekOrigin origin) {
  return static_cast<int32_t>(
      std::min<int64_t>(Seek(static_cast<int64_t>(offset), origin), std::numeric_limits<int32_t>::max()));
}

// ---- TvxNonPersistentStream ---------------------------------------------------------------

int32_t TvxNonPersistentStream::Read(void* /*buffer*/, int32_t count) {
  if (FPosition < 0 || count < 0) return 0;
  // A seek may have gone past the end, which makes this negative and reads as end of data.
  const int64_t left = FSize - FPosition;
  if (left <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, left));
  FPosition += n;
  return n;
}

int32_t TvxNonPersistentStream::Write(const void* /*buffer*/, int32_t count) {
  if (FPosition < 0 || count < 0 || FPosition + count == 0) return 0;
  FPosition += count;
  // Writing 5 bytes at position 15 of a 10-byte stream makes the size 20; a write inside the
  // existing range leaves it alone.
  FSize = std::max(FSize, FPosition);
  return count;
}

int64_t TvxNonPersistentStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == soCurrent)
    FPosition += offset;
  else if (origin == soEnd)
    FPosition = FSize + offset;
  else
    FPosition = offset;
  return FPosition;
}

void TvxNonPersistentStream::SetSize(int64_t newSize) {
  if (newSize == FSize) return;
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}
