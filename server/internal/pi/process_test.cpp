/*
 * Runs Process against a fake agent program whose behaviour is picked by the launch's model name.
 * The fixture gives each test a fresh temporary folder, LaunchFor points a launch into it, and
 * MustStart connects a Recorder to both handlers. The handlers run on the process's reader thread,
 * so a test waits on the Recorder before it looks at events or exits that may still be on their
 * way. Results are checked from several sides: the returned answers, the recorded events, the
 * fake's own log of starts and commands, captured log text and elapsed time.
 */
#include "server/internal/pi/process.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "testing/fake-agent/fake_agent.h"

namespace tarvio::pi {
namespace {
namespace fs = std::filesystem;
using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gathers what the event and exit handlers receive.
class Recorder {
 public:
  // The handler holds a bare pointer to the recorder. Tests therefore declare the recorder before
  // the process: locals are destroyed in reverse order, so the process stops its reader thread
  // while the recorder still exists.
  EventHandler OnEvent() {
    return [this](const Record& r) {
      std::lock_guard lock(mu_);
      events_.push_back(r);
      cv_.notify_all();
    };
  }
  // Keeps every code instead of the last one, so a second call of the exit handler would show up
  // as an extra element.
  ExitHandler OnExit() {
    return [this](int code) {
      std::lock_guard lock(mu_);
      exits_.push_back(code);
      cv_.notify_all();
    };
  }
  // Waits until an event of that type arrived.
  bool WaitEvent(const std::string& type, std::chrono::milliseconds limit = milliseconds(5000)) {
    std::unique_lock lock(mu_);
    // Searches the whole history at each wake-up, so an event that arrived before the wait began
    // counts too.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.value("type", "") == type) return true;
      }
      return false;
    });
  }
  bool WaitExit(std::chrono::milliseconds limit = milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !exits_.empty(); });
  }
  // Returns a copy, because the reader thread may append while the test inspects the list.
  std::vector<Record> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.value("type", "<none>"));
    return out;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  // Guards both lists, which the reader thread fills and the test thread reads. One condition
  // variable serves both, so each wait checks its own predicate again.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> events_;
  std::vector<int> exits_;
};

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "pi-process-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // Only the runtime folder is made here. The state folders are left to Process::Start, which
    // lets StartFailures check when they appear.
    fs::create_directories(dir_ / "rt");
    // Start refuses a launch whose script file is missing, so one has to exist even though its
    // content does not matter.
    std::ofstream(dir_ / "rt/cli.js") << "// the fake agent ignores its script\n";
  }
  void TearDown() override {
    // With an error code remove_all reports trouble instead of throwing, so a leftover file does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fake takes the place of the Node program, and the scenario name travels as the model. All
  // paths stay below dir_, so TearDown removes whatever a run leaves there.
  Launch LaunchFor(const std::string& scenario) {
    Launch l;
    l.Runtime.Node = fakes::FakeAgentPath();
    l.Runtime.CLI = (dir_ / "rt/cli.js").string();
    l.Runtime.AgentDir = (dir_ / "state/pi-agent").string();
    l.Runtime.SessionsDir = (dir_ / "state/pi-sessions").string();
    l.Runtime.WorkDir = (dir_ / "state/pi-work").string();
    l.Runtime.ScreenshotExtension = (dir_ / "rt/missing.mjs").string();
    l.SessionID = "conv-000000000001";
    l.Provider = "fake";
    l.Model = scenario;
    return l;
  }

  // A scenario file, picked by the model name.
  void WriteScenario(const std::string& name, const std::string& json) {
    fakes::WriteAgentScenario((dir_ / "state/pi-agent").string(), name, json);
  }
  std::string AgentDir() const { return (dir_ / "state/pi-agent").string(); }

  std::shared_ptr<Process> MustStart(const Launch& l, Recorder& rec) {
    auto p = Process::Start(l, rec.OnEvent(), rec.OnExit());
    // The ASSERT macros need a function that returns void, so a failure is noted here and the null
    // handle is left for the caller's own ASSERT_TRUE(p).
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }

  fs::path dir_;
};

// The time runs from this call, so a context passed to several requests is one budget for all of
// them together.
base::ContextPtr Timeout(std::chrono::milliseconds d) { return base::Context::WithTimeout(base::Context::Background(), d); }

