/*
 * Checks how the store keeps tasks, their schedules, their runs and the scheduler's key-value
 * state, by writing through store_ and reading back through it or with raw SQL. The fixture's
 * helpers build a valid task, schedule or run, and each case then changes one thing and looks at
 * what the store returns. Time comes from a manual clock that stands at kStart until Advance moves
 * it, so records made without an Advance between them share a timestamp and insertion order has to
 * break the tie. Many store calls answer in two layers: the outer result fails on an error, and
 * the inner value is empty when there is no such record or the slot is taken.
 */
#include <gtest/gtest.h>

#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
using base::Json;
using storefixture::StoreTest;

constexpr double kStart = 1'700'000'000.0;  // the manual clock's first time

// Adds record builders on top of StoreTest, which supplies store_ and Advance. The builders return
// values, so they can't use the ASSERT macros; they report with EXPECT and hand back an empty
// record or id, and the test runs on after a failed setup.
class TaskStoreTest : public StoreTest {
 protected:
  // Fills in every field the tests rely on. thinking is passed as null on purpose, so the round
  // trip can show that null is kept.
  Record MakeTask(const std::string& name = "Daily") {
    auto task = store_->CreateTask(Json{{"name", name}, {"goal", "check in"}, {"serial", "SER1"},
                                        {"provider", "openai"}, {"model", "gpt"}, {"thinking", nullptr},
                                        {"allow", Json::array({"com.a"})}, {"allow_all", false},
                                        {"timeout_min", 10}});
    EXPECT_TRUE(task) << task.error().message();
    return task ? *task : Record{};
  }
  // The task id is not checked here, and one test passes an id for which no task was created.
  Record MakeSchedule(const std::string& task_id, bool enabled = true) {
    auto schedule = store_->CreateSchedule(Json{{"task_id", task_id},
                                                {"schedule", {{"times", {"08:00"}}}},
                                                {"max_failures", 3},
                                                {"enabled", enabled}});
    EXPECT_TRUE(schedule) << schedule.error().message();
    return schedule ? *schedule : Record{};
  }
  // Unwraps both layers of AddTaskRun: an error gives its message, while success with an empty
  // inner value means the slot was already taken. Tests that expect a collision call AddTaskRun
  // directly, since this helper counts one as a failure.
  std::string AddRun(NewTaskRun run) {
    auto id = store_->AddTaskRun(run);
    EXPECT_TRUE(id && *id) << (id ? "slot taken" : id.error().message());
    return id && *id ? **id : std::string{};
  }
  // A finished run of `task_id` (none for a trial) with a conversation.
  std::string AddFinished(std::optional<std::string> task_id, const std::string& conversation) {
    // The run starts as queued and is closed by an update, so the conversation id arrives together
    // with the final status.
    std::string id = AddRun({.task_id = std::move(task_id), .trigger = "manual", .status = "queued"});
    EXPECT_TRUE(store_->UpdateTaskRun(id, Json{{"status", "ok"}, {"conversation_id", conversation}}));
    return id;
  }
  // Reads columns as they are stored, before the store turns flags into booleans or JSON text into
  // values. Both a failed query and an empty result give a JSON null.
  Json Raw(const std::string& sql) {
    auto row = store_->QueryOne(sql);
    return row && *row ? **row : Json(nullptr);
  }
};

