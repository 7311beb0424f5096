/*
 * Sets up what a tool handler needs and lets tests drive it through Call and Error. SetUp opens
 * the store, adds two conversations and calls MakeBox, which gives the toolbox a HookedPhone and a
 * gate and starts a run. Tests then script the phone through phone_ and the gate through gate_,
 * call a tool, and check its outcome or the phone's log. The store, the run and the calls share
 * one manual clock.
 */
#pragma once
// A Toolbox over an in-memory phone, a real store in a temporary folder, a
// working folder and a manual clock, for the tool handlers' tests.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/base/clock.h"
#include "server/internal/base/random.h"
#include "server/internal/gateway/images.h"
#include "server/internal/gateway/toolbox.h"
#include "server/internal/persistence/store.h"
#include "testing/toolfakes/memory_phone.h"

namespace tarvio::toolfakes {

// A PNG whose pixel (x, y) is (x, y, x + y) modulo 256, opaque.
inline std::string MakePatternPng(int width, int height) {
  gateway::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixels lie row by row, four bytes each: with a width of 10, pixel (3, 2) starts at byte (2
      // * 10 + 3) * 4 = 92.
      uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      // The cast wraps: x = 300 is stored as 44.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  return *gateway::EncodePng(image);
}

// Made once per size: encoding a full phone screen takes a while.
inline const std::string& PatternPng(int width, int height) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::string> made;
  std::lock_guard lock(mu);
  // The lock is held while encoding, so a second caller for the same size waits for the finished
  // picture. The reference returned stays valid after unlocking, because a map never moves its
  // entries and none is erased or rewritten here.
  auto [it, fresh] = made.try_emplace({width, height});
  if (fresh) it->second = MakePatternPng(width, height);
  return it->second;
}

// The memory phone with hooks where a test needs a phone that reacts.
class HookedPhone : public MemoryPhone {
 public:
  // The results of on_tap and on_push replace the memory phone's own, while on_type only watches.
  // An empty hook leaves the plain behaviour.
  std::function<base::Status(int, int)> on_tap;
  std::function<void(const std::string&)> on_type;
  std::function<base::Result<base::Json>(const std::string&, const std::string&, const std::string&)> on_push;

  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override {
    // The base call comes first so that the tap is logged even when the hook makes it fail.
    auto st = MemoryPhone::Tap(ctx, x, y);
    return on_tap ? on_tap(x, y) : st;
  }
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override {
    auto st = MemoryPhone::TypeText(ctx, text);
    if (on_type) on_type(text);
    return st;
  }
  base::Result<base::Json> PushMedia(const base::ContextPtr& ctx, const std::string& local_path,
                                     const std::string& folder, const std::string& name) override {
    auto plain = MemoryPhone::PushMedia(ctx, local_path, folder, name);
    return on_push ? on_push(local_path, folder, name) : plain;
  }

  void SetScreen(int width, int height) {
    auto state = Get();
    state.screen = gateway::Picture{PatternPng(width, height), width, height};
    Set(state);
  }
  void SetNodes(std::vector<gateway::Node> nodes) {
    auto state = Get();
    state.nodes = std::move(nodes);
    Set(state);
  }
  // How often the phone was asked for an operation ("Tap", "Hierarchy", ...).
  int Count(const std::string& name) const {
    int n = 0;
    // Adds one per matching entry. The space stops a name from matching longer ones: "Clear" does
    // not count "ClearText".
    for (const auto& entry : Log()) n += entry == name || entry.starts_with(name + " ");
    return n;
  }
};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarvio-tools-" + base::HexEncode(*base::RandomBytes(6)));
    workspace_ = dir_ / "workspace";
    std::filesystem::create_directories(workspace_);
    clock_ = std::make_shared<base::ManualClock>();
    auto opened = persistence::Open(dir_ / "state" / "db.sqlite3", (dir_ / "state" / "artifacts").string(), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    for (const char* id : {"conv-1", "conv-2"}) {
      ASSERT_TRUE(store_->CreateConversation({.id = id, .serial = "emulator-5554", .display = "main"}));
    }
    MakeBox(base::Json::object());
  }
  void TearDown() override {
    // The toolbox was given a raw pointer to the store, so it is released before the store closes.
    box_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void MakeBox(base::Json policy, bool with_gate = true) {
    auto owned = std::make_unique<HookedPhone>();
    // The toolbox takes over the phone, and phone_ is only a view of it. Calling MakeBox again
    // brings a new phone, so its state and hooks have to be set again.
    phone_ = owned.get();
    box_ = gateway::NewToolbox("conv-1", std::move(owned), store_.get(), flows_, workspace_.string(), std::move(policy));
    // Without a gate, gate_ keeps what an earlier MakeBox put there, and the new toolbox does not
    // use it.
    if (with_gate) {
      gate_ = std::make_shared<ScriptedGate>();
      box_->SetHumanGate(gate_);
    }
    NewRun();
  }
  void NewRun() {
    // A second run reuses the id "run-1" but gets its own context, so cancelling run_ is aimed at
    // the latest run alone.
    run_ = base::Context::WithCancel(base::Context::Background(clock_));
    box_->SetRunID("run-1");
    box_->BeginRun(run_);
  }

  gateway::ToolOutcome Call(const std::string& tool, const base::Json& args = base::Json::object(),
                   gateway::Progress progress = nullptr) {
    // The call's own context is a fresh one, not run_. A test that cancels run_ therefore reaches
    // the call only through the toolbox, which got run_ from BeginRun.
    return box_->Call(base::Context::Background(clock_), tool, args, std::move(progress));
  }
  // The error text of a call that must fail.
  std::string Error(const std::string& tool, const base::Json& args = base::Json::object()) {
    gateway::ToolOutcome out = Call(tool, args);
    EXPECT_TRUE(out.is_error) << out.result.dump();
    EXPECT_TRUE(out.image.empty());
    return out.result.value("error", "");
  }
  // A 1080x2400 phone whose screen the agent has seen (preview 461x1024).
  void SeeScreen(int width = 1080, int height = 2400) {
    phone_->SetScreen(width, height);
    gateway::ToolOutcome out = Call("phone_get_screen");
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_FALSE(out.is_error) << out.result.dump();
  }
  void SetReadiness(const std::function<void(gateway::Readiness&)>& change) {
    auto state = phone_->Get();
    // Edits a copy of the state and sets it back, so nodes, screen and the rest stay as they were.
    change(state.readiness);
    phone_->Set(state);
  }
  int64_t ElapsedMs(base::TimePoint since) const {
    // Measures time on the manual clock, not real time, and drops fractions of a millisecond.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - since).count();
  }

  std::filesystem::path dir_;
  std::filesystem::path workspace_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<persistence::Store> store_;
  HookedPhone* phone_ = nullptr;
  std::shared_ptr<ScriptedGate> gate_;
  flows::Repository* flows_ = nullptr;  // the toolbox's flows, when a test has some
  std::shared_ptr<gateway::Toolbox> box_;
  base::ContextPtr run_;
};

}  // namespace tarvio::toolfakes
