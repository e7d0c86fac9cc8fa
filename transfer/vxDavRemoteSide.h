#pragma once
// The remote side of a publishing run over WebDAV: each call one request of TvxDavRemote, on a
// worker thread with the settings of the thread that asks (the run's lister or an upload thread).
// WebDAV sets no file times: the comparison is size and a remote time not older than the local.

#include "transfer/vxDavRemote.h"
#include "transfer/vxRemoteSide.h"

#include <functional>
#include <string>
#include <string_view>

class TvxCustomThreader;

class TvxDavRemoteSide : public TvxRemoteSide {
public:
  // `folderUrl` (http or https, with its account) is the folder below which every path handed in
  // must lie; `settings` is the thread whose settings the requests take; `stopped` is asked before
  // each request.
  TvxDavRemoteSide(const std::string& folderUrl, TvxCustomThreader& settings, std::function<bool()> stopped);

  TvxListResult ListFolder(const std::string& folder, TvxRemoteFolder& listing) override;
  bool ProbeFile(const std::string& file, TvxRemoteEntry& entry) override;
  bool CanSetTimes() override { return false; }
  bool SetTime(const std::string& file, int64_t utcSeconds) override;
  TvxPublishCompare CompareWithoutTimes() const override { return pcSizeNotOlder; }
  bool DeleteFile(const std::string& file) override;
  bool RemoveFolder(const std::string& folder) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool MakeFolder(const std::string& folder) override;
  bool WriteSmallFile(const std::string& file, const std::string& content) override;

private:
  // The path relative to the folder ("" for the folder itself); false when it lies outside.
  bool Relative(const std::string& path, std::string& relative);
  // Records the failure of a result that is not done; true when it is.
  bool Judge(const TvxDavResult& result);
  bool Stopped();

  TvxDavRemote FRemote;
  std::string FBase; // decoded path of the folder, ending in "/"
  std::function<bool()> FStopped;
};

// The settings of `from` that a request on its behalf needs: time-out, tries, proxy, certificate
// flags, agent, request headers. Events stay with `from`: they belong to its caller's thread.
void CopyRequestSettings(TvxCustomThreader& from, TvxCustomThreader& to);
