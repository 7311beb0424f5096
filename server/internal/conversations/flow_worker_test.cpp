// Flow runs started from the interface, on the fake phone through the real
// phone Session, in the phone's queue beside agent runs.

#include <future>

#include "server/internal/conversations/agent_fixture_test.h"
#include "server/internal/device/image.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"

namespace tarvio::conversations {
namespace {

using base::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two steps and no parameters: the tests rely on this for the step count and for starting the flow
// with an empty map.
constexpr const char* kNotesFlow =
    "appId: com.example.notes\n---\n"
    "- launchApp\n"
    "- tapOn: 保存\n";

class FlowWorkerTest : public AgentFixture {
 protected:
  // The flow file is written first and the base SetUp runs before the repository, which is built
  // on store_. The manager starts last, once flows_ and flow_settings_ are set.
  void SetUp() override {
    // The interpreter's own waits pass at once.
    clock_ = std::make_shared<base::ManualClock>();
    // A random suffix keeps tests that run side by side out of each other's directories.
    tmp_ = fs::temp_directory_path() / ("tarvio-flowruns-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(tmp_ / "flows");
    std::ofstream(tmp_ / "flows" / "notes.yaml") << kNotesFlow;
    AgentFixture::SetUp();
    repo_ = std::make_unique<flows::Repository>(tmp_ / "flows", store_);
    settings_ = flows::Settings::NewSettings(tmp_ / "flow-settings.json");
    // The fixture gets plain pointers, while repo_ and settings_ keep the ownership and must
    // outlive the manager's use of them.
    flows_ = repo_.get();
    flow_settings_ = settings_.get();
    StartManager(AdbPhoneOpener(adb_.path(), ""));
    // The phone has the app with a launcher activity and a screen with one button whose text is
    // what the flow taps, so both steps can succeed.
    adb_.PatchPhone("SER1", Json{{"packages", Json::array({Json{{"package", "com.example.notes"},
                                                                {"third_party", true},
                                                                {"launcher", ".Main"}}})},
                                 {"ui_xml",
                                  "<hierarchy rotation=\"0\"><node index=\"0\" text=\"保存\" clickable=\"true\" "
                                  "class=\"android.widget.Button\" package=\"com.example.notes\" "
                                  "bounds=\"[100,200][300,260]\"/></hierarchy>"}});
  }
  // The base is torn down first, so the flow files are still there while it winds down.
  void TearDown() override {
    AgentFixture::TearDown();
    fs::remove_all(tmp_);
  }

  // The first dereference takes the store's result and the second the optional row, so the run
  // must exist.
  Json Run(const std::string& id) { return **store_->GetFlowRun(id); }
  // Polls until the status leaves "running". As the worker writes the run's end last, the flow's
  // counters are already settled when this returns.
  Json Finished(const std::string& id) {
    EXPECT_TRUE(waits::Eventually([&] { return Run(id)["status"] != "running"; }));
    return Run(id);
  }
  // Returns the new run's id, or an empty string after reporting the failure, so that the error is
  // not dereferenced.
  std::string Start(const std::string& mode = "manual") {
    auto started = manager_->StartFlowRun("notes", "SER1", {}, mode);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return "";
    EXPECT_EQ((*started)["status"], "running");
    return (*started)["flow_run_id"];
  }

  fs::path tmp_;
  std::unique_ptr<flows::Repository> repo_;
  std::unique_ptr<flows::Settings> settings_;
};

// Follows one run from start to stored record: status, trigger, log, steps, screenshot, the flow's
// counter and the tap that reached the phone.
TEST_F(FlowWorkerTest, AFlowRunsOnThePhoneAndIsStoredWithItsScreen) {
  std::string id = Start("dry_run");
  Json run = Finished(id);
  ASSERT_EQ(run["status"], "passed") << run.dump();
  EXPECT_EQ(run["trigger"], "dry_run");
  EXPECT_EQ(run["engine"], "interpreter");
  EXPECT_NE(run["log"].get<std::string>().find("保存"), std::string::npos) << run["log"];
  EXPECT_EQ(run["steps"]["steps"].size(), 2u) << run["steps"].dump();
  EXPECT_GT(run["duration"].get<double>(), 0);
  auto shot = store_->FlowRunShot(id);
  ASSERT_TRUE(shot && *shot);
  auto size = device::DecodeImageSize(**shot);
  ASSERT_TRUE(size);
  // 230x512 is what a 1080x2400 screen becomes when its longer side is brought down to 512.
  EXPECT_EQ(size->width, 230);
  EXPECT_EQ(size->height, 512);
  EXPECT_EQ((*store_->FlowState("notes"))["runs"], 1);
  bool tapped = false;
  // Kept in a local because the loop refers to a part of it.
  auto phone = adb_.Phone("SER1");
  for (const auto& input : phone["inputs"]) tapped = tapped || input["action"] == "tap";
  EXPECT_TRUE(tapped) << phone["inputs"].dump();
  // The worker releases the phone before it stores the result, so a finished run means a free slot
  // and no polling is needed.
  EXPECT_TRUE((*manager_->Queues({"SER1"}))[0]["running"].is_null());

  // A refused start records nothing.
  EXPECT_EQ(manager_->StartFlowRun("notes", " SER1", {}, "manual").error().message(), "设备序列号不合法");
  EXPECT_TRUE(manager_->StartFlowRun("missing", "SER1", {}, "manual").error().Is(flows::ErrFlowNotFound));
  // Still only the first run: both refusals came before a record was made.
  EXPECT_EQ(store_->ListFlowRuns("", 0)->size(), 1u);
}

TEST_F(FlowWorkerTest, AFlowWaitsInThePhonesQueueBehindAnAgentRun) {
  std::string conversation = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(conversation, "hold the phone", ""));
  // The agent must hold the phone before the flow starts, or the flow could get there first and
  // never wait.
  ASSERT_TRUE(waits::Eventually([&] { return (*manager_->Queues({"SER1"}))[0]["running"].is_object(); }));
  std::string id = Start();
  ASSERT_TRUE(waits::Eventually([&] { return (*manager_->Queues({"SER1"}))[0]["waiting"].size() == 1; }));
  Json slot = (*manager_->Queues({"SER1"}))[0]["waiting"][0];
  EXPECT_EQ(slot["kind"], "flow");
  // The slot's owner is the run id, which ties the queue entry to the stored run.
  EXPECT_EQ(slot["owner"], id);
  EXPECT_EQ(slot["text"], "运行 Flow notes");
  // A run is stored as "running" from its start, even while it only waits for the phone.
  EXPECT_EQ(Run(id)["status"], "running");
  EXPECT_EQ(manager_->DeviceBusy("SER1"), "这台手机上有对话或 Flow 正在运行");

