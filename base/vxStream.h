#pragma once
// Byte streams: the abstract stream (size by seeking), memory and string streams, and file
// streams over POSIX descriptors with 64-bit positions and advisory share modes.

#include "base/vxSysUtils.h"

#include <cstdint>
#include <string>
#include <vector>

class EStreamError : public Exception {
public:
  using Exception::Exception;
};
class EFileStreamError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EFileStreamError {
public:
  using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
public:
  using EFileStreamError::EFileStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };
constexpr TSeekOrigin soFromBeginning = soBeginning;
constexpr TSeekOrigin soFromCurrent = soCurrent;
constexpr TSeekOrigin soFromEnd = soEnd;

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Return the number of bytes moved (0 at the end); a negative count moves nothing.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position (-1 when the stream cannot seek there).
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  // Seeks to the end and back unless a stream knows better.
  virtual int64_t Size();
  // Streams that cannot change their size ignore it.
  virtual void SetSize(int64_t newSize);

  // Move exactly count bytes or raise EReadError / EWriteError.
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies count bytes from the source's current position; count 0 copies the whole source
  // from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// Writes size bytes in as many WriteBuffer calls as it takes (each moves at most 2 GiB).
void WriteAll(TStream& dest, const void* data, size_t size);
// Reads up to count bytes, calling Read until it has them or the source ends; returns the
// bytes read.
size_t ReadUpTo(TStream& source, void* buffer, size_t count);

// Contiguous bytes in memory; Memory() stays valid until the next change of size.
class TMemoryStream : public TStream {
public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();
  // Replace the content by the whole source (from its start) and rewind.
  void LoadFromStream(TStream& source);
  void LoadFromFile(const std::string& fileName);
  // Write the whole content, whatever the position.
  void SaveToStream(TStream& dest) const;
  void SaveToFile(const std::string& fileName) const;

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// A stream over a std::string of bytes.
class TStringStream : public TStream {
public:
  explicit TStringStream(std::string data = {}) : FData(std::move(data)) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  const std::string& DataString() const { return FData; }
  // Reads up to count bytes from the position.
  std::string ReadString(int32_t count);
  void WriteString(const std::string& s);

private:
  std::string FData;
  int64_t FPosition = 0;
};

// A stream over a descriptor it does not own. Read and write errors of the system raise
// EReadError / EWriteError with the system's text.
class THandleStream : public TStream {
public:
  explicit THandleStream(int handle) : FHandle(handle) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // Grows sparsely or truncates; raises EStreamError on failure.
  void SetSize(int64_t newSize) override;
  int Handle() const { return FHandle; }

protected:
  int FHandle;
};

// Open modes (low nibble) and share modes (second nibble), combined with "|".
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A file opened by name and closed by the destructor. Share modes are advisory locks (flock):
// deny-write takes a shared lock, exclusive and deny-read an exclusive one, where the file
// system supports them; a conflicting lock held elsewhere makes the open fail. A failing open
// raises EFOpenError (EFCreateError for fmCreate) naming the file and the system's text.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights = 0666);
  ~TFileStream() override;
  const std::string& FileName() const { return FFileName; }
  // The size of a regular file as the open found it (-1 for anything else): for callers that check
  // the size right after the open and need not ask the system again.
  int64_t SizeAtOpen() const { return FSizeAtOpen; }

private:
  std::string FFileName;
  int64_t FSizeAtOpen = -1;
};
