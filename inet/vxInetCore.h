#pragma once
// The engine's core, in one include for the protocol units: objects and the handle table
// (vxInetHandles.h), option storage (vxInetOptions.h), errors and the thread's last response
// (vxInetErrors.h), the libcurl pump with cancellation and the login through the pool (vxInetChannel.h);
// connections reused across handles live in vxInetPool.h. The core's own entry points (InternetOpenA,
// InternetConnectA, InternetReadFile, ...) are in vxInetCore.cpp, InternetCloseHandle in vxInetHandles.cpp,
// the option entry points in vxInetOptions.cpp.
//
// How an operation is built on the core (the FTP operations in vxInetFtp.cpp are the worked example; an
// HTTP operation in vxInetHttp.cpp follows the same steps):
//
//   bool HttpSendRequestA(HINTERNET hRequest, ...) {
//     auto req = vxInetGet<TvxHttpRequestObject>(hRequest); // null: last error already set
//     if (!req) return false;
//     TvxInetCall call(*req);                                 // one call at a time per channel owner
//     if (!call) return vxInetFail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
//     TvxCurlChannel& ch = req->Channel;                      // an HTTP request owns its channel
//     ch.Reset(*req, false);       // engine defaults: cache, time-outs of the handle, cancel hooks
//     req->Session().ApplyProxy(ch.Easy(), "http");            // then the operation's own curl options
//     curl_easy_setopt(ch.Easy(), CURLOPT_URL, ...);
//     switch (ch.Pump(*req, [&] { return headerDone; })) {     // runs the multi on this thread
//     case TvxPumpResult::Ready: ...;                          // your condition holds, transfer goes on
//     case TvxPumpResult::Done: if (ch.Result() != CURLE_OK) return vxInetFailCurl(ch.Result()); ...
//     case TvxPumpResult::Cancelled: return vxInetFail(ERROR_INTERNET_OPERATION_CANCELLED);
//     }
//     return vxInetSucceed();
//   }
//
// - InternetReadFile/InternetWriteFile/InternetSetFilePointer (vxInetCore.cpp) take the TvxInetCall and call
//   the object's virtual Read/Write/SetFilePointer; an HTTP request object overrides them.
// - InternetConnectA (vxInetCore.cpp) calls the connect factory its service lists in vxInetProtocols(): each
//   protocol unit offers one (vxFtpConnect, vxHttpConnect, vxSftpConnect); the core includes none of them.
// - An object is a TvxInetObject subclass made with std::make_shared<T>(parent, ...) and published with
//   vxInetAddHandle; InternetCloseHandle cancels pumps under the handle (from any thread) and, when no call
//   is busy on it, first calls its Finish() on the closing thread (to complete a streamed send).
// - Operations on a connect that logs in (FTP, SFTP) claim it with vxClaimConnect or vxRunOnConnect
//   (vxInetFile.h), and a file handle on the connect's channel derives from TvxChannelFile there, which
//   streams an upload's blocks.
// - Streaming: ch.SetUpload(read, data) makes the transfer an upload; return CURL_READFUNC_PAUSE from the
//   read callback when no block is pending; to hand on a block, set it, curl_easy_pause(easy,
//   CURLPAUSE_CONT) on the pumping thread and Pump until it is taken.
// - Never call curl_easy_perform: each channel's easy handle lives in its own multi handle, whose cache keeps
//   the channel's connection between its transfers. Between handles, connections are reused only whole:
//   a closed handle parks its easy and multi handle in the pool (vxInetPool.h) under a key of everything
//   the connection was made under, and a new one with the same key adopts them (vxLoginThroughPool: a
//   parked, logged-in connection is taken without a transfer). A channel makes handles of its own only at
//   its first Reset, when the pool had none for it.
// - Errors: vxInetFail(code) sets the last error and returns false; vxInetFailCurl maps a CURLcode;
//   vxInetFailExtended(code, text) keeps the server's text for InternetGetLastResponseInfoA (12003).

#include "inet/vxInet.h"
#include "inet/vxInetChannel.h"
#include "inet/vxInetErrors.h"
#include "inet/vxInetHandles.h"
#include "inet/vxInetOptions.h"
#include "inet/vxInetPool.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

// `text` with the bytes of `unsafe`, control bytes and those from 127 up percent-encoded; a text with none
// of them (the common case) is returned as it is.
std::string vxInetPercentEncode(const std::string& text, std::string_view unsafe);

// ---- Protocols ----------------------------------------------------------------------------------------

// Makes a connect handle of one service (port 0: the protocol's default) and, where the protocol logs in
// at the connect, logs in.
using TvxConnectFactory = HINTERNET (*)(const std::shared_ptr<TvxInetSession>& session,
                                        const std::string& server, INTERNET_PORT port,
                                        const std::string& userName, const std::string& password,
                                        uint32_t flags, uintptr_t context);
struct TvxInetProtocol {
  uint32_t Service; // INTERNET_SERVICE_*
  TvxConnectFactory Connect;
};
// The services InternetConnectA knows, listed by inet/vxInetProtocols.cpp, where a new protocol adds its row.
std::span<const TvxInetProtocol> vxInetProtocols();