// allow is kept in the column allow_json, and callers see only the decoded allow. The flag
// allow_all reads back as a boolean, even when it was written as the number 1.
TEST_F(TaskStoreTest, TasksRoundTripWithDecodedFields) {
  Record task = MakeTask();
  EXPECT_TRUE(task["id"].get<std::string>().starts_with("task-"));
  EXPECT_EQ(task["allow"], Json::array({"com.a"}));
  EXPECT_FALSE(task.contains("allow_json"));
  EXPECT_EQ(task["allow_all"], false);
  EXPECT_EQ(task["thinking"], nullptr);
  EXPECT_EQ(task["created_at"], kStart);
  EXPECT_EQ(task["updated_at"], kStart);

  // No allow at all: the column holds the text null and reads back as null.
  auto bare = store_->CreateTask(Json{{"name", "B"}, {"goal", "g"}, {"serial", "s"}, {"provider", "p"},
                                      {"model", "m"}, {"timeout_min", 5}, {"allow_all", 1}});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ((*bare)["allow"], nullptr);
  EXPECT_EQ((*bare)["allow_all"], true);
  EXPECT_EQ(Raw("SELECT allow_json FROM tasks WHERE name = 'B'")["allow_json"], "null");

  // A task without a name is refused by the database's own constraint, and that text must reach
  // the caller. The test searches for the text inside the message, so extra words around it are
  // allowed.
  auto missing = store_->CreateTask(Json{{"goal", "g"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("NOT NULL constraint failed: tasks.name"), std::string::npos)
      << missing.error().message();

  auto listed = store_->ListTasks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);  // same time: insertion order
  EXPECT_EQ((*listed)[0]["name"], "Daily");
  EXPECT_EQ((*listed)[1]["name"], "B");
  // An unknown id is not an error: the outer result is dereferenced and only the inner value is
  // empty.
  EXPECT_FALSE(*store_->GetTask("task-000000000000"));
}

// Each kind of record has its own set of fields that may be updated. One field outside that set
// refuses the whole update, so nothing is half written.
TEST_F(TaskStoreTest, UpdatesRefuseUnknownFieldsAndWriteNothing) {
  Record task = MakeTask();
  std::string id = task["id"];
  // Moving the clock makes a stray write visible: if a refused update still touched updated_at, it
  // would read kStart + 10 and the comparison with the first record would fail.
  Advance(10);
  // Each request pairs a permitted name with one refused field. allow_json is refused although the
  // column exists, because callers must go through allow.
  for (const char* field : {"id", "created_at", "updated_at", "allow_json"}) {
    auto updated = store_->UpdateTask(id, Json{{"name", "changed"}, {field, "x"}});
    ASSERT_FALSE(updated) << field;
    EXPECT_EQ(updated.error().message(), std::string("cannot update field \"") + field + "\"");
  }
  EXPECT_EQ((**store_->GetTask(id)), task);  // name and updated_at untouched

  Record schedule = MakeSchedule(id);
  auto bad_schedule = store_->UpdateSchedule(schedule["id"].get<std::string>(), Json{{"created_at", 1}}, true);
  ASSERT_FALSE(bad_schedule);
  EXPECT_EQ(bad_schedule.error().message(), "cannot update field \"created_at\"");
  std::string run = AddRun({.task_id = id, .trigger = "manual", .status = "queued"});
  auto bad_run = store_->UpdateTaskRun(run, Json{{"status", "ok"}, {"task_id", "other"}});
  ASSERT_FALSE(bad_run);
  EXPECT_EQ(bad_run.error().message(), "cannot update field \"task_id\"");
  EXPECT_EQ((**store_->GetTaskRun(run))["status"], "queued");
  // An update with no fields is accepted for a run.
  EXPECT_TRUE(store_->UpdateTaskRun(run, Json::object()));
}

// The last argument of UpdateSchedule decides whether updated_at moves. UpdateTask has no such
// argument and moves it even when given no fields.
TEST_F(TaskStoreTest, UpdatedAtMovesAsEachUpdateSays) {
  Record task = MakeTask();
  Record schedule = MakeSchedule(task["id"]);
  std::string sid = schedule["id"];
  Advance(10);

  // No fields and no touch must give back the same record, although the clock is ten seconds
  // further on.
  auto same = store_->UpdateSchedule(sid, Json::object(), false);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, schedule);
  // A pause written with false keeps updated_at at kStart, so it can be told apart from an edit of
  // the schedule. The next call passes true and gets kStart + 10.
  auto paused = store_->UpdateSchedule(sid, Json{{"enabled", false}, {"paused_reason", "x"}}, false);
  EXPECT_EQ((**paused)["updated_at"], kStart);
  auto moved = store_->UpdateSchedule(sid, Json{{"schedule", {{"times", {"09:00"}}}}}, true);
  EXPECT_EQ((**moved)["updated_at"], kStart + 10);
  EXPECT_EQ((**moved)["schedule"], (Json{{"times", {"09:00"}}}));

  auto touched = store_->UpdateTask(task["id"].get<std::string>(), Json::object());
  EXPECT_EQ((**touched)["updated_at"], kStart + 10);
  auto renamed = store_->UpdateTask(task["id"].get<std::string>(), Json{{"allow", {"com.b"}}, {"name", "N"}});
  EXPECT_EQ((**renamed)["allow"], Json::array({"com.b"}));
  EXPECT_EQ((**renamed)["name"], "N");
  // Updating an unknown task succeeds with an empty inner value, as reading one does.
  EXPECT_FALSE(*store_->UpdateTask("task-000000000000", Json{{"name", "x"}}));
}

