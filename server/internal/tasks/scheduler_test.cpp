/*
 * Drives the scheduler by hand: each test builds tasks and schedules in a store in a temporary
 * folder, sets the cursor, calls Tick with a chosen time and then reads back the recorded runs. A
 * recording runner takes the place of the one that would drive a phone, so a started slot is both
 * an entry in `begun` and a queued row in the store. What a tick looks at runs from the cursor, or
 * from a schedule's updated_at if that is later, up to the time passed in. Most of the tests need
 * no thread; the one for Start runs the real loop on a manual clock.
 */
#include "server/internal/tasks/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/storefixture/store_fixture.h"
#include "server/internal/tasks/definitions.h"
#include "server/internal/tasks/local_time.h"
#include "testing/waits/waits.h"

namespace tarvio::tasks {
namespace {
using base::Json;
using persistence::Record;

// 2026-01-06 is a Tuesday; every time below is local wall time on it.
constexpr LocalDate kTuesday{.year = 2026, .month = 1, .day = 6, .weekday = 1};
// AtLocalTime takes whole minutes, so seconds are added afterwards: At(8, 30, 10) is ten seconds
// after the 08:30 slot.
base::TimePoint At(int hour, int minute, int second = 0, LocalDate date = kTuesday) {
  return AtLocalTime(date, hour, minute) + std::chrono::seconds(second);
}
double Unix(base::TimePoint t) { return base::UnixSeconds(t); }

// Records what the scheduler starts, and checks and claims as the runner
// would.
class RecordingRunner : public RunStarter {
 public:
  explicit RecordingRunner(persistence::Store* store) : store_(store) {}
  base::Result<BeginOutcome> BeginUnlessOpen(const Json& definition, const std::string& task_id,
                                             const std::string& trigger,
                                             const std::optional<std::string>& schedule_id,
                                             std::optional<double> slot_at) override {
    // Fails one call and then clears itself. It returns before anything is recorded, so the slot
    // that failed can still be started by the next tick.
    if (fail_next) {
      fail_next = false;
      return base::Fail(base::ErrorKind::kOther, "runner failed");
    }
    // The open check comes first, so a refused start leaves neither an entry in `begun` nor a row
    // in the store.
    auto open = store_->HasOpenTaskRun(task_id);
    if (!open) return std::unexpected(open.error());
    if (*open) return BeginOutcome{.open = true};
    // schedule_id and slot_at are read without a check, so callers must pass both, as a start for
    // a slot does.
    begun.push_back(Json{{"name", definition["name"]}, {"task_id", task_id}, {"trigger", trigger},
                         {"schedule_id", *schedule_id}, {"slot_at", *slot_at}});
    // The row stays queued because nothing here runs it. The task therefore counts as open until a
    // test sets another status.
    auto id = store_->AddTaskRun({.task_id = task_id, .trigger = trigger, .status = "queued",
                                  .schedule_id = schedule_id, .slot_at = slot_at});
    if (!id) return std::unexpected(id.error());
    return BeginOutcome{.run_id = *id};
  }
  std::vector<Json> begun;
  bool fail_next = false;

 private:
  // Not owned. The fixture declares its store before the runner, so the store is destroyed after
  // it.
  persistence::Store* store_;
};

// The store and the scheduler share one manual clock, which starts at 07:00 on the Tuesday. Time
// given to Tick is separate: passing 09:10 does not move this clock.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = storefixture::MakeTempDir();
    clock_ = std::make_shared<base::ManualClock>(At(7, 0));
    auto opened = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string(), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    runner_ = std::make_unique<RecordingRunner>(store_.get());
    scheduler_ = std::make_unique<Scheduler>(store_, runner_.get(), clock_);
  }
  void TearDown() override {
    // The scheduler holds a plain pointer to the runner and shares the store, so it goes first,
    // before the store is closed and its folder removed.
    scheduler_.reset();
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }

