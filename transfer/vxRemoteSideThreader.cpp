/*
 * Runs the given work on a worker thread against a remote side for the URL's protocol: FTP on the
 * connect action's handle, or WebDAV when the uploads use PUT. The side lives only as long as the
 * call to FWork, so the work must not keep the pointer.
 */
#include "transfer/vxRemoteSideThreader.h"

#include "base/vxSysUtils.h"
#include "transfer/vxDavRemoteSide.h"

#include <ctime>

TvxRemoteSideThreader::TvxRemoteSideThreader(const std::string& url, TWork work)
    : TvxCustomThreader(url, nullptr), FWork(std::move(work)) {}

void TvxRemoteSideThreader::ProcessFtp(TvxConnectAction* connect) {
  TvxFtpRemoteSide side(
      GetConnection(), SessionHandle(), connect->ResourceHandle(),
      [this](TvxInternetAction& action) { return FireStep(action, true); },
      static_cast<int64_t>(std::time(nullptr)));
  FWork(&side);
  // Set after the work returns, so work that throws does not count as done.
  FWorked = true;
}

void TvxRemoteSideThreader::ProcessHttp(TvxConnectAction*) {
  const std::unique_ptr<TvxRemoteSide> side = CreateHttpRemoteSide();
  FWork(side.get());
  FWorked = true;
}

std::unique_ptr<TvxRemoteSide> TvxRemoteSideThreader::CreateHttpRemoteSide() {
  if (!SameText(FRequestMethod, "PUT")) return nullptr;
  // The URL as parsed, with the account the run gave it.
  return std::make_unique<TvxDavRemoteSide>(URL(), *this, [this] { return Terminated(); });
}
