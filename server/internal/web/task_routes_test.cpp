/*
 * Drives the task and schedule routes through the full web handler, backed by a real store,
 * session manager and task service in a temporary folder. Requests go in as method, path and body,
 * and the tests compare statuses and JSON replies. Where a state is awkward to reach by request,
 * such as an unfinished run, a test writes it straight into the same store the service reads.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"
#include "server/internal/tasks/definitions.h"
#include "server/internal/tasks/service.h"
#include "server/internal/web/api.h"
#include "server/internal/web/route_deps_test.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// The fixture builds upward from the store to the session manager, the task service and the
// handler, with a new folder and database for each test. Only sessions and tasks are set in
// Services.
class TaskRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, which keeps tests running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("tarvio-web-tasks-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "work");
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto deps = InstalledLookingDeps(store_, dir_);
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    tasks_ = std::make_shared<tasks::Service>(store_, manager_);
    Services services;
    services.sessions = manager_;
    services.tasks = tasks_;
    handler_ = httpserver::AsHandler(NewHandler(services));
  }
  // Takes things down in reverse order: the task service first, as it was built on the manager and
  // the store, then the manager, then the store. The folder goes last, once the database in it has
  // been closed.
  void TearDown() override {
    (void)tasks_->Close(base::Context::WithTimeout(base::Context::Background(), 20s));
    tasks_.reset();
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    manager_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a parse failure the caller
  // gets a null Json.
  static Json Body(const httptest::Reply& reply) {
    auto value = base::ParseJson(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : Json();
  }
  static std::string Detail(const httptest::Reply& reply) { return Body(reply).value("detail", ""); }
  // The extra text lands just before the closing brace, so it must begin with a comma: passing ,
  // "task_id": 5 adds that field after "allow".
  static std::string TaskBody(const std::string& extra = "") {
    return R"({"name": "每日签到", "goal": "签到", "serial": "SER1", "provider": "p", "model": "m",
               "allow": ["com.a.b"])" + extra + "}";
  }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<conversations::SessionManager> manager_;
  std::shared_ptr<tasks::Service> tasks_;
  httpserver::Handler handler_;
};

TEST_F(TaskRoutesTest, LiteralPathsBeatIdentifiers) {
  // No GET is registered for this literal path, so "trial" is taken as a task id. The detail shows
  // that the 404 comes from the task lookup and not from the router.
  auto trial = Call("GET", "/api/tasks/trial");
  EXPECT_EQ(trial.status, 404);
  EXPECT_EQ(Detail(trial), "没有这个 Task");
  auto run = Call("GET", "/api/tasks/runs/trun-none");
  EXPECT_EQ(run.status, 404);
  EXPECT_EQ(Detail(run), "没有这次执行");
  // Both the literal and the {schedule_id} pattern fit this path. Read as an id it would fail like
  // sched-none below, so 200 shows that the literal won.
  auto settings = Call("GET", "/api/schedules/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(Body(settings), (Json{{"paused", false}}));
  EXPECT_EQ(Detail(Call("GET", "/api/schedules/sched-none")), "没有这个定时");
}

TEST_F(TaskRoutesTest, ThePauseSwitch) {
  auto created = Call("POST", "/api/tasks", TaskBody());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string task_id = Body(created)["id"];
  auto schedule = Call("POST", "/api/schedules", R"({"task_id": ")" + task_id + R"(", "schedule": {"start": "08:30"}})");
  ASSERT_EQ(schedule.status, 201) << schedule.body;
  EXPECT_EQ(Body(schedule)["enabled"], false);

  // The first and last values are present but not booleans, and the middle body lacks the key, so
  // both halves of the route's check are covered.
  for (const char* bad : {R"({"paused": "yes"})", R"({})", R"({"paused": 1})"}) {
    auto refused = Call("PUT", "/api/schedules/settings", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(Detail(refused), R"(send {"paused": true|false})") << bad;
  }
  auto paused = Call("PUT", "/api/schedules/settings", R"({"paused": true})");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(Body(paused), (Json{{"paused", true}}));
  // The schedule was created disabled. Enabling it in the store leaves the global pause as the
  // reason for the null next_run below.
  ASSERT_TRUE(store_->UpdateSchedule(Body(schedule)["id"].get<std::string>(), Json{{"enabled", true}}, false));
  auto list = Body(Call("GET", "/api/schedules"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["next_run"], nullptr);
  EXPECT_EQ(list[0]["summary"], "每天 08:30");
}

TEST_F(TaskRoutesTest, BodiesIdentifiersAndStatuses) {
  // Valid JSON but not an object, so it is refused before CreateTask runs, as the empty list
  // afterwards confirms.
  auto list_body = Call("POST", "/api/tasks", "[1]");
  EXPECT_EQ(list_body.status, 400);
  EXPECT_TRUE(Detail(list_body).starts_with("invalid request body")) << list_body.body;
  EXPECT_EQ(Body(Call("GET", "/api/tasks")), Json::array());  // nothing was stored

  // A numeric task_id is answered like an unknown task with 404, while an empty one counts as no
  // choice and gets 400.
  auto number = Call("POST", "/api/tasks/trial", TaskBody(R"(, "task_id": 5)"));
  EXPECT_EQ(number.status, 404);
  EXPECT_EQ(Detail(number), "没有这个 Task");
  auto empty = Call("POST", "/api/tasks/trial", TaskBody(R"(, "task_id": "")"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Detail(empty), "要先选一个 Task（没有这个 Task）");
  auto invalid = Call("POST", "/api/tasks", R"({"allow_all": "yes"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(Detail(invalid), "允许操作所有应用要写成 true 或 false");

  std::string task_id = Body(Call("POST", "/api/tasks", TaskBody()))["id"];
  // A queued run placed in the store makes the task busy without starting a real one.
  auto open = store_->AddTaskRun({.task_id = task_id, .trigger = "manual", .status = "queued"});
  // The run route ignores its body, so this text leads to the 409 for a busy task and not to a 400
  // for bad JSON.
  auto busy = Call("POST", "/api/tasks/" + task_id + "/run", "not json at all");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Detail(busy), "这个 Task 上一次还没结束");
  // The first star opens the Result and the second the value inside it. Marking the run failed
  // ends it, which lets the next start succeed.
  ASSERT_TRUE(store_->UpdateTaskRun(**open, Json{{"status", "failed"}}));
  auto started = Call("POST", "/api/tasks/" + task_id + "/run", "not json at all");
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(Body(started)["run_id"].is_string());

  auto patched = Call("PATCH", "/api/tasks/" + task_id, R"({"timeout_min": 10})");
  EXPECT_EQ(patched.status, 200);
  // Zero, because the task has no schedule yet; the first one is created just below.
  EXPECT_EQ(Body(patched)["paused_schedules"], 0);
  ASSERT_EQ(Call("POST", "/api/schedules", R"({"task_id": ")" + task_id + R"(", "schedule": {"start": "07:00"}})").status,
            201);
  // A task still used by a schedule cannot be deleted. The detail counts the schedules and gives
  // their summaries, here one at 07:00, so the schedule has to go before the second attempt
  // succeeds.
  auto scheduled = Call("DELETE", "/api/tasks/" + task_id);
  EXPECT_EQ(scheduled.status, 409);
  EXPECT_EQ(Detail(scheduled), "还有 1 个定时在用这个 Task（每天 07:00）：先删掉它们，再删 Task");
  std::string schedule_id = Body(Call("GET", "/api/schedules"))[0]["id"];
  EXPECT_EQ(Body(Call("DELETE", "/api/schedules/" + schedule_id)), (Json{{"deleted", schedule_id}}));
  auto deleted = Call("DELETE", "/api/tasks/" + task_id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Body(deleted), (Json{{"deleted", task_id}}));
}

}  // namespace
}  // namespace tarvio::web