template <class F>
std::chrono::milliseconds Timed(F&& f) {
  // The steady clock does not jump when the system time is changed, which the tight limits below
  // depend on.
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(AgentProcessTest, StartsTheAgentWithExactlyItsCommandLineAndEnvironment) {
  ::setenv("TARVIO_TEST_SECRET", "must-not-leak", 1);
  Launch l = LaunchFor("answer");
  l.Token = "tok-123";
  l.ExtraEnv = {{"PHONE_SERIAL", "emulator-5554"}};
  // Differs from Runtime.WorkDir, so the check of the fake's cwd proves that a launch's own folder
  // wins over the default.
  l.WorkingDir = (dir_ / "state/pi-work/conversations/conv-000000000001").string();
  Recorder rec;
  auto p = MustStart(l, rec);
  ASSERT_TRUE(p);

  auto data = p->Call(Timeout(seconds(5)), Json{{"type", "prompt"}, {"message", "hello"}});
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, (Json{{"disposition", "started"}}));
  // The answer says only that the run has started. Stopping before the last event arrived could
  // cut short the sequence checked below.
  ASSERT_TRUE(rec.WaitEvent("agent_settled"));
  p->Stop(seconds(5));
  ::unsetenv("TARVIO_TEST_SECRET");

  auto starts = fakes::AgentStarts(AgentDir());
  ASSERT_EQ(starts.size(), 1u);
  // Whole vectors are compared, so an extra, missing or reordered argument fails. The environment
  // check below works the same way and would show a variable inherited from this test program.
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), l.Argv());
  auto env = starts[0]["env"].get<std::vector<std::string>>();
  EXPECT_EQ(env, l.Environment());
  EXPECT_THAT(env, ::testing::Contains("PHONE_TOKEN=tok-123"));
  EXPECT_THAT(env, ::testing::Contains("PHONE_SERIAL=emulator-5554"));
  EXPECT_THAT(env, ::testing::Contains("PI_CODING_AGENT_DIR=" + l.Runtime.AgentDir));
  for (const auto& e : env) EXPECT_THAT(e, ::testing::Not(HasSubstr("must-not-leak")));
  EXPECT_EQ(starts[0]["cwd"], l.WorkingDir);

  // Like the real agent, it keeps the conversation as "<prefix>_<session id>.jsonl".
  std::vector<std::string> session_files;
  for (const auto& entry : fs::directory_iterator(l.Runtime.SessionsDir)) {
    session_files.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(session_files.size(), 1u);
  EXPECT_TRUE(session_files[0].ends_with("_conv-000000000001.jsonl")) << session_files[0];

  // The exact order shows that events are delivered as the agent wrote them. The answer to the
  // prompt is absent because the waiting Call took it.
  EXPECT_THAT(rec.types(), ElementsAre("agent_start", "turn_start", "message_start", "message_end", "message_start",
                                       "message_update", "message_update", "message_update", "message_end",
                                       "turn_end", "agent_end", "agent_settled"));
  // The agent ended because of Stop, and such an exit is not reported to the exit handler.
  EXPECT_TRUE(rec.exits().empty());
}

TEST_F(AgentProcessTest, NumbersRequestsAndMatchesAnswersByID) {
  Recorder rec;
  auto p = MustStart(LaunchFor("answer"), rec);
  ASSERT_TRUE(p);
  // Carries an id of its own to show that Request replaces it: the agent receives "r1", while this
  // object still says "mine".
  const Json own_id = {{"type", "get_available_models"}, {"id", "mine"}};
  auto first = p->Request(Timeout(seconds(5)), own_id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["id"], "r1");
  EXPECT_EQ((*first)["data"]["models"][0]["id"], "answer");
  EXPECT_EQ(own_id["id"], "mine");  // the caller's object is left alone
  auto second = p->Request(Timeout(seconds(5)), Json{{"type", "abort"}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], "r2");
  p->Stop(seconds(5));

  // The answers show the ids only as they came back; the fake's log shows what was really written
  // to its input.
  auto commands = fakes::AgentCommands(AgentDir());
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (Json{{"type", "get_available_models"}, {"id", "r1"}}));
  EXPECT_EQ(commands[1], (Json{{"type", "abort"}, {"id", "r2"}}));
}