// Flags are normalised on the way in: 2.5 and -3 are stored as 1, while the string "true" and null
// are stored as 0. Both the raw column and the decoded boolean are checked, since a fault in one
// could hide behind the other.
TEST_F(TaskStoreTest, FlagsAreOneOnlyForTrueAndNonZeroNumbers) {
  std::string sid = MakeSchedule(MakeTask()["id"])["id"];
  struct Case {
    Json value;
    int64_t stored;
  };
  // The unsigned 7 has its own case because the JSON library keeps signed, unsigned and floating
  // numbers as separate types.
  for (const Case& c : {Case{1, 1}, Case{true, 1}, Case{2.5, 1}, Case{uint64_t{7}, 1}, Case{-3, 1},
                        Case{"true", 0}, Case{nullptr, 0}, Case{0, 0}, Case{0.0, 0}, Case{false, 0}}) {
    auto updated = store_->UpdateSchedule(sid, Json{{"enabled", c.value}}, false);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(Raw("SELECT enabled FROM schedules")["enabled"], c.stored) << c.value.dump();
    EXPECT_EQ((**updated)["enabled"], c.stored == 1) << c.value.dump();
  }
}

TEST_F(TaskStoreTest, OneRunPerScheduleSlot) {
  std::string tid = MakeTask()["id"];
  std::string sid = MakeSchedule(tid)["id"];
  // Schedule id and slot time together identify a slot. Adding the same slot twice must succeed
  // with an empty inner value, so a caller can tell "already taken" from a database error.
  NewTaskRun slot{.task_id = tid, .trigger = "schedule", .status = "queued", .schedule_id = sid, .slot_at = 500.0};
  auto first = store_->AddTaskRun(slot);
  auto second = store_->AddTaskRun(slot);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(Raw("SELECT count(*) AS n FROM task_runs")["n"], 1);

  // Without a schedule or a slot nothing collides.
  AddRun({.trigger = "trial", .status = "queued", .sig = "abc"});
  AddRun({.trigger = "trial", .status = "queued", .sig = "abc"});
  // One slot run and two trials make three rows, so equal sig values do not collide either.
  EXPECT_EQ(Raw("SELECT count(*) AS n FROM task_runs")["n"], 3);

  Advance(1);
  for (const char* status : {"missed", "skipped"}) {
    // The two statuses use slots 600 and 700, because a shared slot would refuse the second run.
    std::string id = AddRun({.task_id = tid, .trigger = "schedule", .status = status, .schedule_id = sid,
                             .slot_at = status == std::string("missed") ? 600.0 : 700.0, .detail = "d"});
    Record run = **store_->GetTaskRun(id);
    // Missed and skipped runs are over as soon as they are recorded, so they get a finish time at
    // once. The queued run checked after the loop has none.
    EXPECT_EQ(run["finished_at"], run["started_at"]) << status;
    EXPECT_EQ(run["detail"], "d");
  }
  EXPECT_EQ((**store_->GetTaskRun(**first))["finished_at"], nullptr);
}

TEST_F(TaskStoreTest, RunListsFilterOrderAndLimit) {
  std::string tid = MakeTask()["id"];
  std::string sid = MakeSchedule(tid)["id"];
  std::string in_schedule = AddRun({.task_id = tid, .trigger = "schedule", .status = "ok", .schedule_id = sid,
                                    .slot_at = 1.0});
  // With the scheduled run this makes 102 runs for the task, enough to go past the default page of
  // 100.
  for (int i = 0; i < 101; ++i) AddRun({.task_id = tid, .trigger = "manual", .status = "ok"});

  // When both ids are given the schedule id decides: "task-other" owns no runs, yet the schedule's
  // one run is found.
  auto by_schedule = store_->ListTaskRuns("task-other", sid, 10);
  ASSERT_TRUE(by_schedule);
  ASSERT_EQ(by_schedule->size(), 1u);
  EXPECT_EQ((*by_schedule)[0]["id"], in_schedule);
  // A limit of 0 stands for the default of 100 rows, not for no rows and not for no limit.
  auto by_task = store_->ListTaskRuns(tid, "", 0);
  ASSERT_EQ(by_task->size(), 100u);
  EXPECT_NE((*by_task)[99]["id"], in_schedule);  // same time: newest insertion first
  EXPECT_EQ(store_->ListTaskRuns(tid, "", 3)->size(), 3u);

  Advance(1);
  // The variable is called ok but holds the id of a failed run. A failure counts as the last run,
  // because the task did run.
  std::string ok = AddRun({.task_id = tid, .trigger = "manual", .status = "failed"});
  Advance(1);
  AddRun({.task_id = tid, .trigger = "schedule", .status = "missed", .schedule_id = sid, .slot_at = 2.0});
  AddRun({.task_id = tid, .trigger = "schedule", .status = "skipped", .schedule_id = sid, .slot_at = 3.0});
  EXPECT_EQ((**store_->LastTaskRun(tid, ""))["id"], ok);
  // The missed and skipped runs for slots 2 and 3 are newer, but they are passed over and the run
  // for slot 1 is returned.
  EXPECT_EQ((**store_->LastTaskRun("", sid))["id"], in_schedule);
  EXPECT_FALSE(*store_->LastTaskRun("task-none", ""));

  auto used = store_->TaskLastUsed();
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, (Json{{tid, kStart + 1}}));  // the later missed and skipped runs do not count
}