  // With `tried` false the task has no successful trial of its own, which is what makes a tick
  // pause its schedules.
  Record MakeTask(bool tried = true) {
    auto task = store_->CreateTask(Json{{"name", "每日签到"}, {"goal", "签到"}, {"serial", "SER1"},
                                        {"provider", "p"}, {"model", "m"}, {"allow", {"com.a.b"}},
                                        {"timeout_min", 30}});
    EXPECT_TRUE(task) << task.error().message();
    if (tried) {
      // The trial is tied to the definition by its signature and names no task. It is added as
      // queued and then set to ok, since a trial that has not succeeded does not count as tried.
      auto run = store_->AddTaskRun({.trigger = "trial", .status = "queued", .sig = Signature(*task)});
      EXPECT_TRUE(store_->UpdateTaskRun(**run, Json{{"status", "ok"}, {"ran_at", 1.0}}));
    }
    return *task;
  }
  // A schedule switched on at `enabled_at` (its updated_at).
  Record MakeSchedule(const Record& task, Json rule, base::TimePoint enabled_at) {
    // Moves the clock by the distance to enabled_at, so the store stamps the new schedule with
    // that time. After a schedule at 08:29:50, one at 08:31 moves it 70 seconds; at an equal time
    // the step is zero.
    clock_->Advance(enabled_at - clock_->Now());
    auto schedule = store_->CreateSchedule(
        Json{{"task_id", task["id"]}, {"schedule", std::move(rule)}, {"max_failures", 3}, {"enabled", true}});
    EXPECT_TRUE(schedule) << schedule.error().message();
    return *schedule;
  }
  void SetCursor(base::TimePoint t) {
    // The cursor is text: Unix seconds with six decimals. The tests compare it as a string, so
    // they must build it with this same format.
    ASSERT_TRUE(store_->SetSchedulerState("cursor", fmt::format("{:.6f}", Unix(t))));
  }
  std::vector<Record> Runs(const Record& schedule) {
    // The empty task id leaves the schedule id as the filter. Newer slots come first in the list,
    // which tests reading runs[0] rely on.
    auto runs = store_->ListTaskRuns("", schedule["id"].get<std::string>(), 0);
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<Record>{};
  }

  std::filesystem::path dir_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<persistence::Store> store_;
  std::unique_ptr<RecordingRunner> runner_;
  std::unique_ptr<Scheduler> scheduler_;
};

// The 08:30 slot lies between the cursor at 07:50 and the tick at 09:10. It is 40 minutes late,
// well over the 90 seconds allowed, so it gets a "missed" row and no start.
TEST_F(SchedulerTest, SlotsWhileTheServerWasOffAreMissed) {
  Record schedule = MakeSchedule(MakeTask(), Json{{"start", "08:30"}}, At(7, 0));
  SetCursor(At(7, 50));
  ASSERT_TRUE(scheduler_->Tick(At(9, 10)));
  auto runs = Runs(schedule);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "missed");
  EXPECT_EQ(runs[0]["slot_at"], Unix(At(8, 30)));
  EXPECT_EQ(runs[0]["detail"], "这个时间点到的时候控制台没有在运行，不补跑");
  EXPECT_EQ(runs[0]["trigger"], "schedule");
  EXPECT_TRUE(runner_->begun.empty());
  // A tick that succeeds moves the cursor to its own time, even if all it did was record a missed
  // slot.
  EXPECT_EQ(**store_->SchedulerState("cursor"), fmt::format("{:.6f}", Unix(At(9, 10))));

  ASSERT_TRUE(scheduler_->Tick(At(9, 30)));  // the same window is not looked at twice
  EXPECT_EQ(Runs(schedule).size(), 1u);
}

// A tick that fails halfway must be repeatable. The store keeps one run for a schedule and slot,
// so going over the same window again adds no rows for slots already handled.
TEST_F(SchedulerTest, AFailedTickIsRetriedWithoutRecordingASlotTwice) {
  Record first = MakeSchedule(MakeTask(), Json{{"start", "08:30"}}, At(7, 0));
  Record second = MakeSchedule(MakeTask(), Json{{"start", "08:30"}}, At(7, 0));
  Record missed = MakeSchedule(MakeTask(), Json{{"start", "08:00"}}, At(7, 0));
  SetCursor(At(7, 50));
  ASSERT_TRUE(scheduler_->Tick(At(8, 30, 10)));
  ASSERT_EQ(Runs(first).size(), 1u);
  // Closing this run lets the repeat get past the open check and reach the store with a schedule
  // and slot that already have a row.
  ASSERT_TRUE(store_->UpdateTaskRun(Runs(first)[0]["id"].get<std::string>(), Json{{"status", "ok"}}));
  // Turning the cursor back to 07:50 brings the same three slots, two at 08:30 and one at 08:00,
  // into the next window again.
  SetCursor(At(7, 50));
  runner_->fail_next = true;  // the first schedule's slot fails the tick
  auto failed = scheduler_->Tick(At(8, 30, 20));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "runner failed");
  // The failed tick leaves the cursor where it was. Had it moved, the slots not yet handled would
  // be lost.
  EXPECT_EQ(**store_->SchedulerState("cursor"), fmt::format("{:.6f}", Unix(At(7, 50))));
  // On this repeat the first task is closed and the second still has its queued run, so both ways
  // of meeting a known slot are covered.
  ASSERT_TRUE(scheduler_->Tick(At(8, 30, 30)));
  EXPECT_EQ(Runs(first).size(), 1u);
  EXPECT_EQ(Runs(second).size(), 1u);
  EXPECT_EQ(Runs(missed).size(), 1u);
  EXPECT_EQ(Runs(missed)[0]["status"], "missed");
}

