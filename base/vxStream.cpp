/*
 * Moves bytes between callers, memory and POSIX descriptors on top of three operations: Read,
 * Write and Seek. The exact reads and writes, the copying and the default size of TStream are
 * built from these, so a new kind of stream inherits them. The two in-memory streams share
 * templates that work on a container and a position, while descriptor streams leave the position
 * to the kernel. MoveAll resumes short transfers, and InBlocks cuts long ones to fit 32-bit
 * counts.
 */
#include "base/vxStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t CopyBlockSize = 64 * 1024;
// The buffer calls move at most 2 GiB at a time.
constexpr int64_t MaxBlockSize = 1 << 30;

// The new position of a seek over a stream of the given size; -1 for a negative result.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) {
  // A target past the end is allowed. With size 10, offset -3 from soEnd gives 7 and offset -11
  // gives -1. The sum is tested before it is made, because signed overflow is undefined.
  const int64_t base = origin == soCurrent ? position : origin == soEnd ? size : 0;
  if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) return -1;
  const int64_t target = base + offset;
  return target < 0 ? -1 : target;
}

std::string SystemText(int code) {
  std::string text = SysErrorMessage(code);
  return text.empty() ? Format("System error %d", code) : text;
}

// Calls step(done, n) over [0, size) in pieces of at most blockSize bytes.
template <class Step> void InBlocks(int64_t size, int64_t blockSize, Step step) {
  // A size of 150000 with blocks of 65536 gives steps of 65536, 65536 and 18928 bytes; a size of
  // zero or less gives none. The step has no result to stop the loop with, so it must throw on
  // failure.
  for (int64_t done = 0; done < size;) {
    const auto n = static_cast<int32_t>(std::min(size - done, blockSize));
    step(done, n);
    done += n;
  }
}

// Calls move(done) until count bytes have moved or a call moves nothing; returns the bytes moved.
template <class Move> int32_t MoveAll(int32_t count, Move move) {
  int32_t done = 0;
  // A negative count never enters the loop and returns 0, which is not less than count, so
  // ReadBuffer and WriteBuffer do not raise for it.
  while (done < count) {
    const int32_t n = move(done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// A system call repeated while a signal interrupts it.
template <class Call> auto Uninterrupted(Call call) {
  decltype(call()) n;
  do
    n = call();
  while (n < 0 && errno == EINTR);
  return n;
}

// The memory and string streams keep their bytes in a contiguous container and a position.
template <class Bytes> int32_t ReadBytes(const Bytes& data, int64_t& position, void* buffer, int32_t count) {
  const auto size = static_cast<int64_t>(data.size());
  // The position may lie past the end after a seek or a resize, and then reads as the end of the
  // data.
  if (count <= 0 || position >= size) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size - position));
  std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
  position += n;
  return n;
}

template <class Bytes> int32_t WriteBytes(Bytes& data, int64_t& position, const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // Writing past the end fills the gap with zeros: with 4 bytes held and position 6, writing 2
  // bytes resizes to 8 and leaves bytes 4 and 5 zero.
  const int64_t end = position + count;
  if (end > static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(end)); // amortised growth
  std::memcpy(data.data() + position, buffer, static_cast<size_t>(count));
  position = end;
  return count;
}

template <class Bytes>
int64_t SeekBytes(const Bytes& data, int64_t& position, int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(position, static_cast<int64_t>(data.size()), offset, origin);
  // A refused seek leaves the position where it was.
  if (target < 0) return -1;
  position = target;
  return position;
}

template <class Bytes> void ResizeBytes(Bytes& data, int64_t& position, int64_t newSize) {
  if (newSize < 0) newSize = 0;
  data.resize(static_cast<size_t>(newSize));
  if (position > newSize) position = newSize;
}

} // namespace

// ---- TStream ------------------------------------------------------------------------------

