// vxpublish: publishes a local folder tree to an FTP, HTTP or HTTPS destination.
#include "cli/vxCliOptions.h"
#include "cli/vxCliRun.h"
#include "cli/vxCliSites.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Interrupts are taken by one thread with sigwait, so the handling may lock and post freely.
// The first Ctrl-C stops the run the way "Stop" does; a second one ends the process at once.
class TInterruptWatcher {
public:
  explicit TInterruptWatcher(TvxStopSwitch& stopSwitch) : FStopSwitch(stopSwitch) {
    sigemptyset(&FSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
      sigaddset(&FSignals, s);
    // Blocked before any other thread exists, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);
    FThread = std::thread([this] { Watch(); });
  }
  ~TInterruptWatcher() {
    pthread_kill(FThread.native_handle(), SIGUSR1);
    FThread.join();
  }

private:
  void Watch() {
    int interrupts = 0;
    for (;;) {
      int signal = 0;
      if (sigwait(&FSignals, &signal) != 0 || signal == SIGUSR1) return;
      if (++interrupts > 1) _exit(130);
      static const char note[] = "\nvxpublish: stopping (press Ctrl-C again to quit at once)\n";
      [[maybe_unused]] auto written = write(STDERR_FILENO, note, sizeof note - 1);
      FStopSwitch.Request();
    }
  }

  TvxStopSwitch& FStopSwitch;
  sigset_t FSignals;
  std::thread FThread;
};

// Overwrites the password of a URL argument in place ("ftp://user:***@host/"), so that the process list
// no longer shows it once it has been read. The length stays: the argument area cannot grow.
void HidePasswordInArgv(int argc, char** argv, const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return;
  const size_t start = scheme + 3;
  // The account ends at the last "@" of the server part: a password may hold one unescaped.
  const size_t slash = url.find('/', start);
  const size_t at = url.rfind('@', slash);
  if (at == std::string::npos || at < start) return;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return;
  for (int i = 1; i < argc; ++i) {
    if (url != argv[i]) continue;
    for (size_t k = colon + 1; k < at; ++k)
      argv[i][k] = '*';
  }
}

} // namespace

int main(int argc, char** argv) {
  TvxCliOptions options;
  TvxCliConfig sites;
  try {
    // A sites file that cannot be read stops a run, but not --help or --version.
    std::string sitesError;
    try {
      sites = LoadCliConfig(DefaultSitesPath());
    } catch (const std::exception& e) {
      sitesError = e.what();
    }
    options = ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc), sites);
    HidePasswordInArgv(argc, argv, options.Url);
    if (!sitesError.empty() && !options.ShowHelp && !options.ShowVersion)
      throw std::invalid_argument(sitesError);
  } catch (const std::exception& e) {
    std::cerr << "vxpublish: " << e.what() << "\nTry 'vxpublish --help'.\n";
    return ceUsage;
  }
  if (options.ListSites) {
    std::cout << SitesListing(sites);
    if (sites.Sites.empty())
      std::cerr << "vxpublish: no sites in " << (sites.Path.empty() ? DefaultSitesPath() : sites.Path)
                << "\n";
    return 0;
  }
  if (options.ShowHelp) {
    std::cout << CliUsage();
    return 0;
  }
  if (options.ShowVersion) {
    std::cout << "vxpublish " VX_VERSION "\n";
    return 0;
  }
  TvxStopSwitch stopSwitch;
  TInterruptWatcher watcher(stopSwitch);
  return RunPublish(options, std::cout, std::cerr, stopSwitch);
}
