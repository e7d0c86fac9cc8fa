#include "base/vxMessages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// What a sender waits for: Done is set once the call ran (or can never run), Error then holds
// what the call raised. Both are written before Done is set and read after it fired. It lives on
// the sender's stack: the sender returns only once Done fired, and setting an event touches it no
// more once a wait can see it set.
struct TSendState {
  TEvent Done{true, false};
  std::exception_ptr Error;
};

struct TMessage {
  std::function<void()> Fn;
  TSendState* Send = nullptr; // null for a posted call
  bool Quiet = false;         // posted without waking the owner
};

const char* const closedText = "The call was not run: the receiving thread's mailbox is closed";

} // namespace

class TMailbox {
public:
  explicit TMailbox(uint32_t threadId) : FThreadId(threadId) {}

  uint32_t ThreadId() const { return FThreadId; }

  bool IsClosed() {
    std::lock_guard<std::mutex> guard(FLock);
    return FClosed;
  }

  bool Enqueue(TMessage message) {
    std::function<void()> hook;
    {
      const TWakeBatch wakeOnceUnlocked; // the owner's first step is to take FLock
      std::lock_guard<std::mutex> guard(FLock);
      if (FClosed) return false;
      if (!message.Send && !message.Quiet) ++FLoudPosted;
      const bool quiet = message.Quiet;
      (message.Send ? FSent : FPosted).push_back(std::move(message));
      UpdateSignalsLocked();
      if (!quiet) hook = FWakeHook;
    }
    if (hook) hook();
    return true;
  }

  std::optional<TMessage> TakeSent() { return Take(FSent); }
  std::optional<TMessage> TakePosted() { return Take(FPosted); }

  size_t PostedCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return FPosted.size();
  }

  void SetWakeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(FLock);
    FWakeHook = std::move(hook);
  }

  void RequestQuit() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FClosed) return;
      hook = FWakeHook;
    }
    FQuit.SetEvent();
    if (hook) hook();
  }

  // Refuses further calls, drops the posted ones and releases every waiting sender.
  void Close() {
    std::deque<TMessage> sent, posted;
    {
      std::lock_guard<std::mutex> guard(FLock);
      FClosed = true;
      sent.swap(FSent);
      posted.swap(FPosted);
      FLoudPosted = 0;
      FWakeHook = nullptr;
      UpdateSignalsLocked();
    }
    for (TMessage& message : sent) {
      message.Fn = nullptr;
      message.Send->Error = std::make_exception_ptr(EMailboxClosed(closedText));
      message.Send->Done.SetEvent();
    }
  }

  THandleObject* Signal(TMessageWake wake) { return wake == mwSent ? &FSentReady : &FAnyReady; }
  TEvent& QuitEvent() { return FQuit; }

private:
  std::optional<TMessage> Take(std::deque<TMessage>& queue) {
    std::lock_guard<std::mutex> guard(FLock);
    if (queue.empty()) return std::nullopt;
    TMessage message = std::move(queue.front());
    queue.pop_front();
    if (!message.Send && !message.Quiet) --FLoudPosted;
    UpdateSignalsLocked();
    return message;
  }

  // The two manual-reset events mirror the queues, so waits can include the mailbox. Quiet posts
  // are left for the next pump.
  void UpdateSignalsLocked() {
    SetSignal(FSentReady, FSentSignalled, !FSent.empty());
    SetSignal(FAnyReady, FAnySignalled, !FSent.empty() || FLoudPosted > 0);
  }
  static void SetSignal(TEvent& event, bool& mirror, bool value) {
    if (mirror == value) return;
    mirror = value;
    if (value)
      event.SetEvent();
    else
      event.ResetEvent();
  }

  const uint32_t FThreadId;
  std::mutex FLock; // guards the queues, the flags and the hook; taken before any event's lock
  std::deque<TMessage> FSent, FPosted;
  size_t FLoudPosted = 0; // the posts in FPosted that are not quiet
  bool FClosed = false;
  std::function<void()> FWakeHook;
  TEvent FSentReady{true, false}, FAnyReady{true, false};
  bool FSentSignalled = false, FAnySignalled = false;
  TEvent FQuit{false, false};
};

