/*
 * Exercises mailboxes that let one thread run calls on another. Send blocks until the owner has
 * run the call, while Post queues it and returns. Posted calls run when the owner pumps with
 * RunMessageLoop or ProcessMessages, but sent calls are also delivered while the owner is blocked
 * in its own Send or in WaitWhileDelivering. The owner is either the test thread or a helper
 * thread. Tests that use the test thread's mailbox remove their wake hooks and drain or drop what
 * they queued before they end.
 */
#include "base/vxMessages.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A thread that owns a mailbox and pumps it until the test is done with it.
class TPumpThread {
public:
  // CurrentMailbox gives the mailbox of the calling thread, so the new thread has to fetch it and
  // pass it back through a promise. The constructor waits for it, which means Mailbox and Id can
  // be used as soon as the object exists.
  TPumpThread() {
    std::promise<TMailboxHandle> ready;
    auto mailbox = ready.get_future();
    FThread = std::thread([&ready] {
      ready.set_value(CurrentMailbox());
      RunMessageLoop();
    });
    FMailbox = mailbox.get();
  }
  // The quit has to come before the join: the loop runs without a predicate or timeout, so the
  // join would otherwise wait forever.
  ~TPumpThread() {
    QuitMessageLoop(FMailbox);
    FThread.join();
  }
  const TMailboxHandle& Mailbox() const { return FMailbox; }
  uint32_t Id() const { return MailboxThreadId(FMailbox); }

private:
  std::thread FThread;
  TMailboxHandle FMailbox;
};

// A mailbox whose thread has already ended.
TMailboxHandle MailboxOfEndedThread() {
  TMailboxHandle mailbox;
  std::thread([&] { mailbox = CurrentMailbox(); }).join();
  return mailbox;
}

TEST(MessagesMailbox, SendsFromManyThreadsRunOneAtATimeOnTheOwner) {
  TPumpThread owner;
  constexpr int senders = 8, callsEach = 50;
  int total = 0; // touched only on the owner thread: a race here would show under TSan
  // Atomic, unlike total, because it would be raised on a thread other than the owner.
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&] {
      for (int i = 0; i < callsEach; ++i)
        Send(owner.Mailbox(), [&] {
          if (CurrentThreadId() != owner.Id()) ++wrongThread;
          ++total;
        });
    });
  for (auto& thread : threads)
    thread.join();
  int seen = 0;
  // The total is read on the owner as well, which keeps the plain int on one thread. The expected
  // value is 8 * 50 = 400.
  Send(owner.Mailbox(), [&] { seen = total; });
  EXPECT_EQ(seen, senders * callsEach);
  EXPECT_EQ(wrongThread, 0);
}

