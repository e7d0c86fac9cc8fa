#pragma once
// The SFTP version 3 wire format: the fields a request is built from, the reader of a reply's fields,
// and the cutting of received bytes into replies. Everything read here comes from the server: a short or
// malformed field reads as empty and marks the reader failed, never reading past its data.

#include <cstdint>
#include <map>
#include <string>

namespace vxSftp {

// Packet types.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kWrite = 6,
  kSetStat = 9,
  kOpenDir = 11,
  kReadDir = 12,
  kRemove = 13,
  kMakeDir = 14,
  kRemoveDir = 15,
  kStat = 17,
  kRename = 18,
  kExtended = 200,
  kStatus = 101,
  kHandle = 102,
  kName = 104,
  kAttrs = 105
};
constexpr uint32_t kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10;
constexpr uint32_t kAttrSize = 0x1, kAttrOwner = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                   kAttrExtended = 0x80000000u;
constexpr uint32_t kStatusOk = 0, kStatusEof = 1, kStatusNoSuchFile = 2, kStatusPermissionDenied = 3;
// The largest reply taken; a longer length field means the stream is not SFTP.
constexpr uint32_t kMaxPacket = 16 * 1024 * 1024;

void PutU32(std::string& out, uint32_t v);
void PutU64(std::string& out, uint64_t v);
void PutString(std::string& out, const void* data, size_t size);
void PutString(std::string& out, const std::string& text);

} // namespace vxSftp

// An SFTP answer: a status (Code, Message) or the data of a HANDLE, NAME, ATTRS or DATA reply.
struct TvxSftpReply {
  uint8_t Type = 0;
  uint32_t Code = 0; // a status: 0 OK, 1 EOF, 2 no such file, 3 permission denied, 4 failure
  std::string Message;
  std::string Body; // the reply after its id (after the type for VERSION)
};

// A file's type and size as STAT tells them.
struct TvxSftpAttributes {
  bool Directory = false;
  uint64_t Size = 0;
};

// Reads the fields of a reply in order.
class TvxSftpReader {
public:
  explicit TvxSftpReader(const std::string& data) : Data_(data) {}
  uint32_t U32();
  uint64_t U64();
  std::string String();
  TvxSftpAttributes Attributes();
  bool Ok() const { return Ok_; }

private:
  bool Need(size_t n);
  const std::string& Data_;
  size_t Pos_ = 0;
  bool Ok_ = true;
};

// Cuts the whole packets at the front of `received` into replies by id (VERSION under 0) and leaves what
// is not yet whole; false when a packet is malformed (the stream cannot be followed any more).
bool vxSftpCutReplies(std::string& received, std::map<uint32_t, TvxSftpReply>& replies);

// Appends the long ("ls -l") names of a NAME reply, "." and ".." left out, each ended by CR LF; false when
// the reply is short.
bool vxSftpReadLongNames(const std::string& body, std::string& listing);