// Queued and running both count as open. Interrupting closes them all in one call and leaves
// finished runs alone.
TEST_F(TaskStoreTest, OpenRunsAreFoundAndInterruptedOnce) {
  std::string tid = MakeTask()["id"];
  EXPECT_FALSE(*store_->HasOpenTaskRun(tid));
  std::string queued = AddRun({.task_id = tid, .trigger = "manual", .status = "queued"});
  std::string running = AddRun({.task_id = tid, .trigger = "manual", .status = "queued"});
  ASSERT_TRUE(store_->UpdateTaskRun(running, Json{{"status", "running"}, {"ran_at", kStart}}));
  std::string done = AddRun({.task_id = tid, .trigger = "manual", .status = "ok"});
  EXPECT_TRUE(*store_->HasOpenTaskRun(tid));

  Advance(30);
  // The returned records show each run as it was before the change, so the caller can still see
  // which were queued and which were running. The new status is visible only by reading the run
  // again.
  auto open = store_->InterruptOpenTaskRuns();
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0]["id"], queued);
  EXPECT_EQ((*open)[0]["status"], "queued");
  EXPECT_EQ((*open)[1]["status"], "running");
  Record now = **store_->GetTaskRun(running);
  EXPECT_EQ(now["status"], "interrupted");
  EXPECT_EQ(now["finished_at"], kStart + 30);
  // This text is stored with the run, so rewording it in the store means changing it here too.
  EXPECT_EQ(now["detail"], "控制台重启，这一次被中断");
  EXPECT_EQ((**store_->GetTaskRun(done))["status"], "ok");
  EXPECT_FALSE(*store_->HasOpenTaskRun(tid));
  // A second call finds nothing open and returns an empty list, so repeating it does no harm.
  EXPECT_TRUE(store_->InterruptOpenTaskRuns()->empty());
}

TEST_F(TaskStoreTest, TrialsAreFoundByPreferenceAndAdopted) {
  // Creates one trial and moves it to its final status. ran decides whether ran_at is set, and the
  // clock advances after each trial so that "newest" is decided by time.
  auto trial = [&](const std::string& status, bool ran, const std::string& sig = "sig1") {
    std::string id = AddRun({.trigger = "trial", .status = "queued", .sig = sig});
    Json fields{{"status", status}};
    if (ran) fields["ran_at"] = kStart;
    EXPECT_TRUE(store_->UpdateTaskRun(id, fields));
    Advance(1);
    return id;
  };
  // A successful trial that ran beats later ones that failed, were interrupted or are still
  // running. The newest trial here is also ok but has no ran_at, so it must not be picked.
  std::string old_ok = trial("ok", true);
  trial("failed", true);
  trial("interrupted", true);
  trial("running", true);
  trial("ok", false);  // never given the goal
  EXPECT_EQ((**store_->FindTrial("sig1"))["id"], old_ok);
  EXPECT_TRUE(*store_->HasOKTrial("sig1"));

  // With no successful trial that ran, the newest failed one is returned. The ok trial without
  // ran_at makes no difference to FindTrial or HasOKTrial.
  std::string failed = trial("failed", true, "sig2");
  std::string newer_failed = trial("failed", true, "sig2");
  trial("ok", false, "sig2");
  EXPECT_EQ((**store_->FindTrial("sig2"))["id"], newer_failed);
  EXPECT_FALSE(*store_->HasOKTrial("sig2"));
  // Interrupted and running trials are not even a fallback, so a sig with only those finds
  // nothing.
  trial("interrupted", true, "sig3");
  trial("running", true, "sig3");
  EXPECT_FALSE(*store_->FindTrial("sig3"));

  auto adopted = store_->AdoptTrials("task-a", "sig2");
  ASSERT_TRUE(adopted);
  // Adoption takes every trial with that sig, not just the one FindTrial would choose: two failed
  // and one that did not run.
  EXPECT_EQ(*adopted, 3);
  EXPECT_EQ((**store_->GetTaskRun(failed))["task_id"], "task-a");
  EXPECT_EQ(*store_->AdoptTrials("task-b", "sig2"), 0);  // already someone's
}