TEST(MessagesMailbox, SendOnTheOwnerRunsAtOnceAndRaisesDirectly) {
  const TMailboxHandle mine = CurrentMailbox();
  bool ran = false;
  // Waiting for a call queued to oneself would never end, so a Send to the caller's own mailbox
  // runs it in place.
  Send(mine, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(Send(mine, [] { throw std::runtime_error("direct"); }), std::runtime_error);
  EXPECT_EQ(ProcessMessages(), 0) << "nothing was queued";
}

TEST(MessagesMailbox, ExceptionsComeBackToTheSender) {
  TPumpThread owner;
  try {
    Send(owner.Mailbox(), [] { throw Exception("handler failed"); });
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "handler failed");
  }
  // The exception arrives with its own type, so a sender can catch it as if the call had been
  // local.
  EXPECT_THROW(Send(owner.Mailbox(), [] { throw std::logic_error("other kind"); }), std::logic_error);
  // The owner keeps serving after a failed call.
  bool ran = false;
  Send(owner.Mailbox(), [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MessagesMailbox, NestedSendBackToABlockedSenderIsDelivered) {
  TPumpThread other;
  const uint32_t me = CurrentThreadId();
  const TMailboxHandle mine = CurrentMailbox();
  uint32_t ranOn = 0;
  // We block in Send to other; other sends back to us while we wait.
  Send(other.Mailbox(), [&] { Send(mine, [&] { ranOn = CurrentThreadId(); }); });
  // The inner call has to run inside our blocked Send. If it waited for a pump, both threads would
  // wait on each other and this check would not be reached.
  EXPECT_EQ(ranOn, me);
}

TEST(MessagesMailbox, TwoThreadsSendingToEachOtherAtOnceDoNotDeadlock) {
  // What one side shows the other: the handle to send to, and an event saying that its own sending
  // is over. RanHere counts the calls that were sent to this side.
  struct TSide {
    std::promise<TMailboxHandle> Ready;
    TEvent Done{true, false};
    std::atomic<int> RanHere{0};
  } a, b;
  constexpr int rounds = 100;
  auto run = [](TSide& me, TSide& them) {
    // Both sides publish their handle before asking for the other one; the reverse order would
    // leave both waiting in get.
    me.Ready.set_value(CurrentMailbox());
    const TMailboxHandle target = them.Ready.get_future().get();
    for (int i = 0; i < rounds; ++i)
      Send(target, [&them] { ++them.RanHere; });
    // A side that left right after its own rounds would close its mailbox while the other might
    // still be sending, and those sends would fail.
    me.Done.SetEvent();
    // Keep serving until the other side has finished sending to us.
    EXPECT_EQ(WaitWhileDelivering(them.Done, INFINITE), 0u);
  };
  std::thread ta([&] { run(a, b); });
  std::thread tb([&] { run(b, a); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.RanHere, rounds);
  EXPECT_EQ(b.RanHere, rounds);
}

TEST(MessagesMailbox, PostRunsInOrderWhenTheOwnerPumpsAndCallsTheWakeHookOnThePoster) {
  const TMailboxHandle mine = CurrentMailbox();
  std::atomic<uint32_t> hookThread{0};
  std::atomic<int> hookCalls{0};
  // The hook runs on the posting thread, so what it writes is atomic.
  SetWakeHook(mine, [&] {
    hookThread = CurrentThreadId();
    ++hookCalls;
  });
  std::vector<int> order;
  uint32_t poster = 0;
  std::thread([&] {
    poster = CurrentThreadId();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(Post(mine, [&order, i] { order.push_back(i); }));
  }).join();
  EXPECT_TRUE(order.empty()) << "nothing runs before the owner pumps";
  EXPECT_EQ(hookCalls, 3);
  EXPECT_EQ(hookThread, poster);
  EXPECT_EQ(ProcessMessages(), 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  SetWakeHook(mine, nullptr);
}

TEST(MessagesMailbox, AQuietPostWakesNobodyAndRunsInOrderAtTheNextPump) {
  const TMailboxHandle mine = CurrentMailbox();
  std::atomic<int> hookCalls{0};
  SetWakeHook(mine, [&] { ++hookCalls; });
  std::vector<int> order;
  std::thread([&] { EXPECT_TRUE(PostQuietly(mine, [&order] { order.push_back(1); })); }).join();
  EXPECT_EQ(hookCalls, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects({}, 0, mwAny), WAIT_TIMEOUT) << "no wait returns for it";
  std::thread([&] { EXPECT_TRUE(Post(mine, [&order] { order.push_back(2); })); }).join();
  // A waiting message is reported as the number of handles passed, which is 0 here.
  EXPECT_EQ(MsgWaitForMultipleObjects({}, 0, mwAny), 0u) << "the post that follows wakes";
  // The wake-up covers the quiet call too: both run in this pump, the quiet one first.
  EXPECT_EQ(ProcessMessages(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(MsgWaitForMultipleObjects({}, 0, mwAny), WAIT_TIMEOUT);
  SetWakeHook(mine, nullptr);
}

TEST(MessagesMailbox, ProcessMessagesDoesNotChaseCallsThatPostAgain) {
  const TMailboxHandle mine = CurrentMailbox();
  int runs = 0;
  // A named std::function lets the call post itself again.
  std::function<void()> again = [&] {
    ++runs;
    Post(mine, again);
  };
  Post(mine, again);
  // A pump runs the calls that were queued when it began. If it also took those added meanwhile,
  // this one would not return.
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_EQ(runs, 2);
  // The third call refers to the locals runs and again, so it must not stay queued after the test
  // returns.
  DestroyCurrentMailbox(); // drops the call still queued
}

TEST(MessagesMailbox, AnEndedThreadsMailboxDropsPostsAndFailsSends) {
  const TMailboxHandle gone = MailboxOfEndedThread();
  EXPECT_TRUE(MailboxIsClosed(gone));
  bool ran = false;
  // A post to a closed mailbox reports false, while a send throws, since its caller expects the
  // call to have run.
  EXPECT_FALSE(Post(gone, [&] { ran = true; }));
  EXPECT_THROW(Send(gone, [&] { ran = true; }), EMailboxClosed);
  // A later thread gets a mailbox of its own, never the dead one's calls.
  TPumpThread later;
  EXPECT_NE(later.Id(), MailboxThreadId(gone));
  Send(later.Mailbox(), [] {});
  EXPECT_FALSE(ran);
  // A null handle is treated like a closed mailbox.
  EXPECT_THROW(Send(nullptr, [] {}), EMailboxClosed);
}

// A sender already blocked when the owner stops serving is released with an error, whether the
// owner thread ends or destroys its mailbox.
TEST(MessagesMailbox, BlockedSendersAreReleasedWhenTheMailboxGoes) {
  for (const bool threadEnds : {true, false}) {
    SCOPED_TRACE(threadEnds ? "owner thread ends" : "owner destroys its mailbox");
    std::promise<TMailboxHandle> ready;
    auto box = ready.get_future();
    TEvent queued, finished;
    std::thread owner([&] {
      const TMailboxHandle mine = CurrentMailbox();
      // The hook fires on the sender's thread once its call is queued. The owner can then stop
      // serving knowing that a call is pending.
      SetWakeHook(mine, [&] { queued.SetEvent(); });
      ready.set_value(mine);
      queued.WaitFor(INFINITE); // a call is waiting; do not run it
      if (!threadEnds) {
        DestroyCurrentMailbox();
        // Keeps the thread alive after its mailbox is gone, so the sender's release comes from
        // DestroyCurrentMailbox and not from the thread ending.
        finished.WaitFor(INFINITE);
      }
    });
    const TMailboxHandle target = box.get();
    bool ran = false;
    EXPECT_THROW(Send(target, [&] { ran = true; }), EMailboxClosed);
    EXPECT_FALSE(ran);
    // Lets the owner leave in the second case; in the first, nobody waits for it.
    finished.SetEvent();
    owner.join();
  }
}

TEST(MessagesMailbox, MsgWaitReportsHandlesMessagesAndTimeouts) {
  const TMailboxHandle mine = CurrentMailbox();
  TEvent handle;
  THandleObject* const handles[] = {&handle};
  EXPECT_EQ(MsgWaitForMultipleObjects(handles, 20), WAIT_TIMEOUT);

  std::thread([&] { Post(mine, [] {}); }).join();
  EXPECT_EQ(MsgWaitForMultipleObjects(handles, 20, mwSent), WAIT_TIMEOUT) << "a post is not a sent call";
  // With one handle, index 0 means the handle and 1 means a message. The wait leaves the call
  // queued for the pump below.
  EXPECT_EQ(MsgWaitForMultipleObjects(handles, 0, mwAny), 1u);
  EXPECT_EQ(ProcessMessages(), 1);

  handle.SetEvent();
  EXPECT_EQ(MsgWaitForMultipleObjects(handles, INFINITE), 0u);
}

TEST(MessagesMailbox, WaitWhileDeliveringRunsSentCallsUntilTheHandleFires) {
  const TMailboxHandle mine = CurrentMailbox();
  TEvent workerDone;
  int delivered = 0;
  bool postedRan = false;
  std::thread worker([&] {
    // The post is queued ahead of the five sends, yet must still be waiting when they have run.
    Post(mine, [&] { postedRan = true; });
    for (int i = 0; i < 5; ++i)
      Send(mine, [&] { ++delivered; });
    workerDone.SetEvent();
  });
  EXPECT_EQ(WaitWhileDelivering(workerDone, INFINITE), 0u);
  worker.join();
  EXPECT_EQ(delivered, 5);
  EXPECT_FALSE(postedRan) << "posted calls wait for the message loop";
  EXPECT_EQ(WaitWhileDelivering(workerDone, 20), WAIT_TIMEOUT) << "auto-reset handle was consumed";
  EXPECT_EQ(ProcessMessages(), 1);
  EXPECT_TRUE(postedRan);
}

TEST(MessagesMailbox, RunMessageLoopEndsOnQuitPredicateOrTimeout) {
  const TMailboxHandle mine = CurrentMailbox();
  // A false result means the time ran out.
  EXPECT_FALSE(RunMessageLoop({}, 20));

  // The quit arrives before the loop starts, and the next loop still ends on it.
  std::thread([&] { QuitMessageLoop(mine); }).join();
  EXPECT_TRUE(RunMessageLoop());

  int count = 0;
  // The poster just queues; count changes inside the loop on the test thread, so a plain int is
  // enough.
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      Post(mine, [&] { ++count; });
  });
  EXPECT_TRUE(RunMessageLoop([&] { return count == 3; }));
  poster.join();
  EXPECT_EQ(count, 3);
}

} // namespace