namespace {

// Closes the thread's mailbox when the thread ends.
struct TMailboxHolder {
  TMailboxHandle Mailbox;
  ~TMailboxHolder() {
    if (Mailbox) Mailbox->Close();
  }
};
thread_local TMailboxHolder currentMailbox;

using Clock = std::chrono::steady_clock;

uint32_t RemainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

std::optional<Clock::time_point> DeadlineAfter(uint32_t timeoutMs) {
  if (timeoutMs == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Runs one sent call and hands its outcome back. The call object is destroyed before the sender
// is released: it may capture the sender's locals by reference.
void RunSent(TMessage& message) {
  try {
    message.Fn();
  } catch (...) {
    message.Send->Error = std::current_exception();
  }
  message.Fn = nullptr;
  message.Send->Done.SetEvent();
}

int DeliverSent(TMailbox& mailbox) {
  int count = 0;
  while (auto message = mailbox.TakeSent()) {
    RunSent(*message);
    ++count;
  }
  return count;
}

void WaitForReply(TSendState& state) {
  if (FindCurrentMailbox())
    WaitWhileDelivering(state.Done, INFINITE);
  else
    state.Done.WaitFor(INFINITE);
}

} // namespace

TMailboxHandle CurrentMailbox() {
  if (!currentMailbox.Mailbox) {
    currentMailbox.Mailbox = std::make_shared<TMailbox>(CurrentThreadId());
    // A pooled thread's next run is another thread to its senders.
    AtThreadRunEnd(DestroyCurrentMailbox);
  }
  return currentMailbox.Mailbox;
}

TMailboxHandle FindCurrentMailbox() {
  return currentMailbox.Mailbox;
}

void DestroyCurrentMailbox() {
  TMailboxHandle mailbox = std::move(currentMailbox.Mailbox);
  currentMailbox.Mailbox = nullptr;
  if (mailbox) mailbox->Close();
}

uint32_t MailboxThreadId(const TMailboxHandle& mailbox) {
  return mailbox ? mailbox->ThreadId() : 0;
}

bool MailboxIsClosed(const TMailboxHandle& mailbox) {
  return !mailbox || mailbox->IsClosed();
}

void Send(const TMailboxHandle& mailbox, std::function<void()> fn) {
  if (!mailbox) throw EMailboxClosed(closedText);
  if (mailbox->ThreadId() == CurrentThreadId()) {
    if (mailbox->IsClosed()) throw EMailboxClosed(closedText);
    fn();
    return;
  }
  // The queue refuses a closed mailbox itself: no separate look under its lock first.
  TSendState state;
  if (!mailbox->Enqueue(TMessage{std::move(fn), &state})) throw EMailboxClosed(closedText);
  WaitForReply(state);
  if (state.Error) std::rethrow_exception(state.Error);
}

bool Post(const TMailboxHandle& mailbox, std::function<void()> fn) {
  return mailbox && mailbox->Enqueue(TMessage{std::move(fn), nullptr});
}

bool PostQuietly(const TMailboxHandle& mailbox, std::function<void()> fn) {
  return mailbox && mailbox->Enqueue(TMessage{std::move(fn), nullptr, true});
}

void SetWakeHook(const TMailboxHandle& mailbox, std::function<void()> hook) {
  if (mailbox) mailbox->SetWakeHook(std::move(hook));
}

int DeliverSentMessages() {
  const TMailboxHandle mailbox = FindCurrentMailbox();
  return mailbox ? DeliverSent(*mailbox) : 0;
}

int ProcessMessages() {
  const TMailboxHandle mailbox = FindCurrentMailbox();
  if (!mailbox) return 0;
  int count = DeliverSent(*mailbox);
  for (size_t budget = mailbox->PostedCount(); budget > 0; --budget) {
    auto message = mailbox->TakePosted();
    if (!message) break;
    ++count;
    message->Fn();
    count += DeliverSent(*mailbox);
  }
  return count;
}

bool RunMessageLoop(const std::function<bool()>& done, uint32_t timeoutMs) {
  const TMailboxHandle mailbox = CurrentMailbox();
  const auto deadline = DeadlineAfter(timeoutMs);
  THandleObject* const quit[] = {&mailbox->QuitEvent()};
  for (;;) {
    ProcessMessages();
    if (done && done()) return true;
    const uint32_t result = MsgWaitForMultipleObjects(quit, RemainingMs(deadline), mwAny);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) {
      ProcessMessages();
      return done && done();
    }
  }
}

void QuitMessageLoop(const TMailboxHandle& mailbox) {
  if (mailbox) mailbox->RequestQuit();
}

uint32_t MsgWaitForMultipleObjects(std::span<THandleObject* const> handles, uint32_t timeoutMs,
                                   TMessageWake wake) {
  const TMailboxHandle mailbox = CurrentMailbox();
  // The handles and the mailbox's signal; in place for the usual few, so a wait allocates nothing.
  constexpr size_t few = 4;
  std::array<THandleObject*, few> inPlace{};
  std::vector<THandleObject*> onHeap;
  if (handles.size() >= few) onHeap.resize(handles.size() + 1);
  const std::span<THandleObject*> objects =
      onHeap.empty() ? std::span<THandleObject*>(inPlace).first(handles.size() + 1) : std::span(onHeap);
  std::copy(handles.begin(), handles.end(), objects.begin());
  objects.back() = mailbox->Signal(wake);
  return WaitForMultipleObjects(objects, false, timeoutMs);
}

uint32_t WaitWhileDelivering(std::span<THandleObject* const> handles, uint32_t timeoutMs, TMessageWake wake) {
  const auto deadline = DeadlineAfter(timeoutMs);
  const uint32_t messageArrived = static_cast<uint32_t>(handles.size());
  for (;;) {
    const uint32_t result = MsgWaitForMultipleObjects(handles, RemainingMs(deadline), wake);
    if (result != messageArrived) return result;
    if (wake == mwSent)
      DeliverSentMessages();
    else
      ProcessMessages();
  }
}

uint32_t WaitWhileDelivering(THandleObject& handle, uint32_t timeoutMs, TMessageWake wake) {
  THandleObject* const handles[] = {&handle};
  return WaitWhileDelivering(handles, timeoutMs, wake);
}