// Runs are grouped by task, and those without a task form one group. The first argument is how
// many conversations the group without a task keeps and the second how many each task keeps.
TEST_F(TaskStoreTest, StaleConversationsBeyondWhatEachGroupKeeps) {
  std::string a = MakeTask("A")["id"];
  std::string b = MakeTask("B")["id"];
  // Fills both groups exactly to their limits, 30 for task A and 10 for runs without a task. All
  // share one timestamp, so insertion order decides which is oldest.
  std::string oldest_a = AddFinished(a, "conv-a0");
  for (int i = 1; i < 30; ++i) AddFinished(a, "conv-a" + std::to_string(i));
  std::string oldest_loose = AddFinished(std::nullopt, "conv-t0");
  for (int i = 1; i < 10; ++i) AddFinished(std::nullopt, "conv-t" + std::to_string(i));
  AddFinished(b, "conv-b");
  // Open runs and runs without a conversation neither show nor count.
  for (int i = 0; i < 3; ++i) {
    std::string open = AddRun({.task_id = a, .trigger = "manual", .status = "running"});
    ASSERT_TRUE(store_->UpdateTaskRun(open, Json{{"conversation_id", "conv-open" + std::to_string(i)}}));
  }
  AddRun({.task_id = a, .trigger = "manual", .status = "ok"});
  // Task A now has 34 runs, but only 30 are finished with a conversation, so nothing is over the
  // limit yet.
  EXPECT_TRUE(store_->StaleRunConversations(10, 30)->empty());

  // The 31st and the 11th conversation each push out the oldest of their own group. Task B, with a
  // single one, loses nothing.
  AddFinished(a, "conv-a30");
  AddFinished(std::nullopt, "conv-t10");
  auto stale = store_->StaleRunConversations(10, 30);
  ASSERT_TRUE(stale) << stale.error().message();
  ASSERT_EQ(stale->size(), 2u);
  // A set is compared because the order between groups is not part of what is promised.
  std::set<std::string> ids{(*stale)[0]["id"], (*stale)[1]["id"]};
  EXPECT_EQ(ids, (std::set<std::string>{oldest_a, oldest_loose}));
  for (const Record& rec : *stale) {
    EXPECT_TRUE(rec["conversation_id"] == "conv-a0" || rec["conversation_id"] == "conv-t0") << rec.dump();
  }
}

