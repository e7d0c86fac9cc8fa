#include "inet/vxInetTrace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The process's one trace sink: a protocol log is a property of the run, not of a connection.
struct TTraceState {
  std::mutex Lock; // also keeps pieces from different threads apart
  TvxInetTraceSink Sink;
  std::atomic<bool> On{false};
  TTraceState() {
    if (!std::getenv("VX_INET_TRACE")) return;
    Sink = [](char direction, const void* connection, const std::string& text) {
      std::fprintf(stderr, "[%p] %c %s", connection, direction, text.c_str());
    };
    On = true;
  }
};

TTraceState& State() {
  static TTraceState state;
  return state;
}

} // namespace

void vxSetInetTraceSink(TvxInetTraceSink sink) {
  TTraceState& state = State();
  const std::lock_guard guard(state.Lock);
  state.On = static_cast<bool>(sink);
  state.Sink = std::move(sink);
}

bool vxInetTracing() {
  return State().On;
}

void vxInetTrace(char direction, const void* connection, const std::string& text) {
  TTraceState& state = State();
  const std::lock_guard guard(state.Lock);
  if (state.Sink) state.Sink(direction, connection, text);
}
