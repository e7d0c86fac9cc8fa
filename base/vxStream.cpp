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

// The new position of a seek over a stream of the given size; -1 for a negative result.
int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
  case soBeginning:
    base = 0;
    break;
  case soCurrent:
    base = position;
    break;
  case soEnd:
    base = size;
    break;
  }
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset)) return -1;
  const int64_t target = base + offset;
  return target < 0 ? -1 : target;
}

std::string SystemText(int code) {
  std::string text = SysErrorMessage(code);
  return text.empty() ? Format("System error %d", code) : text;
}

} // namespace

// ---- TStream ------------------------------------------------------------------------------

int64_t TStream::Size() {
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  // Some streams return less than asked before their end (pipes, composites): keep reading.
  while (done < count) {
    const int32_t n = Read(p + done, count - done);
    if (n <= 0) throw EReadError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t n = Write(p + done, count - done);
    if (n <= 0) throw EWriteError("Stream write error");
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const int32_t blockSize = static_cast<int32_t>(std::min<int64_t>(count, CopyBlockSize));
  if (blockSize <= 0) return 0;
  const auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(blockSize));
  int64_t left = count;
  while (left > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, blockSize));
    source.ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
    left -= n;
  }
  return count;
}

// ---- TMemoryStream ------------------------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  const auto size = static_cast<int64_t>(FData.size());
  if (count <= 0 || FPosition >= size) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size - FPosition));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end)); // amortised growth
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(FPosition, static_cast<int64_t>(FData.size()), offset, origin);
  if (target < 0) return -1;
  FPosition = target;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  FData.resize(static_cast<size_t>(newSize));
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t size = source.Size();
  SetSize(size);
  FPosition = 0;
  int64_t done = 0;
  while (done < size) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
    source.ReadBuffer(FData.data() + done, n);
    done += n;
  }
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& dest) const {
  const auto size = static_cast<int64_t>(FData.size());
  int64_t done = 0;
  while (done < size) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
    dest.WriteBuffer(FData.data() + done, n);
    done += n;
  }
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---- TStringStream ------------------------------------------------------------------------

int32_t TStringStream::Read(void* buffer, int32_t count) {
  const auto size = static_cast<int64_t>(FData.size());
  if (count <= 0 || FPosition >= size) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, size - FPosition));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TStringStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const int64_t end = FPosition + count;
  if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(FPosition, static_cast<int64_t>(FData.size()), offset, origin);
  if (target < 0) return -1;
  FPosition = target;
  return FPosition;
}

void TStringStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  FData.resize(static_cast<size_t>(newSize));
  if (FPosition > newSize) FPosition = newSize;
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
  size_t done = 0;
  while (done < s.size()) {
    const auto n = static_cast<int32_t>(std::min<size_t>(s.size() - done, 1 << 30));
    WriteBuffer(s.data() + done, n);
    done += static_cast<size_t>(n);
  }
}

// ---- THandleStream ------------------------------------------------------------------------

int32_t THandleStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Stream read error. " + SystemText(errno));
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError("Stream write error. " + SystemText(errno));
    }
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == soCurrent) whence = SEEK_CUR;
  if (origin == soEnd) whence = SEEK_END;
  return static_cast<int64_t>(::lseek(FHandle, static_cast<off_t>(offset), whence));
}

int64_t THandleStream::Size() {
  struct stat st {};
  if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  return TStream::Size();
}

void THandleStream::SetSize(int64_t newSize) {
  if (newSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0)
    throw EStreamError("Cannot set the stream size. " + SystemText(newSize < 0 ? EINVAL : errno));
  if (Position() > newSize) SetPosition(newSize);
}

// ---- TFileStream --------------------------------------------------------------------------

namespace {

// Takes the advisory lock that stands for a share mode; false when another holder conflicts.
bool LockForShareMode(int fd, uint16_t mode, int& error) {
  int operation = 0;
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
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // File systems without locks (some network mounts) open the file anyway.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return true;
    error = errno;
    return false;
  }
  return true;
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights)
    : THandleStream(-1), FFileName(fileName) {
  const bool create = (mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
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
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    if (create) throw EFCreateError("Cannot create file \"" + fileName + "\". " + text);
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + text);
  };
  // Truncating happens only after the lock is held, so a refused create leaves the file intact.
  FHandle = ::open(fileName.c_str(), flags & ~O_TRUNC, static_cast<mode_t>(rights));
  if (FHandle < 0) fail(errno);
  struct stat st {};
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR);
  int lockError = 0;
  if (!LockForShareMode(FHandle, create ? static_cast<uint16_t>(mode & 0x00FF) : mode, lockError))
    fail(lockError);
  if (create && ::ftruncate(FHandle, 0) != 0) fail(errno);
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}