  // Ending the agent run frees the phone, and the waiting flow then goes ahead without being
  // started again.
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), conversation));
  EXPECT_EQ(Finished(id)["status"], "passed");
  EXPECT_EQ(Run(id)["trigger"], "manual");
}

// The policy is set before the start because the job takes its copy then. The refusal comes back
// as "failed" at a step, unlike the "error" of a run that never reached the interpreter.
TEST_F(FlowWorkerTest, ADeniedAppFailsAtItsLaunchStep) {
  ASSERT_TRUE(manager_->SetDefaultPolicy(Json{{"deny", {"com.example.notes"}}}));
  Json run = Finished(Start());
  EXPECT_EQ(run["status"], "failed");
  EXPECT_NE(run["message"].get<std::string>().find("com.example.notes is blocked by policy"), std::string::npos)
      << run.dump();
  EXPECT_EQ(run["steps"]["failed_step"], "1") << run["steps"].dump();
}

// The phone stays held until the last line, so the queued flow can end only by being cancelled.
TEST_F(FlowWorkerTest, ShutdownCancelsAQueuedFlowAndWaitsForItsWorker) {
  auto holder = manager_->AcquireDeviceOperation(base::Context::Background(), "SER1", "reboot", "reboot:SER1",
                                                 "重启手机", "重启手机");
  ASSERT_TRUE(holder);
  std::string id = Start();
  ASSERT_TRUE(waits::Eventually([&] { return (*manager_->Queues({"SER1"}))[0]["waiting"].size() == 1; }));
  ASSERT_TRUE(manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 20s)));
  Json run = Run(id);  // already finished: Shutdown waited for the worker
  EXPECT_EQ(run["status"], "error");
  EXPECT_EQ(run["message"], "context canceled");
  // The interpreter never ran, so there was no final screen to store.
  EXPECT_FALSE(*store_->FlowRunShot(id));
  EXPECT_EQ(manager_->StartFlowRun("notes", "SER1", {}, "manual").error().message(), "会话服务正在关闭");
  (*holder)();
}

}  // namespace
}  // namespace tarvio::conversations
