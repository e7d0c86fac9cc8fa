#include "inet/vxInetFile.h"

#include <algorithm>
#include <cstring>

TvxChannelFile::TvxChannelFile(std::shared_ptr<TvxInetObject> connect, TvxCurlChannel& channel,
                               std::atomic<bool>& fileOpen, uintptr_t context)
    : TvxInetObject(INTERNET_HANDLE_TYPE_FTP_FILE, std::move(connect), context), Channel_(channel),
      FileOpen_(fileOpen) {}

TvxChannelFile::~TvxChannelFile() {
  if (Owner_) {
    Channel_.Stop();
    FileOpen_.store(false);
  }
}

void TvxChannelFile::TakeChannel() {
  Owner_ = true;
  FileOpen_.store(true);
}

size_t TvxChannelFile::OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* self = static_cast<TvxChannelFile*>(user);
  self->Accepted_ = true;
  if (self->PendingSize_ == 0) return self->Eof_ ? 0 : CURL_READFUNC_PAUSE;
  const size_t n = std::min(size * count, self->PendingSize_);
  std::memcpy(buffer, self->Pending_, n);
  self->Pending_ += n;
  self->PendingSize_ -= n;
  return n;
}

TvxPumpResult TvxChannelFile::StartUpload() {
  Channel_.SetUpload(OnRead, this);
  TakeChannel();
  // A refusal ends the transfer with its reply before libcurl asks for data.
  const TvxPumpResult result = Channel_.PumpExchange(*this, [this] { return Accepted_; });
  if (result != TvxPumpResult::Ready) Ended_ = true;
  return result;
}

bool TvxChannelFile::Write(const void* buffer, uint32_t size, uint32_t* done) {
  if (Ended_) return FailTransfer(TvxPumpResult::Done);
  if (size == 0) return vxInetSucceed();
  Pending_ = static_cast<const char*>(buffer);
  PendingSize_ = size;
  curl_easy_pause(Channel_.Easy(), CURLPAUSE_CONT);
  const TvxPumpResult result = Channel_.Pump(*this, [this] { return PendingSize_ == 0; });
  Transferred_ += size - PendingSize_;
  Pending_ = nullptr;
  PendingSize_ = 0;
  if (result == TvxPumpResult::Ready) {
    *done = size;
    uint32_t sent = size;
    Notify(INTERNET_STATUS_REQUEST_SENT, &sent, sizeof sent);
    return vxInetSucceed();
  }
  Ended_ = true;
  return FailTransfer(result);
}

bool TvxChannelFile::EndUpload() {
  Eof_ = true;
  curl_easy_pause(Channel_.Easy(), CURLPAUSE_CONT);
  // Not an exchange with a bound of its own: the last block may still be on its way over a slow link.
  const TvxPumpResult result = Channel_.Pump(*this);
  Ended_ = true;
  if (result == TvxPumpResult::Done && Channel_.Result() == CURLE_OK) return true;
  return FailTransfer(result);
}
