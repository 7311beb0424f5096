/*
 * Checks how cancellation, deadlines and sleeps work together, then real timers, signals and error
 * chains. Tests on the manual clock compare exact times, since that clock moves only by computed
 * steps. Those on the real clock use short waits with generous limits, so a failure shows up as a
 * failed check instead of a long hang.
 */
#include "server/internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarvio::base {
namespace {

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  int calls = 0;
  grandchild->OnDone([&] { ++calls; });
  // Hooks run on this thread inside Cancel, so the grandchild is already done when the call
  // returns.
  child->Cancel(Error(ErrorKind::kUnavailable, "going away"));
  EXPECT_FALSE(root->Done());
  ASSERT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->message(), "going away");
  EXPECT_EQ(calls, 1);
  grandchild->Cancel();  // a second cancel changes nothing
  EXPECT_EQ(grandchild->Err()->message(), "going away");
}

TEST(ContextTest, ManualClockDeadlineFiresDuringSleep) {
  auto clock = std::make_shared<ManualClock>();
  auto root = Context::Background(clock);
  auto ctx = Context::WithTimeout(root, std::chrono::seconds(5));
  TimePoint start = clock->Now();
  // The sleep aims at 7 s, but the timer at 5 s ends the context and the clock stops there.
  EXPECT_FALSE(ctx->Sleep(std::chrono::seconds(7)));
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(5));
  // The root has no deadline, so its sleep runs in full: 5 + 600 = 605 s.
  EXPECT_TRUE(root->Sleep(std::chrono::seconds(600)));
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(605));
}

TEST(ContextTest, ASleepOnAStoppedClockMovesOnWhenAutoAdvanceStarts) {
  auto clock = std::make_shared<ManualClock>(FromUnixSeconds(1'700'000'000.0), false);
  auto ctx = Context::WithTimeout(Context::Background(clock), std::chrono::hours(1));
  TimePoint start = clock->Now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = ctx->Sleep(std::chrono::seconds(7)); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Once Sleeps() is above zero the sleeper has already read auto-advance as off, so switching it
  // on exercises the waiting path. The limit uses real time because the manual clock is standing
  // still.
  while (clock->Sleeps() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->SetAutoAdvance(true);
  // A sleeper that missed the change is cut loose, so the join cannot hang.
  Signal joined;
  std::thread rescue([&] {
    if (!joined.Wait(*Context::WithTimeout(Context::Background(), std::chrono::seconds(10)))) ctx->Cancel();
  });
  sleeper.join();
  joined.Raise();
  rescue.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock->Now() - start, std::chrono::seconds(7));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto clock = std::make_shared<ManualClock>();
  auto parent = Context::WithTimeout(Context::Background(clock), std::chrono::seconds(1));
  auto child = Context::WithTimeout(parent, std::chrono::hours(1));
  // The hour is cut to the parent's one second. The child then has no timer of its own and gets
  // its end and its cause through the parent's hook.
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  clock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, RealSleepEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->Sleep(std::chrono::seconds(30)));
  // Far below the 30 s sleep yet far above the 20 ms before the cancel, which leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  canceller.join();
}

TEST(ClockTest, RealTimerCancelledWhileTheLoopWaitsOnIt) {
  auto clock = RealClock();
  for (int i = 0; i < 3; ++i) {
    std::atomic<bool> far_fired{false};
    uint64_t far = clock->Schedule(clock->Now() + std::chrono::hours(1), [&] { far_fired = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the timer thread now waits for it
    // Cancel does not wake the timer thread; the next Schedule does, and the thread must then pick
    // up the new first entry.
    EXPECT_TRUE(clock->Cancel(far));
    Signal near;
    clock->Schedule(clock->Now() + std::chrono::milliseconds(5), [&] { near.Raise(); });
    EXPECT_TRUE(near.Wait(*Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
    EXPECT_FALSE(far_fired);
  }
}

TEST(SignalTest, WaitReturnsOnRaiseOrContextEnd) {
  Signal signal;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto st = signal.Wait(*ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  signal.Raise();
  // This context never ends, so Ok can only come from the raise, which stays set for later waits.
  EXPECT_TRUE(signal.Wait(*Context::Background()));
}

TEST(ErrorTest, WrapKeepsChainAndKind) {
  Error sentinel(ErrorKind::kNotFound, "Flow 不存在", "flow_not_found");
  Error wrapped = Error::Wrap(sentinel, "read flow: Flow 不存在");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_EQ(wrapped.cause()->message(), "Flow 不存在");
  // The new kind belongs to the outer error only; kNotFound is still matched further down the
  // chain.
  Error retyped = Error::Wrap(wrapped, ErrorKind::kConflict, "x");
  EXPECT_EQ(retyped.kind(), ErrorKind::kConflict);
  EXPECT_TRUE(retyped.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tarvio::base
