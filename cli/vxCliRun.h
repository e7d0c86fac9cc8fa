#pragma once
#include "cli/vxCliOptions.h"

#include "base/vxMessages.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>

// Exit statuses of a run.
enum TvxCliExit { ceAllPublished = 0, ceSomeFailed = 1, ceUsage = 2, ceNothingStarted = 2 };

// Lets another thread (the one that waits for Ctrl-C) stop a run the way "Stop" does: the
// stop is posted to the thread that runs the publish.
class TvxStopSwitch {
public:
  void Arm(TMailboxHandle mailbox, std::function<void()> stop);
  void Disarm();
  // Safe from any thread; stops an armed run, and is remembered for a wait that polls Requested.
  void Request();
  bool Requested() const { return FRequested; }

private:
  std::atomic<bool> FRequested = false;
  std::mutex FLock;
  TMailboxHandle FMailbox;
  std::function<void()> FStop;
};

// Runs one publishing run as the options say, printing to out and err.
int RunPublish(const TvxCliOptions& options, std::ostream& out, std::ostream& err, TvxStopSwitch& stopSwitch);