// The fake holds a run open the way the real agent does (real_agent_test.cpp).
TEST_F(AgentProcessTest, FakeAgentSteersAndAbortsARunUnderWay) {
  Recorder rec;
  auto p = MustStart(LaunchFor("slow"), rec);
  ASSERT_TRUE(p);
  // One limit of five seconds covers all four calls below.
  auto ctx = Timeout(seconds(5));
  ASSERT_TRUE(p->Call(ctx, Json{{"type", "prompt"}, {"message", "first"}}));
  // A plain prompt is refused while the first run is open. The same command with
  // "streamingBehavior" set to "steer" is queued instead.
  auto again = p->Call(ctx, Json{{"type", "prompt"}, {"message", "second"}});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("Pi prompt rejected command: Agent is already processing"));
  auto steered = p->Call(ctx, Json{{"type", "prompt"}, {"message", "third"}, {"streamingBehavior", "steer"}});
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, (Json{{"disposition", "queued"}}));
  ASSERT_TRUE(p->Call(ctx, Json{{"type", "abort"}}));
  // The answer to the abort and the run's closing event are separate records, so having the first
  // does not mean the second was delivered.
  ASSERT_TRUE(rec.WaitEvent("agent_settled"));
  EXPECT_EQ(rec.events().back(), (Json{{"type", "agent_settled"}, {"aborted", true}}));
  p->Stop(seconds(5));
}

TEST_F(AgentProcessTest, CallJudgesTheAnswer) {
  Recorder rec;
  auto p = MustStart(LaunchFor("answers-oddly"), rec);
  ASSERT_TRUE(p);
  struct Case {
    // A case with data must succeed with exactly that object; one without must fail with exactly
    // the failure text.
    Json command;
    std::optional<Json> data;
    std::string failure;
  };
  // Two successes without usable data give {}. Then come an array as data, a rejection without an
  // error, one whose error is an object and is printed in map[...] form, and two unknown commands.
  // The last command has no type, so the message calls it "command".
  std::vector<Case> cases = {
      {{{"type", "prompt"}, {"message", "x"}}, Json::object(), ""},
      {{{"type", "abort"}}, Json::object(), ""},
      {{{"type", "get_available_models"}}, std::nullopt, "Pi get_available_models returned unexpected data type array"},
      {{{"type", "get_state"}}, std::nullopt, "Pi get_state rejected command: <nil>"},
      {{{"type", "steer"}}, std::nullopt, "Pi steer rejected command: map[code:7 why:[a b]]"},
      {{{"type", "bogus"}}, std::nullopt, "Pi bogus rejected command: Unknown command: bogus"},
      {Json::object(), std::nullopt, "Pi command rejected command: Unknown command: "},
  };
  for (const Case& c : cases) {
    auto got = p->Call(Timeout(seconds(5)), c.command);
    if (c.data) {
      ASSERT_TRUE(got) << c.command.dump() << ": " << got.error().message();
      EXPECT_EQ(*got, *c.data);
    } else {
      ASSERT_FALSE(got) << c.command.dump();
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
  // The null context cannot make this hang, because a command that is not an object is refused
  // before anything is written or waited for.
  auto not_object = p->Request(nullptr, Json::array({1}));
  ASSERT_FALSE(not_object);
  EXPECT_THAT(not_object.error().message(), StartsWith("encode Pi command: "));
  p->Stop(seconds(5));
}

TEST_F(AgentProcessTest, ALateAnswerGoesToTheEventHandler) {
  // The answer comes after 300 ms but the first caller gives up after 50 ms. Its id has left the
  // pending table by then, so about 250 ms later the response finds no slot and goes to the event
  // handler.
  WriteScenario("slow", R"({"commands": {"prompt": [
      {"sleep_ms": 300}, {"respond": {"success": true}}, {"emit": {"type": "agent_settled"}}]}})");
  Recorder rec;
  auto p = MustStart(LaunchFor("slow"), rec);
  ASSERT_TRUE(p);
  auto late = p->Request(Timeout(milliseconds(50)), Json{{"type", "prompt"}, {"message", "x"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Pi did not answer prompt before timeout: context deadline exceeded");
  // The kind of the cause survives the wrapping, so callers can test for it without reading the
  // text.
  EXPECT_TRUE(late.error().Is(base::ErrorKind::kDeadlineExceeded));
  ASSERT_TRUE(rec.WaitEvent("agent_settled"));
  auto events = rec.events();
  // Exactly two: the late response, then the settled event that follows it in the scenario.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "response");
  EXPECT_EQ(events[0]["id"], "r1");

  // A cancelled caller keeps the cancellation as its cause.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Request blocks this thread, so the cancellation has to come from another one. Its 50 ms again
  // fall well before the scenario's answer at 300 ms.
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ctx->Cancel();
  });
  auto cancelled = p->Request(ctx, Json{{"type", "prompt"}, {"message", "y"}});
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCancelled));
  // A cancellation gets the same "before timeout" wording as a deadline, so only the kind checked
  // above tells the two apart.
  EXPECT_THAT(cancelled.error().message(), StartsWith("Pi did not answer prompt before timeout: "));
  p->Stop(seconds(5));
}

