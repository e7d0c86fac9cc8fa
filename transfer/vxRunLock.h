#pragma once
// The mark a publishing run that deletes or renames leaves at its destination while it works, so that a
// second such run to the same place is refused instead of deleting what the first is writing: a file
// ".vxpublish/lock.HOST.PID" below the destination, holding host, process and time. A lock older than
// an hour was left by a run that ended without removing it, and is taken over.

#include "transfer/vxRemoteSide.h"

#include <cstdint>
#include <string>

enum TvxRunLockResult {
  rlTaken,      // this run holds the lock
  rlHeld,       // another run does (see `holder`)
  rlUnavailable // the destination takes no lock (cannot list or write there): the run goes on without
};

// `destination` is the remote path the run publishes to, ending in "/"; `nowUtc` this machine's clock.
// On rlHeld, `holder` says who holds it ("host web1, process 4711, since 2026-12-23 10:00 UTC").
TvxRunLockResult TakeRunLock(TvxRemoteSide& side, const std::string& destination, int64_t nowUtc,
                             std::string& holder);
// Removes this run's lock, and the lock folder when nothing else is in it; false when the server refused
// the lock's removal.
bool ReleaseRunLock(TvxRemoteSide& side, const std::string& destination);
// ".vxpublish/lock.HOST.PID" of this process, relative to the destination.
std::string RunLockPath();
