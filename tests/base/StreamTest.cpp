/*
 * Checks the stream classes from the shared base behaviour up to files on disk. Typed tests run
 * the same steps over TMemoryStream and TStringStream, small stand-alone streams isolate what the
 * base class derives by itself, and a scratch-folder fixture serves the file tests. Many checks
 * depend on the position the previous call left behind, so the order of statements within a test
 * matters.
 */
#include "base/vxStream.h"

#include "base/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace {

// Rewinds, reads the whole content and leaves the position at the end, which later checks rely on.
// The size is cast to 32 bits for ReadBuffer, so this suits small streams.
std::string ReadAll(TStream& stream) {
  std::string r(static_cast<size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  stream.ReadBuffer(r.data(), static_cast<int32_t>(r.size()));
  return r;
}

// A stream that knows only how to seek, to show the size the base class derives.
class SeekOnlyStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // The end is fixed at 1234, so a Size of 1234 can only have come from a seek to the end.
    // FPosition changes with each seek, which exposes a Size that fails to go back.
    FPosition = origin == soBeginning ? offset : origin == soCurrent ? FPosition + offset : 1234 + offset;
    return FPosition;
  }
  int64_t FPosition = 0;
};

class FileStreamDir : public TTempFolderTest {
protected:
  void WriteFile(const char* name, const std::string& content) const {
    // The temporary ofstream is destroyed at the end of the statement, so the content is flushed
    // and the file closed before the method returns.
    std::ofstream(FDir / name, std::ios::binary) << content;
  }
};

} // namespace

// The in-memory streams share one contract; run it over both.
template <class T> class InMemoryStream : public ::testing::Test {};
using InMemoryStreamTypes = ::testing::Types<TMemoryStream, TStringStream>;
TYPED_TEST_SUITE(InMemoryStream, InMemoryStreamTypes);

TYPED_TEST(InMemoryStream, ReadWriteSeekAndSize) {
  TypeParam s;
  s.WriteBuffer("hello", 5);
  EXPECT_EQ(s.Position(), 5);
  // Five bytes minus two gives position 3, so the read of 8 below gets just the two bytes "lo" and
  // the next one gets 0.
  EXPECT_EQ(s.Seek(-2, soEnd), 3);
  char buffer[8] = {};
  EXPECT_EQ(s.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(s.Read(buffer, 8), 0);
  // A negative count moves nothing and returns 0 instead of raising.
  EXPECT_EQ(s.Read(buffer, -1), 0);
  EXPECT_EQ(s.Write(buffer, -1), 0);

  // Writing past the end leaves a zero-filled gap; overwriting in the middle keeps the tail.
  s.SetPosition(7);
  // The content ends at 5 and the write starts at 7, so bytes 5 and 6 become zeros and the size
  // becomes 8.
  s.WriteBuffer("!", 1);
  EXPECT_EQ(ReadAll(s), std::string("hello\0\0!", 8));
  s.SetPosition(1);
  s.WriteBuffer("EL", 2);
  EXPECT_EQ(ReadAll(s), std::string("hELlo\0\0!", 8));

  // A seek to before the start answers -1 and leaves the position alone. It is still 8, where
  // ReadAll left it.
  EXPECT_EQ(s.Seek(-1, soBeginning), -1);
  EXPECT_EQ(s.Position(), 8);
  // Shrinking below the current position pulls the position back from 8 to the new end, 3.
  s.SetSize(3);
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(s.Position(), 3);
  EXPECT_THROW(s.ReadBuffer(buffer, 1), EReadError);
  s.SetPosition(0);
  // Three bytes are there and four are asked for: ReadBuffer raises where Read would return a
  // short count.
  EXPECT_THROW(s.ReadBuffer(buffer, 4), EReadError);
}

TYPED_TEST(InMemoryStream, CopyFromWholeOrPart) {
  TStringStream source("0123456789");
  source.SetPosition(6);
  TypeParam dest;
  // A count of 0 means the whole source, so the position 6 set above is ignored and ten bytes
  // arrive.
  EXPECT_EQ(dest.CopyFrom(source, 0), 10); // whole source, from its start
  EXPECT_EQ(ReadAll(dest), "0123456789");
  source.SetPosition(2);
  TypeParam part;
  EXPECT_EQ(part.CopyFrom(source, 3), 3); // from the current position
  EXPECT_EQ(ReadAll(part), "234");
  EXPECT_EQ(source.Position(), 5);
  source.SetPosition(8);
  // From position 8 two bytes remain, so a request for five raises.
  EXPECT_THROW(part.CopyFrom(source, 5), EReadError);
}

TEST(Stream, BaseSizeComesFromSeekingAndKeepsThePosition) {
  SeekOnlyStream s;
  s.SetPosition(17);
  EXPECT_EQ(s.Size(), 1234);
  EXPECT_EQ(s.Position(), 17);
}

TEST(Stream, ReadBufferGathersShortReads) {
  TTrickleStream source(std::string(100000, 'x') + "end", 3);
  char buffer[10];
  // At three bytes a read, ten bytes take four reads: 3, 3, 3 and 1. A single Read would leave
  // most of the buffer unfilled.
  source.ReadBuffer(buffer, 10);
  TMemoryStream dest;
  EXPECT_EQ(dest.CopyFrom(source, 0), 100003);
  EXPECT_EQ(ReadAll(dest).substr(99998), "xxend");
}

TEST(Stream, MemoryAndStringStreamExtras) {
  TStringStream s("abc");
  EXPECT_EQ(s.ReadString(2), "ab");
  // ReadString left the position at 2, so the write replaces "c" and extends the text to five
  // characters.
  s.WriteString("XYZ");
  EXPECT_EQ(s.DataString(), "abXYZ");
  EXPECT_EQ(s.ReadString(5), "");

  TMemoryStream m;
  // The source stands at its end, yet its whole content is loaded, and the target is left at its
  // start, ready for reading.
  m.LoadFromStream(s);
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 5), "abXYZ");
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
}

