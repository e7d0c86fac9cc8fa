/*
 * Checks two streams on small in-memory data: one presents several owned streams as a single
 * read-only sequence, the other keeps just a size and a position and drops the bytes written to
 * it. Each test builds its own stream and moves it step by step, so many expected values depend on
 * the position left by the call before.
 */
#include "codec/vxStreams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A part that records when it is freed.
class TTrackedStream : public TStringStream {
public:
  TTrackedStream(std::string data, std::vector<std::string>& freed, std::string name)
      : TStringStream(std::move(data)), FFreed(freed), FName(std::move(name)) {}
  ~TTrackedStream() override { FFreed.push_back(FName); }

private:
  // A reference, so the list must outlive the part; the ownership test declares it outside the
  // scope that destroys the streams.
  std::vector<std::string>& FFreed;
  std::string FName;
};

std::string ReadString(TStream& stream, int32_t count) {
  std::string buffer(static_cast<size_t>(count), '\0');
  // Cutting the buffer to the returned count lets one comparison check both the length and the
  // bytes of a short read.
  buffer.resize(static_cast<size_t>(stream.Read(buffer.data(), count)));
  return buffer;
}

} // namespace

TEST(MultiStream, ReadsPartsInOrderAcrossEmptyOnes) {
  TvxMultiStream multi;
  multi.AddStream(std::make_unique<TStringStream>("abc"));
  multi.AddStream(std::make_unique<TStringStream>(""));
  multi.AddStream(std::make_unique<TStringStream>("defg"));
  EXPECT_EQ(multi.Size(), 7);
  EXPECT_EQ(ReadString(multi, 5), "abcde");
  EXPECT_EQ(multi.Position(), 5);
  EXPECT_EQ(ReadString(multi, 10), "fg");
  EXPECT_EQ(ReadString(multi, 10), "");

  // Reads from anywhere, whatever positions the parts were left at.
  multi.Seek(-5, soEnd);
  // The seek gave 7 - 5 = 2, so this read starts inside the first part and crosses the empty one.
  EXPECT_EQ(ReadString(multi, 3), "cde");
  multi.SetPosition(1);
  EXPECT_EQ(ReadString(multi, 7), "bcdefg");
}

TEST(MultiStream, SeekClampsAndWritesAreRefused) {
  TvxMultiStream multi;
  multi.AddStream(std::make_unique<TStringStream>("abc"));
  multi.AddStream(std::make_unique<TStringStream>("defg"));
  EXPECT_EQ(multi.Seek(int64_t{100}, soBeginning), 7);
  EXPECT_EQ(multi.Seek(int64_t{-1}, soBeginning), 0);
  EXPECT_EQ(multi.Seek(int32_t{2}, soCurrent), 2);
  EXPECT_EQ(multi.Seek(int32_t{-10}, soCurrent), 0);
  EXPECT_EQ(multi.Seek(int64_t{1}, soEnd), 7);

  multi.SetPosition(0);
  EXPECT_EQ(multi.Write("xyz", 3), 0);
  multi.SetSize(1);
  EXPECT_EQ(multi.Size(), 7);
  EXPECT_EQ(ReadString(multi, 7), "abcdefg");

  // The size is taken afresh: a part that grows moves the end.
  static_cast<TStringStream*>(multi.Streams(1))->Seek(0, soEnd);
  // The seek before this makes the write append; the total becomes 3 + 5 = 8.
  static_cast<TStringStream*>(multi.Streams(1))->WriteString("h");
  EXPECT_EQ(multi.Seek(int64_t{0}, soEnd), 8);
}

TEST(MultiStream, OwnsItsPartsAndFreesThemLastFirst) {
  std::vector<std::string> freed;
  {
    TvxMultiStream multi;
    multi.AddStream(std::make_unique<TTrackedStream>("1", freed, "first"));
    multi.AddStream(new TTrackedStream("2", freed, "second"));
    // An empty pointer is not added, so the count stays 2.
    multi.AddStream(std::unique_ptr<TStream>());
    EXPECT_EQ(multi.StreamCount(), 2);
    EXPECT_TRUE(freed.empty());
  }
  EXPECT_EQ(freed, (std::vector<std::string>{"second", "first"}));
}

TEST(NonPersistentStream, CountsBytesWithoutKeepingThem) {
  TvxNonPersistentStream stream;
  EXPECT_EQ(stream.Size(), 0);
  char buffer[20];
  EXPECT_EQ(stream.Read(buffer, 20), 0);

  EXPECT_EQ(stream.Write("0123456789", 10), 10);
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 10);
  stream.SetPosition(0);
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(stream.Read(buffer, 20), 10);
  // The read reports 10 bytes and advances, yet leaves the caller's buffer untouched.
  EXPECT_EQ(std::string(buffer, 20), std::string(20, '#'));
  EXPECT_EQ(stream.Position(), 10);

  // Positions are not clamped; writing beyond the end grows the size.
  EXPECT_EQ(stream.Seek(100, soBeginning), 100);
  EXPECT_EQ(stream.Read(buffer, 5), 0);
  EXPECT_EQ(stream.Write(buffer, 5), 5);
  EXPECT_EQ(stream.Size(), 105);
  // 105 - 110 = -5. Reads and writes there return 0 and do not move, hence -5 + 3 = -2 below.
  EXPECT_EQ(stream.Seek(-110, soEnd), -5);
  EXPECT_EQ(stream.Read(buffer, 5), 0);
  EXPECT_EQ(stream.Write(buffer, 5), 0);
  EXPECT_EQ(stream.Seek(3, soCurrent), -2);
}

TEST(NonPersistentStream, SetSizeMovesAPositionBeyondTheNewEnd) {
  TvxNonPersistentStream stream;
  stream.Write("0123456789", 10);
  stream.SetSize(4);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(stream.Position(), 4);
  stream.SetPosition(1);
  stream.SetSize(50);
  EXPECT_EQ(stream.Position(), 1);
  char buffer[64];
  // From position 1 of 50, 49 bytes remain of the 64 requested.
  EXPECT_EQ(stream.Read(buffer, 64), 49);
  EXPECT_EQ(stream.Write(buffer, -1), 0);
  stream.SetPosition(0);
  EXPECT_EQ(stream.Write(buffer, 0), 0); // position + count is 0
}