TEST_F(AgentProcessTest, AnExitFailsEveryWaitingCallerWithTheStderrTail) {
  Recorder rec;
  auto p = MustStart(LaunchFor("exit-while-waiting"), rec);
  ASSERT_TRUE(p);
  base::Result<Record> first, second;
  // With a null context only an answer or the agent's exit can end these two requests, so both
  // joins below depend on the exit releasing every waiting caller.
  std::thread a([&] { first = p->Request(nullptr, Json{{"type", "prompt"}, {"message", "x"}}); });
  // The agent exits when it reads the second command.
  std::this_thread::sleep_for(milliseconds(100));
  std::thread b([&] { second = p->Request(nullptr, Json{{"type", "get_state"}}); });
  a.join();
  b.join();
  // The last three bytes before the line feed encode U+FFFD, the replacement character. Both
  // callers get the same text because Finish builds each message from one copy of the tail.
  const std::string expected = "Pi exited (code 3) before answering: fake agent: first words\nfailed: \xEF\xBF\xBD\n";
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), expected);
  EXPECT_EQ(second.error().message(), expected);

  // Finish answers the waiting callers before it runs the exit handler, so the joins above do not
  // yet prove that the code was recorded.
  ASSERT_TRUE(rec.WaitExit());
  EXPECT_THAT(rec.exits(), ElementsAre(3));
  EXPECT_FALSE(p->Alive());
  auto [code, err] = p->ExitCode();
  EXPECT_EQ(code, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "exit status 3");
  EXPECT_EQ(p->StderrTail(), "fake agent: first words\nfailed: \xEF\xBF\xBD\n");

  auto after = p->Request(nullptr, Json{{"type", "abort"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Pi is not running");
  // The exit is already recorded, so Stop has nothing to wait for and the five seconds of grace go
  // unused.
  EXPECT_LT(Timed([&] { p->Stop(seconds(5)); }), milliseconds(500));
  // Stopping a dead agent must not report its exit a second time.
  EXPECT_THAT(rec.exits(), ElementsAre(3));
}

TEST_F(AgentProcessTest, SkipsMalformedLinesAndKeepsTheRestInOrder) {
  Recorder rec;
  ::testing::internal::CaptureStderr();
  auto p = MustStart(LaunchFor("malformed"), rec);
  ASSERT_TRUE(p);
  auto data = p->Call(Timeout(seconds(5)), Json{{"type", "prompt"}, {"message", "x"}});
  // The exit handler runs after the last line has been dispatched, so from here on the events and
  // the captured log are complete.
  ASSERT_TRUE(rec.WaitExit());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(data) << data.error().message();

  // null, the CRLF line, the line with trailing text, and an answer nobody
  // waits for; the unfinished last line is dropped silently.
  auto events = rec.events();
  ASSERT_EQ(events.size(), 4u);
  // A line holding just null decodes to an empty object and is delivered like other records.
  EXPECT_EQ(events[0], Json::object());
  EXPECT_EQ(events[1], (Json{{"type", "agent_start"}}));
  EXPECT_EQ(events[2], (Json{{"type", "message_start"}}));
  // Only r1 was ever sent, so this answer matches no pending entry and is passed on as an event.
  EXPECT_EQ(events[3]["id"], "r999");
  // Sizes are counted after the line ending is trimmed, so an empty line is reported as 0 bytes.
  EXPECT_THAT(log, HasSubstr("Pi emitted malformed JSONL record (0 bytes)"));
  EXPECT_THAT(log, HasSubstr("Pi emitted malformed JSONL record (8 bytes)"));
  EXPECT_THAT(log, HasSubstr("Pi emitted malformed JSONL record (5 bytes)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("agent_end")));
  EXPECT_THAT(rec.exits(), ElementsAre(0));
  p->Stop(seconds(5));
}

TEST_F(AgentProcessTest, ALineOverTheLimitEndsTheAgent) {
  Recorder rec;
  ::testing::internal::CaptureStderr();
  auto p = MustStart(LaunchFor("oversized"), rec);
  ASSERT_TRUE(p);
  // Reading 128 MiB takes most of a minute under ThreadSanitizer.
  auto waiting = p->Request(Timeout(seconds(120)), Json{{"type", "prompt"}, {"message", "x"}});
  ASSERT_TRUE(rec.WaitExit(milliseconds(120000)));
  std::string log = ::testing::internal::GetCapturedStderr();

  // The line of exactly 64 MiB, line feed counted, is a record.
  auto types = rec.types();
  ASSERT_THAT(types, ElementsAre("agent_start", "padding"));
  // The record around the padding takes 28 bytes: 17 for the brace and the type member, 1 for the
  // comma, 6 for "pad" and its colon, 2 for the quotes, 1 for the closing brace and 1 for the line
  // feed. With 67108836 bytes of padding the line is exactly at the limit.
  EXPECT_EQ(rec.events()[1]["pad"].get<std::string>().size(), 67108864u - 28u);
  EXPECT_THAT(log, HasSubstr("Pi stdout read failed: Pi JSONL record exceeds 67108864 bytes"));
  ASSERT_FALSE(waiting);
  // The reader kills the agent after the failed read. A death by signal has no exit code, so -1 is
  // reported.
  EXPECT_THAT(waiting.error().message(), StartsWith("Pi exited (code -1) before answering: "));
  // This kill did not come from Stop, so the exit handler does run.
  EXPECT_THAT(rec.exits(), ElementsAre(-1));
  p->Stop(seconds(5));
}

TEST_F(AgentProcessTest, AFaultInTheEventHandlerDoesNotStopDelivery) {
  std::vector<std::string> seen;
  std::mutex mu;
  base::Signal settled;
  // Captures locals by reference, which holds because Stop below returns only when no handler runs
  // any more.
  EventHandler handler = [&](const Record& r) {
    std::string type = r.value("type", "");
    {
      std::lock_guard lock(mu);
      seen.push_back(type);
    }
    // Thrown at the first event, after its type was noted. The other eleven must still arrive,
    // which makes the twelve counted below.
    if (type == "agent_start") throw std::runtime_error("boom");
    if (type == "agent_settled") settled.Raise();
  };
  ::testing::internal::CaptureStderr();
  // Leaves out the exit handler, so this run also covers an empty one.
  auto p = Process::Start(LaunchFor("answer"), handler);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Call(Timeout(seconds(5)), Json{{"type", "prompt"}, {"message", "x"}}));
  ASSERT_TRUE(settled.Wait(*Timeout(seconds(5))));
  (*p)->Stop(seconds(5));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Pi event handler panicked: boom"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.back(), "agent_settled");
}

TEST_F(AgentProcessTest, StopEndsEvenAnAgentThatIgnoresItsInput) {
  struct Case {
    std::string scenario;
    milliseconds grace;
    // The lower bound shows that the grace was really granted, with 50 ms of slack below the 300.
    // The upper bound shows that Stop did not sit out the 3 or 5 seconds for which a grandchild
    // holds the output.
    milliseconds at_least;
    milliseconds at_most;
  };
  WriteScenario("holder", R"({"on_start": [{"spawn_holder": {"seconds": 5}}]})");
  WriteScenario("detached-holder",
                R"({"on_start": [{"spawn_holder": {"seconds": 3, "new_session": true}}], "on_eof": "ignore"})");
  std::vector<Case> cases = {
      // Ends by itself when its input ends: well within the grace.
      {"answer", milliseconds(5000), milliseconds(0), milliseconds(1500)},
      // Ignores the end of its input and SIGTERM: killed after the grace.
      {"ignore-eof", milliseconds(300), milliseconds(250), milliseconds(2000)},
      // Exits, but a grandchild in its group holds the output open.
      {"holder", milliseconds(300), milliseconds(250), milliseconds(2000)},
      // A grandchild outside its group holds the output open.
      {"detached-holder", milliseconds(300), milliseconds(250), milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Recorder rec;
    auto p = MustStart(LaunchFor(c.scenario), rec);
    ASSERT_TRUE(p);
    // A completed round trip proves that the agent is up and reading, so its start does not count
    // in the time measured below.
    ASSERT_TRUE(p->Call(Timeout(seconds(5)), Json{{"type", "abort"}}));
    base::Result<Record> waiting;
    std::thread waiter;
    if (c.scenario == "ignore-eof") {
      WriteScenario("ignore-eof", "");  // nothing changes for the running agent
      // Has no context to end it, so only the agent's end can release this request; if Stop failed
      // to bring that about, the join at the bottom would hang.
      waiter = std::thread([&] { waiting = p->Request(nullptr, Json{{"type", "never"}, {"message", "x"}}); });
    }
    auto took = Timed([&] { p->Stop(c.grace); });
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_FALSE(p->Alive());
    EXPECT_TRUE(rec.exits().empty()) << "the exit handler ran after Stop";
    // The stop sequence runs once per process, so a repeated call has to return without a new
    // grace period.
    EXPECT_LT(Timed([&] { p->Stop(c.grace); }), milliseconds(50));
    if (waiter.joinable()) waiter.join();
  }
}

TEST_F(AgentProcessTest, StopIsNotHeldUpByAWriteTheAgentNeverReads) {
  Recorder rec;
  auto p = MustStart(LaunchFor("stops-reading"), rec);
  ASSERT_TRUE(p);
  // Far more than a pipe holds: the write blocks until the agent is gone.
  base::Result<Record> blocked;
  std::thread writer([&] {
    // The message alone is 4194304 bytes, and the request waits without a limit of its own.
    blocked = p->Request(nullptr, Json{{"type", "prompt"}, {"message", std::string(4 << 20, 'x')}});
  });
  // Gives the writer time to fill the pipe and block, so that Stop meets a write under way.
  std::this_thread::sleep_for(milliseconds(100));
  auto took = Timed([&] { p->Stop(milliseconds(200)); });
  writer.join();
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_FALSE(p->Alive());
  // Only the failure is checked, not its text: the request may end through the broken write or
  // through the exit.
  EXPECT_FALSE(blocked);
}

TEST_F(AgentProcessTest, StopOnAnAgentThatAlreadyExitedReturnsAtOnce) {
  Recorder rec;
  auto p = MustStart(LaunchFor("exit-at-start"), rec);
  ASSERT_TRUE(p);
  // The exit handler runs after the exit was recorded, so Stop below is sure to find the agent
  // gone.
  ASSERT_TRUE(rec.WaitExit());
  EXPECT_THAT(rec.exits(), ElementsAre(9));
  // Far below the grace of five seconds, which would show up here if Stop waited for it.
  EXPECT_LT(Timed([&] { p->Stop(seconds(5)); }), milliseconds(200));
  EXPECT_EQ(p->StderrTail(), "fake agent: cannot start\n");
}

TEST_F(AgentProcessTest, TheStderrTailKeepsTheLast16KiB) {
  const std::string last(16384, 'y');
  // Writes 1000 + 16384 = 17384 bytes to standard error. The first 1000 are x, so a tail that kept
  // too much or the wrong end would contain some.
  WriteScenario("loud", Json{{"on_start", Json::array({Json{{"stderr", std::string(1000, 'x') + last}},
                                                       Json{{"exit", 9}}})}}
                            .dump());
  Recorder rec;
  auto p = MustStart(LaunchFor("loud"), rec);
  ASSERT_TRUE(p);
  ASSERT_TRUE(rec.WaitExit());
  EXPECT_EQ(p->StderrTail(), last);
  p->Stop(seconds(5));
}

// Each case gets one step further into Start than the one before or fails at a different step, and
// the folders left behind show how far it came.
TEST_F(AgentProcessTest, StartFailures) {
  Launch missing_cli = LaunchFor("answer");
  missing_cli.Runtime.CLI = (dir_ / "rt/none.js").string();
  auto p = Process::Start(missing_cli);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), missing_cli.Runtime.Available().error().message());
  // The runtime is checked before any folder is made, so a refused launch leaves nothing on disk.
  EXPECT_FALSE(fs::exists(missing_cli.Runtime.AgentDir));

  Launch empty = LaunchFor("answer");
  // An override that is present but empty is used as it stands and does not fall back to the usual
  // command line.
  empty.ArgvOverride = std::vector<std::string>{};
  p = Process::Start(empty);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Pi 启动参数不能为空");
  // The folders are made before the command line is checked, so here they do exist.
  EXPECT_TRUE(fs::is_directory(empty.Runtime.WorkDir));

  Launch bad_folder = LaunchFor("answer");
  // A plain file where a parent folder is needed makes the creation of WorkingDir fail.
  std::ofstream(dir_ / "file") << "x";
  bad_folder.WorkingDir = (dir_ / "file/work").string();
  p = Process::Start(bad_folder);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("创建 Pi 目录 " + bad_folder.WorkingDir + "："));

  Launch no_program = LaunchFor("answer");
  // Passes every earlier check, so the error comes from starting the child itself.
  no_program.ArgvOverride = std::vector<std::string>{(dir_ / "rt/no-such-program").string()};
  p = Process::Start(no_program);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("启动 Pi："));
}

}  // namespace
}  // namespace tarvio::pi
