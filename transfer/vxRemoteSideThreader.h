#pragma once
// The worker thread that does a publishing run's remote-side work apart from the uploads: listing the
// destination before, deleting after. It logs in like an upload thread (same settings, account, proxy,
// retries) and hands the work a remote side for the URL's protocol, or none where the destination
// offers no such operations.

#include "transfer/vxDC.h"
#include "transfer/vxRemoteSide.h"

#include <functional>
#include <memory>

class TvxRemoteSideThreader : public TvxCustomThreader {
public:
  // Runs on the worker thread; `side` is null when the destination cannot list or delete.
  using TWork = std::function<void(TvxRemoteSide* side)>;
  TvxRemoteSideThreader(const std::string& url, TWork work);

  bool Worked() const { return FWorked; }

protected:
  void ProcessFtp(TvxConnectAction* connect) override;
  void ProcessHttp(TvxConnectAction* connect) override;
  // WebDAV plugs in here; a plain PUT or POST endpoint has none.
  std::unique_ptr<TvxRemoteSide> CreateHttpRemoteSide(TvxConnectAction* connect);

private:
  TWork FWork;
  bool FWorked = false;
};
