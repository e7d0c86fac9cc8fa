#include "inet/vxSftpPackets.h"

namespace vxSftp {

void PutU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

void PutString(std::string& out, const void* data, size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  out.append(static_cast<const char*>(data), size);
}

void PutString(std::string& out, const std::string& text) {
  PutString(out, text.data(), text.size());
}

} // namespace vxSftp

using namespace vxSftp;

bool TvxSftpReader::Need(size_t n) {
  if (Ok_ && Data_.size() - Pos_ >= n) return true;
  Ok_ = false;
  return false;
}

uint32_t TvxSftpReader::U32() {
  if (!Need(4)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(Data_.data() + Pos_);
  Pos_ += 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t TvxSftpReader::U64() {
  const uint64_t high = U32();
  return (high << 32) | U32();
}

std::string TvxSftpReader::String() {
  const uint32_t size = U32();
  if (!Need(size)) return "";
  std::string text = Data_.substr(Pos_, size);
  Pos_ += size;
  return text;
}

TvxSftpAttributes TvxSftpReader::Attributes() {
  TvxSftpAttributes a;
  const uint32_t flags = U32();
  if (flags & kAttrSize) a.Size = U64();
  if (flags & kAttrOwner) U64();
  if (flags & kAttrPermissions) a.Directory = (U32() & 0170000) == 0040000;
  if (flags & kAttrTimes) U64();
  if (flags & kAttrExtended)
    for (uint32_t n = U32(); n > 0 && Ok_; --n) {
      String();
      String();
    }
  return a;
}

bool vxSftpCutReplies(std::string& received, std::map<uint32_t, TvxSftpReply>& replies) {
  size_t pos = 0;
  bool ok = true;
  while (received.size() - pos >= 4) {
    const std::string head = received.substr(pos, 4);
    const uint32_t length = TvxSftpReader(head).U32();
    if (length < 1 || length > kMaxPacket) {
      ok = false;
      break;
    }
    if (received.size() - pos - 4 < length) break;
    const std::string packet = received.substr(pos + 4, length);
    pos += 4 + length;
    TvxSftpReply reply;
    reply.Type = static_cast<uint8_t>(packet[0]);
    uint32_t id = 0;
    if (reply.Type == kVersion) {
      reply.Body = packet.substr(1);
    } else {
      if (packet.size() < 5) {
        ok = false;
        break;
      }
      id = TvxSftpReader(packet.substr(1, 4)).U32();
      reply.Body = packet.substr(5);
    }
    if (reply.Type == kStatus) {
      TvxSftpReader status(reply.Body);
      reply.Code = status.U32();
      reply.Message = status.String();
    }
    replies[id] = std::move(reply);
  }
  received.erase(0, pos);
  return ok;
}

bool vxSftpReadLongNames(const std::string& body, std::string& listing) {
  TvxSftpReader in(body);
  for (uint32_t n = in.U32(); n > 0 && in.Ok(); --n) {
    const std::string name = in.String();
    const std::string longName = in.String();
    in.Attributes();
    if (in.Ok() && name != "." && name != "..") listing += longName + "\r\n";
  }
  return in.Ok();
}
