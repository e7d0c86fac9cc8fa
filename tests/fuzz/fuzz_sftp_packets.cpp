// What an SFTP server sends is cut into replies and read field by field: any bytes, arriving in two
// pieces split anywhere, must be read without crashing or undefined behaviour, the same replies must come
// out as from one piece, and what is left must be less than one whole packet.

#include "inet/vxSftpPackets.h"

#include "tests/fuzz/FuzzSupport.h"

namespace {

// Cuts `stream` arriving in pieces at `split`; the replies, and whether the stream stayed well-formed.
bool CutInPieces(const std::string& stream, size_t split, std::map<uint32_t, TvxSftpReply>& replies,
                 std::string& left) {
  left = stream.substr(0, split);
  if (!vxSftpCutReplies(left, replies)) return false;
  left += stream.substr(split);
  return vxSftpCutReplies(left, replies);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = stream.empty() ? 0 : data[0] % (stream.size() + 1);
  std::map<uint32_t, TvxSftpReply> whole, pieces;
  std::string leftWhole = stream, leftPieces;
  const bool okWhole = vxSftpCutReplies(leftWhole, whole);
  const bool okPieces = CutInPieces(stream, split, pieces, leftPieces);
  FuzzCheck(okWhole == okPieces, "the split changes whether the stream is well-formed");
  if (okWhole) {
    FuzzCheck(whole.size() == pieces.size() && leftWhole == leftPieces, "the split changes the replies");
    if (leftWhole.size() >= 4) {
      const uint32_t length = TvxSftpReader(leftWhole.substr(0, 4)).U32();
      FuzzCheck(leftWhole.size() < 4 + static_cast<size_t>(length), "a whole packet was left uncut");
    }
  }
  for (const auto& [id, reply] : whole) {
    TvxSftpReader fields(reply.Body);
    fields.Attributes();
    std::string listing;
    vxSftpReadLongNames(reply.Body, listing);
    TvxSftpReader(reply.Body).String();
  }
  return 0;
}
