#pragma once
// The worker thread that does a publishing run's remote-side work apart from the uploads: listing the
// destination before, deleting after. It logs in like an upload thread (same settings, account, proxy,
// retries) and hands the work a remote side for the URL's protocol, or none where the destination
// offers no such operations.

#include "transfer/vxDC.h"
#include "transfer/vxRemoteSide.h"

#include <functional>
#include <memory>
#include <string>

class TvxRemoteSideThreader : public TvxCustomThreader {
public:
  // Runs on the worker thread; `side` is null when the destination cannot list or delete.
  using TWork = std::function<void(TvxRemoteSide* side)>;
  TvxRemoteSideThreader(const std::string& url, TWork work);

  bool Worked() const { return FWorked; }
  // The uploads' method: only a PUT destination can be a WebDAV folder; a POST one never lists.
  void SetRequestMethod(const std::string& value) { FRequestMethod = value; }

protected:
  void ProcessFtp(TvxConnectAction* connect) override;
  void ProcessHttp(TvxConnectAction* connect) override;
  // WebDAV; a plain PUT endpoint then answers no listing, a POST one has no side.
  std::unique_ptr<TvxRemoteSide> CreateHttpRemoteSide();

private:
  TWork FWork;
  bool FWorked = false;
  std::string FRequestMethod = "PUT";
};
