/*
 * Plays a phone and a human gate from state that tests set. Phone operations log themselves
 * through Record and then answer from the state; taps, typing and keys leave only a log entry,
 * while Launch also changes the foreground app. The gate notes each question before it answers
 * from its queue or its stored outcome. Each class guards its members with one mutex, so a test
 * may change or read them while a tool call runs on another thread.
 */
#include "testing/toolfakes/memory_phone.h"

#include <thread>

#include <fmt/format.h>

namespace tarvio::toolfakes {

using base::Json;

gateway::Readiness MemoryPhone::DefaultReadiness() {
  gateway::Readiness r;
  r.awake = true;
  r.foreground = gateway::Foreground{"com.example.notes", 0};
  return r;
}

// Replaces the whole state but keeps the log and the close count. To change one field, take a copy
// with Get, edit it and set it back.
void MemoryPhone::Set(const State& state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

MemoryPhone::State MemoryPhone::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> MemoryPhone::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

int MemoryPhone::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

// Takes the mutex itself, so callers record first and lock afterwards. Calling it with mu_ held
// would deadlock, as the mutex is not recursive.
void MemoryPhone::Record(std::string entry) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
}

base::Result<gateway::Readiness> MemoryPhone::EnsureReady(const base::ContextPtr& ctx) {
  Record("EnsureReady");
  // The entry is already logged, so a call on a cancelled context still shows up. The context's
  // error also comes before a scripted one.
  if (auto err = ctx->Err()) return base::Fail(*err);
  std::lock_guard lock(mu_);
  if (state_.ready_error) return base::Fail(*state_.ready_error);
  return state_.readiness;
}

std::optional<gateway::Foreground> MemoryPhone::Foreground(const base::ContextPtr&) {
  Record("Foreground");
  std::lock_guard lock(mu_);
  // The same field that EnsureReady reports, so a Launch shows in both.
  return state_.readiness.foreground;
}

base::Result<std::vector<gateway::Node>> MemoryPhone::Hierarchy(const base::ContextPtr& ctx) {
  Record("Hierarchy");
  if (auto err = ctx->Err()) return base::Fail(*err);
  std::lock_guard lock(mu_);
  // A scripted error hides the nodes without clearing them, so removing the error brings them
  // back.
  if (state_.hierarchy_error) return base::Fail(*state_.hierarchy_error);
  return state_.nodes;
}

base::Result<gateway::Picture> MemoryPhone::Screenshot(const base::ContextPtr& ctx) {
  Record("Screenshot");
  if (auto err = ctx->Err()) return base::Fail(*err);
  std::lock_guard lock(mu_);
  return state_.screen;
}

base::Status MemoryPhone::Tap(const base::ContextPtr&, int x, int y) {
  // Gives entries such as "Tap 980 2250". The space after the name matters: HookedPhone::Count
  // relies on it to tell names apart.
  Record(fmt::format("Tap {} {}", x, y));
  return base::Ok();
}

base::Status MemoryPhone::LongPress(const base::ContextPtr&, int x, int y, int ms) {
  Record(fmt::format("LongPress {} {} {}", x, y, ms));
  return base::Ok();
}

base::Status MemoryPhone::Swipe(const base::ContextPtr&, int x1, int y1, int x2, int y2, int ms) {
  Record(fmt::format("Swipe {} {} {} {} {}", x1, y1, x2, y2, ms));
  return base::Ok();
}

base::Status MemoryPhone::TypeText(const base::ContextPtr&, const std::string& text) {
  Record("TypeText " + text);
  return base::Ok();
}

base::Status MemoryPhone::ClearText(const base::ContextPtr&) {
  Record("ClearText");
  return base::Ok();
}

base::Status MemoryPhone::PressKey(const base::ContextPtr&, const std::string& key) {
  Record("PressKey " + key);
  return base::Ok();
}

base::Result<std::string> MemoryPhone::ResolveApp(const base::ContextPtr&, const std::string& app) {
  Record("ResolveApp " + app);
  // Every name resolves to itself, so tests pass the package name where they want one back.
  return app;
}

base::Status MemoryPhone::Launch(const base::ContextPtr&, const std::string& package) {
  Record("Launch " + package);
  std::lock_guard lock(mu_);
  state_.readiness.foreground = gateway::Foreground{package, 0};
  return base::Ok();
}

base::Status MemoryPhone::StopApp(const base::ContextPtr&, const std::string& package) {
  Record("StopApp " + package);
  return base::Ok();
}

base::Result<std::vector<gateway::AppEntry>> MemoryPhone::FindApps(const base::ContextPtr&, const std::string& query) {
  Record("FindApps " + query);
  std::lock_guard lock(mu_);
  std::vector<gateway::AppEntry> found;
  for (const auto& app : state_.apps) {
    // A case-sensitive substring match: "notes" finds "com.example.notes", and an empty query
    // finds every app.
    if (app.package.find(query) != std::string::npos) found.push_back(app);
  }
  return found;
}

base::Result<std::vector<gateway::AppEntry>> MemoryPhone::Apps(const base::ContextPtr&, bool include_without_icon) {
  // The flag only reaches the log, as "Apps true" or "Apps false"; the list returned is the same
  // either way.
  Record(fmt::format("Apps {}", include_without_icon));
  std::lock_guard lock(mu_);
  return state_.apps;
}

base::Result<Json> MemoryPhone::PushMedia(const base::ContextPtr&, const std::string& local_path,
                                          const std::string& folder, const std::string& name) {
  Record("PushMedia " + local_path + " " + folder + " " + name);
  // No file is read or copied. The path is put together from the arguments: "Pictures" and "a.png"
  // give "/sdcard/Pictures/a.png".
  return Json{{"file", name}, {"folder", folder}, {"path", "/sdcard/" + folder + "/" + name}, {"indexed", false}};
}

base::Result<std::string> MemoryPhone::GetClipboard(const base::ContextPtr& ctx) {
  Record("GetClipboard");
  if (auto err = ctx->Err()) return base::Fail(*err);
  std::lock_guard lock(mu_);
  if (state_.clipboard_error) return base::Fail(*state_.clipboard_error);
  return state_.clipboard;
}

std::string MemoryPhone::Serial() const {
  std::lock_guard lock(mu_);
  return state_.serial;
}

base::Status MemoryPhone::Close(const base::ContextPtr&) {
  std::chrono::milliseconds close_time;
  {
    // The inner block frees the mutex before the sleep, so other calls go on during a slow close.
    // The count rises first, which lets a test see a close that is still under way.
    std::lock_guard lock(mu_);
    ++closes_;
    close_time = state_.close_time;
  }
  std::this_thread::sleep_for(close_time);
  return base::Ok();
}

void ScriptedGate::SetBlockedBy(std::string holder) {
  std::lock_guard lock(mu_);
  holder_ = std::move(holder);
}

void ScriptedGate::QueueApprovals(std::vector<bool> answers) {
  std::lock_guard lock(mu_);
  // Adds to the answers still waiting: queuing {false} and then {true} refuses the next call and
  // approves the one after.
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void ScriptedGate::SetRequestOutcome(base::Result<Json> outcome) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(outcome);
}

int ScriptedGate::Approvals() const {
  std::lock_guard lock(mu_);
  // Each Approve call stores one detail, so this also counts calls whose context had ended.
  return static_cast<int>(details_.size());
}

std::vector<Json> ScriptedGate::ApprovalDetails() const {
  std::lock_guard lock(mu_);
  return details_;
}

std::vector<std::string> ScriptedGate::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

base::Result<bool> ScriptedGate::Approve(const base::ContextPtr& ctx, const std::string& kind, const Json& detail,
                                         const gateway::Progress& progress) {
  // Runs before the lock, so the callback may itself call the gate. The message names the package,
  // or the kind when the detail has none.
  if (progress) progress("等待用户批准：" + detail.value("package", kind));
  std::lock_guard lock(mu_);
  details_.push_back(Json{{"kind", kind}, {"detail", detail}});
  // Checked before the queue is touched, so a cancelled call uses up no answer.
  if (auto err = ctx->Err()) return base::Fail(*err);
  if (answers_.empty()) return true;
  bool answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::string ScriptedGate::BlockedBy() {
  std::lock_guard lock(mu_);
  return holder_;
}

base::Result<Json> ScriptedGate::RequestHuman(const base::ContextPtr& ctx, const std::string& reason,
                                              const gateway::Progress& progress) {
  if (progress) progress("等待用户处理：" + reason);
  std::lock_guard lock(mu_);
  requests_.push_back(reason);
  if (auto err = ctx->Err()) return base::Fail(*err);
  // The outcome is not used up: later requests get the same one until SetRequestOutcome changes
  // it.
  return outcome_;
}

}  // namespace tarvio::toolfakes
