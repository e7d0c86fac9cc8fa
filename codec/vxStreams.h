#pragma once
// Two streams for request bodies: a read-only concatenation of part streams, handed to the
// transfer layer as one stream without copying, and a stream that counts bytes but keeps none.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/vxStream.h"

// Reads its parts one after the other. Its position is 64-bit, so a body with a file part of
// 2 GiB or more reads through to its end; the 32-bit Seek reports at most the largest 32-bit value.
class TvxMultiStream : public TStream {
public:
  TvxMultiStream() = default;
  // Frees the parts, last first.
  ~TvxMultiStream() override;

  // Appends a part; the multi-stream owns it from now on. Null is ignored.
  void AddStream(std::unique_ptr<TStream> stream);
  // Taking a raw pointer passes ownership as well.
  void AddStream(TStream* stream) { AddStream(std::unique_ptr<TStream>(stream)); }
  int StreamCount() const { return static_cast<int>(FStreams.size()); }
  TStream* Streams(int index) const { return FStreams.at(static_cast<size_t>(index)).get(); }

  int32_t Read(void* buffer, int32_t count) override;
  // Read-only: writes nothing and returns 0; setting the size does nothing.
  int32_t Write(const void* buffer, int32_t count) override;
  void SetSize(int64_t newSize) override;
  // The new position, clamped to 0 .. the sum of the part sizes.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int32_t Seek(int32_t offset, TSeekOrigin origin);

private:
  int64_t TotalSize() const;

  std::vector<std::unique_ptr<TStream>> FStreams;
  int64_t FPosition = 0;
};

// Keeps a position and a size but no bytes: reads leave the buffer untouched, writes are
// discarded. The request-body builder uses it for items without data of their own.
class TvxNonPersistentStream : public TStream {
public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Not clamped: any position is accepted, as for a file.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;

private:
  int64_t FPosition = 0;
  int64_t FSize = 0;
};