TEST_F(SchedulerTest, LateTicksStartUpToNinetySeconds) {
  Record task = MakeTask();
  Record late = MakeSchedule(task, Json{{"start", "08:30"}}, At(7, 0));
  SetCursor(At(8, 29, 40));
  ASSERT_TRUE(scheduler_->Tick(At(8, 31)));  // 60 s late
  ASSERT_EQ(runner_->begun.size(), 1u);
  EXPECT_EQ(runner_->begun[0], (Json{{"name", "每日签到"}, {"task_id", task["id"]}, {"trigger", "schedule"},
                                     {"schedule_id", late["id"]}, {"slot_at", Unix(At(8, 30))}}));

  // A task of its own keeps the first one's still queued run out of this case. The cursor now
  // stands at 08:31, so 09:00 is the one new slot in the window.
  Record later = MakeSchedule(MakeTask(), Json{{"start", "09:00"}}, At(8, 31));
  ASSERT_TRUE(scheduler_->Tick(At(9, 1, 31)));  // 91 s late
  EXPECT_EQ(runner_->begun.size(), 1u);
  EXPECT_EQ(Runs(later)[0]["status"], "missed");
}

TEST_F(SchedulerTest, SkippedWhilePausedOrWhileTheTaskStillRuns) {
  Record task = MakeTask();
  // Two times, 30 minutes apart, give slots at 08:00 and 08:30: the first falls in the pause, the
  // second meets an open run.
  Record schedule = MakeSchedule(task, Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 30}}, At(7, 0));
  SetCursor(At(7, 59));
  ASSERT_TRUE(scheduler_->SetPaused(true));
  EXPECT_TRUE(scheduler_->Paused());
  EXPECT_FALSE(scheduler_->NextRun(schedule, 0));
  // The paused tick still records the slot and moves on, so 08:00 is not made up once the pause is
  // lifted.
  ASSERT_TRUE(scheduler_->Tick(At(8, 0, 10)));
  EXPECT_EQ(Runs(schedule)[0]["detail"], "定时任务已全部暂停");
  EXPECT_EQ(Runs(schedule)[0]["status"], "skipped");

  ASSERT_TRUE(scheduler_->SetPaused(false));
  EXPECT_FALSE(scheduler_->Paused());
  // A manual run left queued keeps the task open when the 08:30 slot comes due.
  ASSERT_TRUE(store_->AddTaskRun({.task_id = task["id"].get<std::string>(), .trigger = "manual", .status = "queued"}));
  ASSERT_TRUE(scheduler_->Tick(At(8, 30, 5)));
  auto runs = Runs(schedule);
  ASSERT_EQ(runs.size(), 2u);
  // The newer slot, 08:30, is first; the row from the pause is now runs[1].
  EXPECT_EQ(runs[0]["status"], "skipped");
  EXPECT_EQ(runs[0]["detail"], "这个 Task 上一次还没结束");
  EXPECT_TRUE(runner_->begun.empty());
}

// Both schedules have a slot at 08:30 inside the window from 08:00 to 08:31:10. The one switched
// on at 08:29:50 starts; the one switched on at 08:31 came after the slot and gets no row at all.
TEST_F(SchedulerTest, OnlySlotsAfterTheScheduleWasSwitchedOn) {
  Record task = MakeTask();
  Record early = MakeSchedule(task, Json{{"start", "08:30"}}, At(8, 29, 50));
  Record late = MakeSchedule(task, Json{{"start", "08:30"}}, At(8, 31));
  SetCursor(At(8, 0));
  ASSERT_TRUE(scheduler_->Tick(At(8, 31, 10)));
  ASSERT_EQ(runner_->begun.size(), 1u);
  EXPECT_EQ(runner_->begun[0]["schedule_id"], early["id"]);
  EXPECT_TRUE(Runs(late).empty());  // not even "missed"
}

// The check for a successful trial does not wait for a slot: 20:00 is hours away, yet the tick at
// 07:01 already turns the schedule off and stores the reason.
TEST_F(SchedulerTest, AnUntriedDefinitionIsPausedWithoutADueSlot) {
  Record task = MakeTask(/*tried=*/false);
  Record schedule = MakeSchedule(task, Json{{"start", "20:00"}}, At(7, 0));
  ASSERT_TRUE(scheduler_->Tick(At(7, 1)));
  Record now = **store_->GetSchedule(schedule["id"].get<std::string>());
  EXPECT_EQ(now["enabled"], false);
  EXPECT_EQ(now["paused_reason"],
            "Task「每日签到」现在这份定义还没试跑成功过，已暂停：先去 Task 页试跑，成功了再启用");
  EXPECT_EQ(now["updated_at"], schedule["updated_at"]);
}

