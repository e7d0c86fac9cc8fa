#pragma once
// The WebDAV side of a publish run: list one remote folder (PROPFIND, Depth 1), delete a file or an
// empty folder, rename a file onto its final name (MOVE). Every request runs on a worker thread
// of the HTTP upload path, so the session, proxy, account (401), certificate recovery, time-outs
// and tries are the uploads' own; the configure hook copies the upload threads' settings.
//
//   TvxDavRemote remote("https://user:pass@host/site/");
//   remote.SetConfigure([&](TvxCustomThreader& t) { /* proxy, certificates, time-out, tries */ });
//   TvxDavResult listed = remote.List("sub");        // doDone with Entries, doMissing, doCannotList
//   remote.Move(".a.txt.vxpart", "a.txt");           // Overwrite: T
//   remote.DeleteFile("old.txt");  remote.DeleteFolder("old");
//
// Paths are relative to the destination, "/"-separated, bytes as the local side names them (not
// percent-encoded). Nothing outside the destination is touched: such a path is refused before any
// request is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inet/vxRemoteEntry.h"
#include "transfer/vxPublishPlanner.h"

class TvxCustomThreader;

enum TvxDavOutcome {
  doDone,       // the server did what was asked (List: Entries holds the folder's members)
  doMissing,    // 404: the folder or file does not exist (List: an empty folder)
  doCannotList, // List only: the destination answers no listing (405, 501, or no multistatus)
  doRefused,    // the path lies outside the destination: no request was made
  doFailed      // the server refused (Status and ErrorText say how) or the exchange failed
};

struct TvxDavResult {
  TvxDavOutcome Outcome = doFailed;
  int32_t Status = 0; // the HTTP status of the answer; 0 when none came
  std::string ErrorText;
  std::vector<TvxRemoteEntry> Entries;

  bool Ok() const { return Outcome == doDone; }
};

// The destination's folders as far as they list, for the planner.
struct TvxDavTree {
  TvxRemoteTree Folders;           // every folder that listed; a missing or failed one is left out
  bool CannotList = false;         // the destination answers no listing: upload everything, delete nothing
  std::vector<std::string> Errors; // "folder: text" of each folder whose listing failed
};

class TvxDavRemote {
public:
  // Applied to every worker thread before it starts: the settings of the upload threads (time-out,
  // tries, proxy, certificate flags, agent, shared connection; free-on-terminate is overridden).
  // Events other than OnGetCertificate and OnInternetErrorDialog are best left unassigned.
  using TConfigure = std::function<void(TvxCustomThreader& threader)>;

  // The destination folder's URL (http or https); a trailing "/" is implied.
  explicit TvxDavRemote(const std::string& destinationUrl);
  ~TvxDavRemote();
  TvxDavRemote(const TvxDavRemote&) = delete;
  TvxDavRemote& operator=(const TvxDavRemote&) = delete;

  void SetConfigure(TConfigure configure) { Configure_ = std::move(configure); }
  // The most bytes a listing may have (64 MiB unless set): a longer one fails, read no further.
  void SetMaxListingBytes(size_t value) { MaxListingBytes_ = value; }

  // "" is the destination itself.
  TvxDavResult List(std::string_view relativeFolder);
  // The destination and every folder below it, one listing per folder, parents first.
  TvxDavTree ListTree();
  TvxDavResult DeleteFile(std::string_view relativePath);
  // Refuses a folder that is not empty: a DELETE of a collection removes everything below it. Also
  // refuses one on a server whose listings leave out dot names (hidden files), found by a dot-named
  // folder made there for a moment.
  TvxDavResult DeleteFolder(std::string_view relativeFolder);
  // Replaces an existing file of the target name.
  TvxDavResult Move(std::string_view fromRelative, std::string_view toRelative);
  TvxDavResult MakeFolder(std::string_view relativeFolder);
  // A small file written whole by one PUT (the run's lock).
  TvxDavResult Put(std::string_view relativePath, std::string_view content);

  // Ends the request under way (from any thread); it then reports doFailed.
  void Stop();

  // The percent-encoded absolute URL (without the account) of a path below the destination, with
  // a trailing "/" for a collection; "" when the path would leave the destination.
  std::string UrlFor(std::string_view relativePath, bool collection) const;
  // Whether url names something strictly below the destination: same scheme, host and port, and
  // a path that, percent-decoded and with no "." or ".." segment, lies under the destination's.
  bool IsBelowDestination(const std::string& url) const;

private:
  struct TRequest;
  TvxDavResult Run(const TRequest& request);
  // Starts the worker and waits for its end; false when stopped before it started.
  bool RunToEnd(TvxCustomThreader& threader);
  static TvxDavResult JudgeAnswer(const TRequest& request, int32_t status, const std::string& statusText,
                                  const std::string& body);
  TvxDavResult RunPropfind(std::string_view relativeFolder, std::string& folderUrl);

  std::string Destination_; // as given, with the account, for the workers
  std::string Origin_;      // "scheme://host:port", lower-case scheme and host
  std::string ServerPart_;  // the same without a default port, for the URLs sent
  std::string BasePath_;    // percent-decoded path of the destination, ending in "/"
  bool Valid_ = false;      // an http(s) URL with a well-formed path
  TConfigure Configure_;
  size_t MaxListingBytes_ = size_t{64} << 20;
  std::mutex Lock_; // guards Current_ for Stop
  TvxCustomThreader* Current_ = nullptr;
  bool Stopped_ = false;
};