TEST_F(FileStreamDir, FileStreamOpenFailuresNameTheFileAndTheReason) {
  const std::string missing = PathOf("missing.txt");
  try {
    TFileStream f(missing, fmOpenRead | fmShareDenyWrite);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find(missing), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("No such file or directory"), std::string::npos) << e.Message();
  }
  EXPECT_THROW(TFileStream(PathOf("no/such/dir.txt"), fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream(FDir.string(), fmOpenRead), EFOpenError);
  // Opening for writing does not create a file that is absent; that takes fmCreate.
  EXPECT_THROW(TFileStream(PathOf("missing.txt"), fmOpenWrite), EFOpenError);
}

TEST_F(FileStreamDir, FileStreamModes) {
  {
    TFileStream f(PathOf("a.bin"), fmCreate);
    f.WriteBuffer("0123456789", 10);
  }
  {
    TFileStream f(PathOf("a.bin"), fmOpenReadWrite);
    // Position 10 - 3 = 7, so "AB" replaces bytes 7 and 8 and the final "9" survives. Opening for
    // read and write does not truncate.
    f.Seek(-3, soEnd);
    f.WriteBuffer("AB", 2);
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(ReadAll(f), "0123456AB9");
  }
  {
    TFileStream f(PathOf("a.bin"), fmOpenRead);
    char c;
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError); // opened for reading only
    EXPECT_EQ(f.Read(&c, 1), 1);
  }
  {
    TFileStream f(PathOf("a.bin"), fmOpenRead);
    EXPECT_EQ(f.SizeAtOpen(), 10);
    // The figure stays the open's; Size asks again.
    TFileStream writer(PathOf("a.bin"), fmOpenReadWrite);
    writer.Seek(0, soEnd);
    writer.WriteBuffer("C", 1);
    EXPECT_EQ(f.SizeAtOpen(), 10);
    EXPECT_EQ(f.Size(), 11);
  }
  {
    TFileStream f(PathOf("a.bin"), fmCreate); // truncates
    EXPECT_EQ(f.Size(), 0);
    EXPECT_EQ(f.SizeAtOpen(), 0);
  }
  EXPECT_EQ(TFileStream("/dev/null", fmOpenRead).SizeAtOpen(), -1); // no regular file, no figure
}

TEST_F(FileStreamDir, ShareModesAreAdvisoryLocks) {
  WriteFile("shared.txt", "keep me");
  const std::string path = PathOf("shared.txt");
  {
    TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
    // The streams conflict or coexist within one process, so a lock belongs to each open stream
    // rather than to the process.
    EXPECT_NO_THROW(TFileStream(path, fmOpenRead | fmShareDenyWrite)); // other readers are welcome
    EXPECT_NO_THROW(TFileStream(path, fmOpenRead | fmShareDenyNone));
    EXPECT_THROW(TFileStream(path, fmOpenReadWrite | fmShareExclusive), EFOpenError);
    // A refused create must not have emptied the file first.
    EXPECT_THROW(TFileStream(path, fmCreate | fmShareExclusive), EFCreateError);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 7u);
  // The reader's lock ended with its block, so the exclusive open now succeeds and in turn shuts
  // out readers.
  TFileStream exclusive(path, fmOpenReadWrite | fmShareExclusive);
  EXPECT_THROW(TFileStream(path, fmOpenRead | fmShareDenyWrite), EFOpenError);
}

TEST_F(FileStreamDir, FileStreamBeyondFourGigabytesStaysSparse) {
  // 5 GiB lies above 2^32, so an offset cut to 32 bits would land at 1 GiB and the checks below
  // would fail.
  const int64_t fiveGiB = 5LL << 30;
  TFileStream f(PathOf("big.bin"), fmCreate);
  try {
    f.SetSize(fiveGiB);
  } catch (const EStreamError& e) {
    GTEST_SKIP() << "file system refuses large files: " << e.Message();
  }
  EXPECT_EQ(f.Size(), fiveGiB);
  EXPECT_EQ(f.Seek(fiveGiB - 1, soBeginning), fiveGiB - 1);
  f.WriteBuffer("Z", 1);
  EXPECT_EQ(f.Seek(-1, soCurrent), fiveGiB - 1);
  char c = 0;
  f.ReadBuffer(&c, 1);
  EXPECT_EQ(c, 'Z');
  // Cut to 32 bits this offset would be 0. It lies in the unwritten gap, which reads as zeros.
  f.SetPosition(1LL << 32);
  f.ReadBuffer(&c, 1);
  EXPECT_EQ(c, '\0');
  struct stat st {};
  ASSERT_EQ(fstat(f.Handle(), &st), 0);
  // st_blocks counts units of 512 bytes actually allocated, so staying under 64 MiB shows that the
  // gap takes up no room on disk.
  EXPECT_LT(st.st_blocks * 512, 64LL << 20);
  f.SetSize(10);
  EXPECT_EQ(f.Position(), 10);
}

TEST_F(FileStreamDir, MemoryStreamFiles) {
  TMemoryStream m;
  m.WriteBuffer("data", 4);
  // Saving writes the whole content, whatever the position; from here on it would be just "ta".
  m.SetPosition(2);
  m.SaveToFile(PathOf("m.bin"));
  TMemoryStream loaded;
  loaded.LoadFromFile(PathOf("m.bin"));
  EXPECT_EQ(ReadAll(loaded), "data");
}