// A cursor that cannot be read is an error and is left as it is. Replacing it with the current
// time would silently drop the slots in between, so the second pass must fail just like the first.
TEST_F(SchedulerTest, ABadCursorFailsEveryTickAndStartsNothing) {
  MakeSchedule(MakeTask(), Json{{"start", "08:30"}}, At(7, 0));
  ASSERT_TRUE(store_->SetSchedulerState("cursor", "abc"));
  for (int i = 0; i < 2; ++i) {
    auto st = scheduler_->Tick(At(8, 30, 10));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid scheduler cursor \"abc\"");
  }
  EXPECT_TRUE(runner_->begun.empty());
  EXPECT_EQ(**store_->SchedulerState("cursor"), "abc");
}

// With no cursor stored, the first tick has no window behind it. The 07:30 slot is later than the
// switch-on at 07:00 and still gets no row, not even "missed".
TEST_F(SchedulerTest, ANewStateFolderLooksAtNoPastSlot) {
  Record schedule = MakeSchedule(MakeTask(), Json{{"start", "07:30"}}, At(7, 0));
  ASSERT_TRUE(scheduler_->Tick(At(8, 0)));
  EXPECT_TRUE(Runs(schedule).empty());
}

TEST_F(SchedulerTest, NextRunLooksAWeekAhead) {
  Record task = MakeTask();
  // Weekday 0 is Monday, as the Tuesday above is 1. The next match is six days ahead, with slots
  // at 08:00 and 09:00.
  Record monday = MakeSchedule(task, Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 60}, {"weekdays", {0}}},
                               At(7, 0));
  LocalDate next_monday{.year = 2026, .month = 1, .day = 12, .weekday = 0};
  EXPECT_EQ(scheduler_->NextRun(monday, 0), Unix(At(8, 0, 0, next_monday)));
  // `after` itself is excluded: asked from 08:00 exactly, the answer is 09:00.
  EXPECT_EQ(scheduler_->NextRun(monday, Unix(At(8, 0, 0, next_monday))), Unix(At(9, 0, 0, next_monday)));
  Record daily = MakeSchedule(task, Json{{"start", "07:30"}}, At(7, 0));
  EXPECT_EQ(scheduler_->NextRun(daily, Unix(At(7, 30))), Unix(At(7, 30, 0, NextDay(kTuesday))));
  daily["enabled"] = false;
  EXPECT_FALSE(scheduler_->NextRun(daily, 0));
  // Switched on again so that the rule alone is the cause: "7:30" without the leading zero cannot
  // be read, and the answer is none, not an error.
  daily["enabled"] = true;
  daily["schedule"] = Json{{"start", "7:30"}};
  EXPECT_FALSE(scheduler_->NextRun(daily, 0));
}

TEST_F(SchedulerTest, StartInterruptsLeftOversAndTicksOnItsClock) {
  Record task = MakeTask();
  // Start has to mark this queued run interrupted. Left open, it would also keep the 07:01 slot of
  // the same task from starting.
  auto open = store_->AddTaskRun({.task_id = task["id"].get<std::string>(), .trigger = "manual", .status = "queued"});
  Record schedule = MakeSchedule(task, Json{{"start", "07:01"}}, At(7, 0));
  SetCursor(At(7, 0));
  // The clock now moves just when the test advances it, so the loop cannot run ahead of the checks
  // below.
  clock_->SetAutoAdvance(false);
  ASSERT_TRUE(scheduler_->Start());
  ASSERT_TRUE(scheduler_->Start());  // a second start starts no second loop
  EXPECT_EQ((**store_->GetTaskRun(**open))["status"], "interrupted");
  uint64_t sleeps = 0;
  for (int i = 0; i < 4; ++i) {
    // Once the loop is asleep again (its tick done), move the clock by one tick.
    ASSERT_TRUE(waits::Eventually([&] { return clock_->Sleeps() > sleeps; }));
    sleeps = clock_->Sleeps();
    // `begun` is filled on the loop's thread, so it is read here after the loop has gone back to
    // sleep. Three advances of 20 s bring the clock from 07:00 to 07:01, and the fourth pass finds
    // the run.
    if (!runner_->begun.empty()) break;
    clock_->Advance(Scheduler::kTickInterval);
  }
  scheduler_->Stop();
  ASSERT_EQ(runner_->begun.size(), 1u);  // 07:01 came at the third tick
  // The slot and the tick fall on the same instant, so a window includes its end.
  EXPECT_EQ(runner_->begun[0]["slot_at"], Unix(At(7, 1)));
  // A second Stop, with no loop left, must return as well.
  scheduler_->Stop();
}

// Marking left-over runs needs the store and comes before the loop, so with the store closed Start
// reports the failure.
TEST_F(SchedulerTest, StartFailsWhenLeftOversCannotBeMarked) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(scheduler_->Start());
}

}  // namespace
}  // namespace tarvio::tasks
