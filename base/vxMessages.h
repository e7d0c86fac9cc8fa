#pragma once
// Mailboxes: how one thread runs code on behalf of others. A thread that wants to receive
// calls gets a mailbox; other threads Send (and wait until the owner ran the call) or Post
// (and go on). The owner runs its calls when it pumps: ProcessMessages, RunMessageLoop, a
// delivering wait, or whatever the wake hook triggers (the window binds it to its event loop).

#include "base/vxSysUtils.h"
#include "base/vxThreads.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class TMailbox;
// Opaque and safe to keep: once the owner thread ended or destroyed the mailbox, a post to
// the handle is dropped and a send fails; it never reaches another thread.
using TMailboxHandle = std::shared_ptr<TMailbox>;

// A send that could not be carried out: the mailbox was destroyed (or its thread ended)
// before or while the call waited.
class EMailboxClosed : public Exception {
public:
  using Exception::Exception;
};

// The calling thread's mailbox, created on first use. It lives until the thread ends or calls
// DestroyCurrentMailbox.
TMailboxHandle CurrentMailbox();
// The calling thread's mailbox, or null when it has none.
TMailboxHandle FindCurrentMailbox();
// Closes the calling thread's mailbox: queued posts are dropped, waiting senders are released
// with EMailboxClosed. The next CurrentMailbox makes a new one.
void DestroyCurrentMailbox();

// The owner's thread id (CurrentThreadId on it).
uint32_t MailboxThreadId(const TMailboxHandle& mailbox);
bool MailboxIsClosed(const TMailboxHandle& mailbox);

// Runs fn on the mailbox's thread and returns when it has run; an exception out of fn is raised
// again here. On the owner thread fn runs at once. A sender that owns a mailbox itself keeps
// running calls sent to it while it waits, so two threads sending to each other do not
// deadlock. Raises EMailboxClosed when the mailbox is (or becomes) closed before fn ran.
void Send(const TMailboxHandle& mailbox, std::function<void()> fn);
// Queues fn and returns; false (fn dropped) when the mailbox is closed. Also on the owner
// thread the call is only queued.
bool Post(const TMailboxHandle& mailbox, std::function<void()> fn);
// Queues fn like Post but wakes nobody (no wait returns for it, the wake hook is not called): it runs
// at the owner's next pump for anything else. For bookkeeping that belongs on the owner thread but
// is not worth a wake-up; dropped like any post if the owner ends first.
bool PostQuietly(const TMailboxHandle& mailbox, std::function<void()> fn);

// Called on the sending or posting thread, outside any lock, each time a call was queued, so
// that an event loop can schedule a ProcessMessages on the owner thread. May be empty.
void SetWakeHook(const TMailboxHandle& mailbox, std::function<void()> hook);

// Runs the calls queued for the calling thread: every sent call, and the posted calls that
// were queued when it started (so a call that posts again does not keep it busy). Returns the
// number of calls run. An exception out of a posted call propagates to the caller (the rest
// stays queued); one out of a sent call goes back to its sender.
int ProcessMessages();
// Runs only the sent calls queued for the calling thread.
int DeliverSentMessages();

// Pumps the calling thread's mailbox until done() returns true (checked before waiting and
// after each batch), QuitMessageLoop is called for this mailbox, or timeoutMs passes. Returns
// true for done or quit, false for the time-out.
bool RunMessageLoop(const std::function<bool()>& done = {}, uint32_t timeoutMs = INFINITE);
// Makes the running (or the next) RunMessageLoop of the mailbox's thread return.
void QuitMessageLoop(const TMailboxHandle& mailbox);

// What wakes a message wait besides the handles.
enum TMessageWake {
  mwSent, // calls sent to this thread (what a delivering wait must run)
  mwAny,  // sent or posted calls
};

// Waits for one of handles or for a call queued in the calling thread's mailbox (created if
// needed), up to timeoutMs. Returns the index of the handle, handles.size() when a call is
// queued, or WAIT_TIMEOUT (258). Runs nothing itself.
uint32_t MsgWaitForMultipleObjects(std::span<THandleObject* const> handles, uint32_t timeoutMs,
                                   TMessageWake wake = mwSent);

// Waits for one of handles, running the calls sent to the calling thread meanwhile (and, with
// mwAny, the posted ones too) until a handle fires or timeoutMs passes. Returns the index of
// the handle or WAIT_TIMEOUT.
uint32_t WaitWhileDelivering(std::span<THandleObject* const> handles, uint32_t timeoutMs,
                             TMessageWake wake = mwSent);
uint32_t WaitWhileDelivering(THandleObject& handle, uint32_t timeoutMs, TMessageWake wake = mwSent);