TEST_F(TaskStoreTest, SchedulesPauseCountAndDelete) {
  std::string tid = MakeTask()["id"];
  std::string on1 = MakeSchedule(tid, true)["id"];
  std::string on2 = MakeSchedule(tid, true)["id"];
  std::string off = MakeSchedule(tid, false)["id"];
  // Belongs to another task id, so it shows that pausing stays within the given task.
  std::string other = MakeSchedule("task-other", true)["id"];
  EXPECT_EQ(store_->ListSchedules(tid)->size(), 3u);
  EXPECT_EQ(store_->ListSchedules("")->size(), 4u);

  // Only schedules that were enabled are paused and returned. The expected ids are sorted because
  // the result comes in id order, not in order of creation.
  auto paused = store_->PauseSchedulesOf(tid, "改过定义");
  ASSERT_TRUE(paused) << paused.error().message();
  std::vector<std::string> expected{on1, on2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*paused, expected);
  EXPECT_EQ((**store_->GetSchedule(on1))["paused_reason"], "改过定义");
  // A schedule that was already off gets no reason, so the pause can't be mistaken for the cause
  // of it being off.
  EXPECT_EQ((**store_->GetSchedule(off))["paused_reason"], nullptr);
  EXPECT_EQ((**store_->GetSchedule(other))["enabled"], true);
  EXPECT_TRUE(store_->PauseSchedulesOf(tid, "again")->empty());

  // Each call returns the new total: 0 + 2 = 2, then 2 + 1 = 3. Passing nullopt sets the streak
  // back to 0.
  EXPECT_EQ(*store_->AddFailStreak(on1, 2), 2);
  EXPECT_EQ(*store_->AddFailStreak(on1, 1), 3);
  EXPECT_EQ(*store_->AddFailStreak(on1, std::nullopt), 0);

  std::string run = AddRun({.task_id = tid, .trigger = "schedule", .status = "ok", .schedule_id = on1,
                            .slot_at = 1.0});
  ASSERT_TRUE(store_->UpdateTaskRun(run, Json{{"conversation_id", "conv-1"}}));
  // Deleting a schedule also deletes its runs, and returns their conversation ids because they
  // can't be looked up afterwards.
  auto gone = store_->DeleteSchedule(on1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::vector<std::string>{"conv-1"});
  EXPECT_FALSE(*store_->GetSchedule(on1));
  EXPECT_FALSE(*store_->GetTaskRun(run));
  EXPECT_EQ(*store_->AddFailStreak(on1, 1), 0);  // a deleted schedule
  EXPECT_TRUE(store_->DeleteSchedule(on1)->empty());
}

// The returned conversation ids are distinct and sorted: conv-2, conv-1, conv-1 come back as
// conv-1, conv-2. The queued run has no conversation and adds nothing to the list, but it is
// deleted too.
TEST_F(TaskStoreTest, DeletingATaskTakesOnlyItsRuns) {
  std::string tid = MakeTask("A")["id"];
  std::string keep = MakeTask("B")["id"];
  std::string schedule = MakeSchedule(tid)["id"];
  AddFinished(tid, "conv-2");
  AddFinished(tid, "conv-1");
  AddFinished(tid, "conv-1");
  AddRun({.task_id = tid, .trigger = "manual", .status = "queued"});
  std::string others = AddFinished(keep, "conv-3");

  auto conversations = store_->DeleteTask(tid);
  ASSERT_TRUE(conversations) << conversations.error().message();
  EXPECT_EQ(*conversations, (std::vector<std::string>{"conv-1", "conv-2"}));
  EXPECT_FALSE(*store_->GetTask(tid));
  EXPECT_TRUE(store_->ListTaskRuns(tid, "", 0)->empty());
  EXPECT_TRUE(*store_->GetTaskRun(others));
  EXPECT_TRUE(*store_->GetSchedule(schedule));  // the service refuses this case; the store leaves it
  EXPECT_TRUE(store_->DeleteTask("task-none")->empty());
}

// Setting a key again replaces its value, so three writes to two keys leave two rows. A key that
// was not set reads as empty rather than as an error.
TEST_F(TaskStoreTest, SchedulerStateIsAbsentThenReplaced) {
  EXPECT_FALSE(*store_->SchedulerState("cursor"));
  ASSERT_TRUE(store_->SetSchedulerState("cursor", "1700000000.000000"));
  ASSERT_TRUE(store_->SetSchedulerState("cursor", "1700000020.500000"));
  ASSERT_TRUE(store_->SetSchedulerState("paused_all", "1"));
  EXPECT_EQ(**store_->SchedulerState("cursor"), "1700000020.500000");
  EXPECT_EQ(**store_->SchedulerState("paused_all"), "1");
  EXPECT_EQ(Raw("SELECT count(*) AS n FROM scheduler_state")["n"], 2);
}

TEST_F(TaskStoreTest, ABadStoredRuleFailsTheRead) {
  std::string sid = MakeSchedule(MakeTask()["id"])["id"];
  // Raw SQL plants text that is not JSON, which the store's own update would not produce.
  ASSERT_TRUE(store_->Exec("UPDATE schedules SET schedule_json = '{oops' WHERE id = ?", {sid}));
  // Here the outer result itself fails, unlike the empty inner value for a missing id. A single
  // unreadable row also fails the whole list, so damage shows up instead of a schedule silently
  // going missing.
  EXPECT_FALSE(store_->GetSchedule(sid));
  EXPECT_FALSE(store_->ListSchedules(""));
}

}  // namespace
}  // namespace tarvio::persistence