int64_t TStream::Size() {
  // Moves the real position for a moment, so the stream must not be used by another thread
  // meanwhile. A stream that cannot seek gives -1.
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

size_t ReadUpTo(TStream& source, void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    // The cap keeps the count within int32_t, whatever size_t the caller passes.
    const auto want = static_cast<int32_t>(std::min<size_t>(count - done, MaxBlockSize));
    const int32_t got = source.Read(bytes + done, want);
    // Unlike ReadBuffer, an early end is no error here: the caller learns of it from the smaller
    // result.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void WriteAll(TStream& dest, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  InBlocks(static_cast<int64_t>(size), MaxBlockSize,
           [&](int64_t done, int32_t n) { dest.WriteBuffer(bytes + done, n); });
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  // Some streams return less than asked before their end (pipes, composites): keep reading.
  if (MoveAll(count, [&](int32_t done) { return Read(p + done, count - done); }) < count)
    throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (MoveAll(count, [&](int32_t done) { return Write(p + done, count - done); }) < count)
    throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Only a count of 0 rewinds the source. A negative count, or a source that turns out empty, ends
  // at the block size test below with 0.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // The buffer is no larger than the copy: 1000 bytes need a 1000-byte buffer, 1 MiB goes through
  // 64 KiB at a time. If a block fails, the blocks before it stay written.
  const int32_t blockSize = static_cast<int32_t>(std::min<int64_t>(count, CopyBlockSize));
  if (blockSize <= 0) return 0;
  const auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize));
  InBlocks(count, blockSize, [&](int64_t, int32_t n) {
    source.ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
  });
  return count;
}

// ---- TMemoryStream ------------------------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  return ReadBytes(FData, FPosition, buffer, count);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  return WriteBytes(FData, FPosition, buffer, count);
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  return SeekBytes(FData, FPosition, offset, origin);
}

void TMemoryStream::SetSize(int64_t newSize) {
  ResizeBytes(FData, FPosition, newSize);
}

void TMemoryStream::Clear() {
  FData.clear();
  // Clearing a vector keeps its capacity; this asks for the memory to be given back too.
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t size = source.Size();
  // The full size is set first so that the blocks can be read straight into place. FPosition is
  // not used by these reads, so the stream ends up rewound. A source of unknown size (-1) leaves
  // the stream empty.
  SetSize(size);
  FPosition = 0;
  InBlocks(size, MaxBlockSize, [&](int64_t done, int32_t n) { source.ReadBuffer(FData.data() + done, n); });
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  // Takes a shared lock for the time of the load, so the open raises EFOpenError while another
  // holder has an exclusive one.
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& dest) const {
  WriteAll(dest, FData.data(), FData.size());
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---- TStringStream ------------------------------------------------------------------------

int32_t TStringStream::Read(void* buffer, int32_t count) {
  return ReadBytes(FData, FPosition, buffer, count);
}

int32_t TStringStream::Write(const void* buffer, int32_t count) {
  return WriteBytes(FData, FPosition, buffer, count);
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  return SeekBytes(FData, FPosition, offset, origin);
}

void TStringStream::SetSize(int64_t newSize) {
  ResizeBytes(FData, FPosition, newSize);
}

std::string TStringStream::ReadString(int32_t count) {
  const auto size = static_cast<int64_t>(FData.size());
  if (count <= 0 || FPosition >= size) return {};
  const auto n = static_cast<size_t>(std::min<int64_t>(count, size - FPosition));
  std::string r = FData.substr(static_cast<size_t>(FPosition), n);
  FPosition += static_cast<int64_t>(n);
  return r;
}

void TStringStream::WriteString(const std::string& s) {
  // Overwrites from the position and does not insert: "XY" written at position 2 of "abcdef" gives
  // "abXYef" and position 4.
  WriteAll(*this, s.data(), s.size());
}

// ---- THandleStream ------------------------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  // Keeps reading until count bytes have come or the end is reached, so on a pipe it can block
  // until the writer sends enough or closes. A system error raises even when earlier rounds moved
  // some bytes.
  return MoveAll(count, [&](int32_t done) {
    const ssize_t n =
        Uninterrupted([&] { return ::read(FHandle, p + done, static_cast<size_t>(count - done)); });
    if (n < 0) throw EReadError("Stream read error. " + SystemText(errno));
    return static_cast<int32_t>(n);
  });
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  return MoveAll(count, [&](int32_t done) {
    const ssize_t n =
        Uninterrupted([&] { return ::write(FHandle, p + done, static_cast<size_t>(count - done)); });
    if (n < 0) throw EWriteError("Stream write error. " + SystemText(errno));
    return static_cast<int32_t>(n);
  });
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == soCurrent) whence = SEEK_CUR;
  if (origin == soEnd) whence = SEEK_END;
  return static_cast<int64_t>(::lseek(FHandle, static_cast<off_t>(offset), whence));
}

