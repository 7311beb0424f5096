/*
 * Tests the wait for a gate's answer on a manual clock, and the small functions around it
 * directly. Each wait runs on a thread of its own while the test moves the clock, answers or
 * cancels. The order matters: the timers must be armed before the clock moves, since their times
 * are taken from the clock when the wait begins. Progress texts are collected under a lock and
 * polled in real time.
 */
#include "server/internal/conversations/gates.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarvio::conversations {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The progress texts a wait reported, readable from the test's thread.
class Reports {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive the wait that uses
  // it.
  gateway::Progress Callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  // Waits (at most 10 s) until there are n.
  bool Reach(size_t n) {
    for (int i = 0; i < 1000 && Count() < n; ++i) std::this_thread::sleep_for(10ms);
    return Count() >= n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class GateWaitTest : public ::testing::Test {
 protected:
  // The future is a local of the test and its destructor waits for the thread, so the fixture's
  // members are still alive while the wait uses them.
  std::future<base::Result<GateAnswer>> Wait(base::Duration limit) {
    return std::async(std::launch::async, [this, limit] {
      return WaitForGate(ctx_, clock_, request_, reports_.Callback(), "等待用户批准：com.tencent.mm", limit);
    });
  }
  // The wait has scheduled its timers (the ticker, and the limit when given).
  bool Armed(size_t timers) {
    // Polls in real time, up to 1000 times 10 ms, because the waiting thread arms its timers at
    // its own pace.
    for (int i = 0; i < 1000 && clock_->PendingTimers() < timers; ++i) std::this_thread::sleep_for(10ms);
    return clock_->PendingTimers() >= timers;
  }

  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::FromUnixSeconds(1'700'000'000.0), false);
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<GateRequest> request_ = std::make_shared<GateRequest>("appr-00000000", "app", Json::object());
  Reports reports_;
};

// The expected count is one report at the start plus one for each full 4 s: 2 after 4 s and 4
// after 12 s.
TEST_F(GateWaitTest, ReportsAtOnceAndEveryFourSecondsUntilAnswered) {
  auto waited = Wait(kApprovalLimit);
  ASSERT_TRUE(Armed(2));
  ASSERT_TRUE(reports_.Reach(1));
  // Three seconds are not enough for a tick; the next second completes the first four.
  clock_->Advance(3s);
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Reach(2));
  clock_->Advance(8s);
  ASSERT_TRUE(reports_.Reach(4));

  EXPECT_TRUE(request_->Offer(GateAnswer{.approved = true}));
  EXPECT_FALSE(request_->Offer(GateAnswer{.approved = false}));  // one answer only
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto answer = waited.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->approved);
  EXPECT_FALSE(answer->timed_out);
  // The end of the wait cancelled both timers, so the 20 s that follow, room for five more ticks,
  // add no report.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  clock_->Advance(20s);
  EXPECT_EQ(reports_.Count(), 4u);
}

TEST_F(GateWaitTest, TheLimitRunsOutAsATimedOutAnswer) {
  auto waited = Wait(kApprovalLimit);
  ASSERT_TRUE(Armed(2));
  // One second short of the limit the wait must still be open. The 50 ms are real time, given to
  // the other thread to end wrongly.
  clock_->Advance(599s);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  clock_->Advance(1s);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto answer = waited.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->timed_out);
  EXPECT_FALSE(answer->approved);
}

// With a zero limit only the ticker is armed, hence one timer here and two in the other waits. An
// hour of ticks must not end the wait, and cancelling gives an error and not an answer.
TEST_F(GateWaitTest, WithoutALimitOnlyTheAnswerOrTheContextEndsIt) {
  auto waited = Wait(base::Duration::zero());
  ASSERT_TRUE(Armed(1));
  clock_->Advance(3600s);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  ctx_->Cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto answer = waited.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "context canceled");
}

TEST(GateTest, AskViewKeepsTheNonEmptyTexts) {
  GateRequest app("appr-1", "app", Json{{"package", "com.tencent.mm"}, {"reason", "needs approval"}, {"label", ""}});
  EXPECT_EQ(AskView(app), (Json{{"kind", "app"}, {"package", "com.tencent.mm"}, {"reason", "needs approval"}}));
  // A number is shown as text, and keys outside the three known ones, such as "wait", are left
  // out.
  GateRequest odd("appr-2", "flow", Json{{"package", 7}, {"wait", "x"}});
  EXPECT_EQ(AskView(odd), (Json{{"kind", "flow"}, {"package", "7"}}));
}

TEST(GateTest, ApprovalIDsAreEightHexDigits) {
  auto a = RandomApprovalID();
  auto b = RandomApprovalID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, R"(appr-[0-9a-f]{8})")) << *a;
  // Two random 32-bit values could be equal, but the chance is about one in four billion.
  EXPECT_NE(*a, *b);
}

// The cases cover a repeated action, no actions, a name without a label, and records whose action
// is missing or empty, which count for nothing.
TEST(GateTest, HumanActionsAreCountedAndSummarisedInOrder) {
  auto actions = [](std::initializer_list<const char*> names) {
    std::vector<Json> out;
    for (const char* n : names) out.push_back(Json{{"action", n}, {"x", 1}});
    return out;
  };
  struct Case {
    std::vector<Json> actions;
    Json counts;
    std::string summary;
  } cases[] = {
      {actions({"tap", "swipe", "tap", "text"}), Json{{"tap", 2}, {"swipe", 1}, {"text", 1}},
       "点击 2 次，滑动 1 次，输入文字 1 次"},
      {{}, Json::object(), ""},
      {actions({"pinch", "long_press", "key", "scroll"}),
       Json{{"pinch", 1}, {"long_press", 1}, {"key", 1}, {"scroll", 1}}, "pinch 1 次，长按 1 次，按键 1 次，滚动 1 次"},
      {{Json{{"x", 1}}, Json{{"action", ""}}, Json{{"action", "tap"}}}, Json{{"tap", 1}}, "点击 1 次"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanActionCounts(c.actions), c.counts);
    EXPECT_EQ(HumanActionSummary(c.actions), c.summary);
  }
}

}  // namespace
}  // namespace tarvio::conversations
