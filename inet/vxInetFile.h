#pragma once
// What the FTP and SFTP units share: the claim of a connect for one operation, the search handle of a
// FindFirstFile, and the file handle that works on its connect's channel, with the hand-over of a streamed
// upload's blocks to libcurl.

#include "base/vxLastError.h"
#include "inet/vxInetCore.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

// A search handle: the one entry its FindFirstFile reported; InternetFindNextFileA finds no more.
class TvxInetFind : public TvxInetObject {
public:
  TvxInetFind(std::shared_ptr<TvxInetObject> connect, uintptr_t context)
      : TvxInetObject(INTERNET_HANDLE_TYPE_FTP_FIND, std::move(connect), context) {}
};

// An absolute path that can travel inside a URL or a protocol command: a line break or a zero would end
// it early.
inline bool vxIsSafeAbsolutePath(const char* path) {
  return path && *path == '/' && !std::strpbrk(path, "\r\n");
}

// A connect claimed for one operation: the call is its own until this goes (the call is let go first).
template <class TConnect> struct TvxClaimedConnect {
  std::shared_ptr<TConnect> Connect;
  std::optional<TvxInetCall> Call;
  explicit operator bool() const { return Connect != nullptr; }
};

// The connect of an operation with the call its own, once the paths are safe and no file is open on it;
// empty with the last error set.
template <class TConnect> TvxClaimedConnect<TConnect> vxClaimConnect(HINTERNET hConnect, bool pathsSafe) {
  TvxClaimedConnect<TConnect> claim;
  if (!pathsSafe) {
    vxInetFail(ERROR_INVALID_PARAMETER);
    return claim;
  }
  std::shared_ptr<TConnect> connect = vxInetGet<TConnect>(hConnect);
  if (!connect) return claim;
  if (connect->FileOpen.load()) {
    vxInetFail(ERROR_FTP_TRANSFER_IN_PROGRESS);
    return claim;
  }
  claim.Call.emplace(*connect);
  if (!*claim.Call) {
    vxInetFail(ERROR_FTP_TRANSFER_IN_PROGRESS);
    return claim;
  }
  if (connect->IsClosed()) {
    vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
    return claim;
  }
  claim.Connect = std::move(connect);
  return claim;
}

// Runs `operation` on the claimed connect.
template <class TConnect, class TOperation>
bool vxRunOnConnect(HINTERNET hConnect, bool pathsSafe, TOperation operation) {
  const TvxClaimedConnect<TConnect> claim = vxClaimConnect<TConnect>(hConnect, pathsSafe);
  return claim && operation(*claim.Connect);
}

// Publishes a new connect's handle and logs it in under a call of its own; a failed login closes the
// handle again and keeps the login's error.
template <class TConnect> HINTERNET vxAddLoggedInConnect(const std::shared_ptr<TConnect>& connect) {
  const HINTERNET handle = vxInetAddHandle(connect);
  if (!handle) return 0;
  bool ok;
  {
    TvxInetCall call(*connect);
    ok = connect->Login();
  }
  if (ok) return handle;
  const uint32_t error = GetLastError();
  InternetCloseHandle(handle);
  return vxInetFailHandle(error);
}

// FindFirstFile on the claimed connect: `find` fills in the entry; the search handle is made once it did.
template <class TConnect, class TFind>
HINTERNET vxFindFirstOnConnect(HINTERNET hConnect, bool pathSafe, WIN32_FIND_DATAA* findData,
                               uintptr_t context, TFind find) {
  WIN32_FIND_DATAA data;
  std::shared_ptr<TConnect> connect;
  {
    TvxClaimedConnect<TConnect> claim = vxClaimConnect<TConnect>(hConnect, pathSafe);
    if (!claim || !find(*claim.Connect, data)) return 0;
    connect = claim.Connect;
  }
  const HINTERNET handle = vxInetAddHandle(std::make_shared<TvxInetFind>(connect, context));
  if (!handle) return 0;
  if (findData) *findData = data;
  vxInetSucceed();
  return handle;
}

// A file handle on its connect's channel: one file per connect at a time, and a call on the file is a call
// on the connect. An upload streams the blocks written: the read callback pauses libcurl until a block is
// pending, and the end of the data completes the transfer.
class TvxChannelFile : public TvxInetObject {
public:
  TvxChannelFile(std::shared_ptr<TvxInetObject> connect, TvxCurlChannel& channel, std::atomic<bool>& fileOpen,
                 uintptr_t context);
  // An unfinished transfer is abandoned.
  ~TvxChannelFile() override;

  std::mutex& CallLock() override { return Parent()->CallLock(); }
  // Hands one block on and pumps until libcurl took it.
  bool Write(const void* buffer, uint32_t size, uint32_t* done) override;

protected:
  // Reports a transfer of the channel that did not succeed, as the connect does.
  virtual bool FailTransfer(TvxPumpResult result) = 0;
  // The file holds the connect's channel until it is closed.
  void TakeChannel();
  // Sets the prepared channel up to upload the blocks written, takes it, and pumps until libcurl asks for
  // data: the server accepted the file. Anything but Ready ends the transfer.
  TvxPumpResult StartUpload();
  // Signals the end of the data and pumps until the transfer ends; false with the failure reported.
  bool EndUpload();

  TvxCurlChannel& Channel_;
  bool Ended_ = false;       // the transfer is over (Result of the channel tells how)
  uint64_t Transferred_ = 0; // bytes of the upload libcurl took

private:
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  std::atomic<bool>& FileOpen_;
  bool Owner_ = false;
  bool Accepted_ = false;         // the read callback ran: the server took the file
  const char* Pending_ = nullptr; // the block being handed on
  size_t PendingSize_ = 0;
  bool Eof_ = false;
};