int64_t THandleStream::Size() {
  struct stat st {};
  // Asking the system leaves the descriptor's offset alone. Other kinds of file, such as block
  // devices, report no useful size here and are measured by seeking.
  if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  return TStream::Size();
}

void THandleStream::SetSize(int64_t newSize) {
  // The negative size is tested first, so ftruncate is not called for it and EINVAL stands in for
  // errno.
  if (newSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0)
    throw EStreamError("Cannot set the stream size. " + SystemText(newSize < 0 ? EINVAL : errno));
  // ftruncate does not move the offset. Without this step, a write after shrinking from 150 to 100
  // bytes at position 150 would leave a hole of 50 zeros.
  if (Position() > newSize) SetPosition(newSize);
}

// ---- TFileStream --------------------------------------------------------------------------

namespace {

// Takes the advisory lock that stands for a share mode; false when another holder conflicts.
bool LockForShareMode(int fd, uint16_t mode, int& error) {
  int operation = 0;
  // Only the second nibble counts: fmOpenRead | fmShareDenyWrite is 0x0020 and takes the shared
  // lock. Compat and deny-none take no lock.
  switch (mode & 0x00F0) {
  case fmShareExclusive:
  case fmShareDenyRead:
    operation = LOCK_EX;
    break;
  case fmShareDenyWrite:
    operation = LOCK_SH;
    break;
  default:
    return true;
  }
  // LOCK_NB makes a conflict fail at once instead of waiting for the other holder.
  if (Uninterrupted([&] { return ::flock(fd, operation | LOCK_NB); }) == 0) return true;
  // File systems without locks (some network mounts) open the file anyway.
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return true;
  error = errno;
  return false;
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights)
    : THandleStream(-1), FFileName(fileName) {
  // All the high bits must be set, so the open and share bits never pass for a create.
  const bool create = (mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT;
  } else {
    switch (mode & 0x0003) {
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
    }
  }
  const auto fail = [&](int error) {
    const std::string text = SystemText(error);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here. The error was passed by value, so close cannot change it.
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    if (create) throw EFCreateError("Cannot create file \"" + fileName + "\". " + text);
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + text);
  };
  // Truncating happens only after the lock is held, so a refused create leaves the file intact.
  FHandle = ::open(fileName.c_str(), flags, static_cast<mode_t>(rights));
  if (FHandle < 0) fail(errno);
  struct stat st {};
  if (::fstat(FHandle, &st) == 0) {
    // A folder can be opened for reading without an error, so it has to be refused explicitly.
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (S_ISREG(st.st_mode)) FSizeAtOpen = static_cast<int64_t>(st.st_size);
  }
  int lockError = 0;
  // fmCreate alone carries no share bits and takes no lock; a share mode combined with it does.
  if (!LockForShareMode(FHandle, create ? static_cast<uint16_t>(mode & 0x00FF) : mode, lockError))
    fail(lockError);
  if (create && ::ftruncate(FHandle, 0) != 0) fail(errno);
  // Keeps the recorded size in step with the truncation; -1 stays for anything but a regular file.
  if (create && FSizeAtOpen > 0) FSizeAtOpen = 0;
}

TFileStream::~TFileStream() {
  // Closing also gives up the lock, unless the descriptor was duplicated.
  if (FHandle >= 0) ::close(FHandle);
}
