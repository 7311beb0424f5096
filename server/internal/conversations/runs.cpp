// Agent runs: accepting a message, opening the run, starting or reusing the
// agent with its phone tools, and finishing the run.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

using base::ErrorKind;
using base::Fail;
using base::Json;
using persistence::Conversation;

namespace {

// Bounds the wait for the agent's answer to a prompt or a steer, not the length of the run.
constexpr auto kPromptLimit = std::chrono::seconds(60);
constexpr auto kHandshakeLimit = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a message waits for the run that is being finished: a few
// store writes.
constexpr auto kFinishWait = std::chrono::seconds(10);

// 24 bytes encode to 32 characters, since each 3 bytes give 4. A failure of the random source is
// passed on, so no token is made from partial data.
base::Result<std::string> NewGatewayToken() {
  auto bytes = base::RandomBytes(24);
  if (!bytes) return std::unexpected(bytes.error());
  return base::Base64UrlEncode(*bytes);
}

// An unset thinking level becomes JSON null, so the key is present either way.
Json ModelRecord(const Conversation& c) {
  return Json{{"provider", c.provider}, {"model", c.model}, {"thinking", c.thinking ? Json(*c.thinking) : Json()}};
}

std::string ExitText(const pi::Process& process) {
  return fmt::format("Pi 进程意外退出（code {}）", process.ExitCode().first);
}

// Only these two states end a run from the agent's side. "failed" is not among them; CompleteRun
// writes that one itself when it is given a reason.
bool IsSettle(const Outgoing& e) {
  if (e.type != "run_state") return false;
  std::string state = TextValue(e.payload.value("state", Json()));
  return state == "settled" || state == "aborted";
}

// The error_code overloads keep file system errors from throwing; a path that cannot be examined
// by exists counts as no file.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

// Either opens a new run or steers the current one, and answers before the agent has replied. The
// message is stored first in both cases, so it remains in the history even if the agent later
// refuses it.
base::Result<Json> SessionManager::Send(const std::string& id, const std::string& raw_text, const std::string& actor_in) {
  std::string text(base::TrimSpace(raw_text));
  if (text.empty()) return Fail(ErrorKind::kInvalidInput, "消息不能为空");
  auto conv = Get(id);
  if (!conv) return std::unexpected(conv.error());
  if (auto st = runtime_.Available(); !st) return std::unexpected(st.error());
  const std::string actor = actor_in.empty() ? "human" : actor_in;

  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrorKind::kOther, "会话服务正在关闭");
  SessionPtr s = SessionLocked(id);
  // A run being finished takes no more messages, nor does an idle agent being
  // stopped; this one opens the next run once they are over.
  run_ended_.wait_for(lock, kFinishWait, [&] {
    bool idle_stop = s->stopping && !s->Running();
    return (!s->finishing && !idle_stop) || s->deleting || closed_;
  });
  // The wait gives up mu_, so everything read before it may have changed and is tested again here.
  if (closed_) return Fail(ErrorKind::kOther, "会话服务正在关闭");
  if (s->deleting || s->stopping) return Fail(Conflict("对话正在关闭"));
  if (s->takeover_starting) return Fail(Conflict("手机正在切换到人工接管"));
  if (s->owner == "human") return Fail(Conflict("用户正在接管手机，请先交还控制权"));

  if (s->run_id.empty() && !s->starting && !s->finishing) {
    // Reserves the session while the store writes below run without the lock. A second message
    // arriving meanwhile sees the flag and gets a conflict instead of opening another run.
    s->starting = true;
    DisarmIdleReleaseLocked(*s);
    s->last_prompt = text;
    lock.unlock();
    Json message = {{"id", persistence::NewID("u")}, {"role", "user"}, {"text", text}, {"final", true}};
    auto stored = store_->AppendEvent(id, "message", message, actor);
    if (!stored) {
      ClearStarting(s);
      return std::unexpected(stored.error());
    }
    // The message is already stored above, so the agent's echo of it must not be recorded again.
    // The failure paths below take this back because no prompt will be sent.
    s->translator.SkipNextUserEcho();
    auto run_id = store_->StartRun(id, text, stored->seq);
    if (!run_id) {
      s->translator.ClearUserEchoes();
      ClearStarting(s);
      return std::unexpected(run_id.error());
    }
    // The run already exists in the store at this point, so a failure here must also close it as
    // failed before the session is freed.
    if (auto st = store_->UpdateConversation(id, Json{{"status", "running"}}, true); !st) {
      (void)store_->FinishRun(*run_id, "failed", stored->seq);
      s->translator.ClearUserEchoes();
      ClearStarting(s);
      return std::unexpected(st.error());
    }
    // Rooted in the background context because the run goes on after this call has returned.
    base::ContextPtr run_ctx = base::Context::WithCancel(base::Context::Background());
    lock.lock();
    // Clearing starting and setting run_id under one lock leaves no moment in which the session
    // looks free.
    s->starting = false;
    s->run_id = *run_id;
    s->owner = "agent";
    s->finishing = false;
    // Stays false through the wait for the phone and the agent's start; until StartRun sets it,
    // further messages get a conflict.
    s->prompt_sent = false;
    s->stop_requested = false;
    s->end_unsaved = false;
    s->run_ctx = run_ctx;
    s->translator.SetModel(ModelRecord(*conv));
    lock.unlock();
    // The task holds its own copies and a shared reference to the session, so nothing it uses
    // depends on this call's locals. Its conversation data is the snapshot read at the top of
    // Send.
    Spawn([this, s, run = *run_id, text, run_ctx, c = *conv] { StartRun(s, run, text, run_ctx, c); });
    return Json{{"disposition", "started"}};
  }

  // Only a run whose prompt already reached the agent can be steered; a
  // steer before that would open a turn the queued run does not own.
  if (s->process && s->process->Alive() && !s->starting && s->prompt_sent) {
    s->translator.SkipNextUserEcho();
    std::string run_id = s->run_id;
    // The local reference keeps the process object alive after the lock is dropped, even if the
    // session lets go of it.
    std::shared_ptr<pi::Process> process = s->process;
    lock.unlock();
    Json message = {{"id", persistence::NewID("u")}, {"role", "user"}, {"text", text}, {"final", true}};
    auto stored = store_->AppendEvent(id, "message", message, actor,
                                      run_id.empty() ? std::nullopt : std::optional<std::string>(run_id));
    if (!stored) return std::unexpected(stored.error());
    // The caller is told "steered" without waiting for the agent. A failed steer is only logged
    // and does not end the run.
    Spawn([process, text, id] {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kPromptLimit);
      auto answer = process->Call(ctx, Json{{"type", "prompt"}, {"message", text}, {"streamingBehavior", "steer"}});
      if (!answer) base::Logf("Pi steer failed for {}: {}", id, answer.error().message());
    });
    return Json{{"disposition", "steered"}};
  }
  return Fail(ErrorKind::kConflict, "上一条消息还在启动或等待响应");
}

// Takes a run from its place in the phone's queue to the delivered prompt. It gets the phone,
// settles whether the existing agent can serve, starts one if not, then sends the prompt. A
// successful return leaves the run open: a settle record in OnPiRecord ends it later.
void SessionManager::StartRun(SessionPtr s, std::string run_id, std::string prompt, base::ContextPtr run_ctx,
                              Conversation conv) {
  // A start cut short by the user's stop is an abort, not a failure of the
  // step it interrupted. The run context also ends when the agent exits, or
  // the service closes: those keep their own outcome.
  auto fail = [&](const std::string& state, const std::string& reason) {
    if (run_ctx->Done() && StopRequested(s)) return FinishRun(s, run_id, "aborted", "已停止");
    FinishRun(s, run_id, state, reason);
  };
  if (auto st = AcquireDevice(run_ctx, s, conv.serial, prompt, false); !st) {
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      closing = closed_;
    }
    // A cancelled context alone does not prove an abort, so the cause is checked too.
    // StopRequested is false once the service closes, which is why closing is tested separately.
    if (run_ctx->Done() && (closing || StopRequested(s))) {
      FinishRun(s, run_id, "aborted", "排队中的运行已取消");
    } else {
      FinishRun(s, run_id, "failed", st.error().message());
    }
    return;
  }
  if (auto st = store_->UpdateConversation(conv.id, Json{{"status", "running"}}, true); !st) {
    FinishRun(s, run_id, "failed", "更新会话状态失败：" + st.error().message());
    return;
  }
  std::string signature = proxy_signature_();
  std::shared_ptr<pi::Process> to_stop;
  Agent forgotten;
  bool reuse = false;
  bool refuse = false;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    // Three cases: a dead agent is taken out whole, a live one with another proxy signature is
    // replaced, and a live one with the same signature is reused.
    if (s->process && !s->process->Alive()) {
      forgotten = TakeAgentLocked(*s);
    } else if (s->process && s->proxy_signature != signature) {
      to_stop = std::move(s->process);
      s->process.reset();
      s->proxy_signature.clear();
    } else if (s->process) {
      reuse = true;
    }
    // A deletion, a kill of this very run or its end leaves nothing to
    // start. Whoever ended it records how, and a kill or a deletion under
    // way will.
    refuse = closed_ || s->deleting || s->stopping || s->run_id != run_id;
    closing = closed_;
  }
  // Done outside mu_ because stopping a process can take time. With no agent taken, every field is
  // empty and the call does nothing.
  Retire(forgotten);
  if (refuse) {
    // Only a closing service is recorded here; FinishRun still ignores the call if the run was
    // already claimed or replaced.
    if (closing) FinishRun(s, run_id, "interrupted", "服务关闭时运行尚未启动");
    return;
  }
  if (to_stop) {
    StopExpected(s, to_stop);
    RevokeGateway(s);
  }
  if (reuse) {
    std::shared_ptr<gateway::Toolbox> toolbox;
    {
      std::lock_guard lock(mu_);
      toolbox = s->toolbox;
    }
    // The lock was released since reuse was decided, and OnPiExit may have cleared the toolbox in
    // between.
    if (!toolbox) {
      FinishRun(s, run_id, "failed", "Pi 会话没有绑定手机工具箱");
      return;
    }
    // A reused toolbox still carries the previous run, so it gets the new id and context before
    // the prompt can cause tool calls.
    toolbox->SetRunID(run_id);
    toolbox->BeginRun(run_ctx);
  } else {
    std::string reason;
    if (auto st = StartNewAgent(s, run_id, run_ctx, conv, &reason); !st) {
      fail(reason == "interrupted" ? "interrupted" : "failed", st.error().message());
      return;
    }
  }
  std::shared_ptr<pi::Process> process;
  {
    std::lock_guard lock(mu_);
    // Set before the call so that steering is possible while the prompt's answer is pending. The
    // id check keeps a run that has already ended from marking a later one.
    if (s->run_id == run_id) s->prompt_sent = true;
    process = s->process;
  }
  if (!process) {
    FinishRun(s, run_id, "failed", "Pi prompt failed: Pi is not running");
    return;
  }
  // Derived from the run's context, so CompleteRun or OnPiExit cancelling the run also ends this
  // wait, before the 60 seconds are up.
  auto ctx = base::Context::WithTimeout(run_ctx, kPromptLimit);
  if (auto answer = process->Call(ctx, Json{{"type", "prompt"}, {"message", prompt}}); !answer) {
    // If the process is gone, its exit code explains more than the failed call does.
    fail("failed", process->Alive() ? "Pi prompt failed: " + answer.error().message() : ExitText(*process));
  }
}

// Sets up the phone tools, token and agent of a new agent process. On failure
// the error's text is the run's reason; *outcome "interrupted" marks a run
// that never started because the service is closing.
base::Status SessionManager::StartNewAgent(const SessionPtr& s, const std::string& run_id,
                                           const base::ContextPtr& run_ctx, const Conversation& conv,
                                           std::string* outcome) {
  if (auto st = runtime_.Available(); !st) return st;
  std::filesystem::path workspace = std::filesystem::path(runtime_.WorkDir) / "conversations" / conv.id;
  if (auto st = base::MakeDirs(workspace); !st) {
    return base::FailWrap(st.error(), "创建会话工作目录：" + st.error().message());
  }
  // Any display but the main one has to exist before the phone is opened on it; this step gets 30
  // seconds at most and ends early with the run.
  if (conv.display != "main") {
    if (!screens_) return Fail(ErrorKind::kUnavailable, "后台屏幕不可用");
    auto ctx = base::Context::WithTimeout(run_ctx, std::chrono::seconds(30));
    if (auto st = screens_->EnsureVirtualScreen(ctx, conv.serial, conv.display); !st) {
      return base::FailWrap(st.error(), "恢复后台屏幕失败：" + st.error().message());
    }
  }
  if (!open_phone_) return Fail(ErrorKind::kUnavailable, "手机会话不可用");
  auto phone = open_phone_(run_ctx, conv);
  if (!phone) return std::unexpected(phone.error());
  std::shared_ptr<gateway::Toolbox> toolbox = gateway::NewToolbox(
      conv.id, std::move(*phone), store_.get(), flows_, workspace.string(), conv.policy ? *conv.policy : Json());
  toolbox->SetGuides(guides_);
  toolbox->SetHumanGate(HumanGateFor(conv));
  // The process callbacks hold only this weak reference, so they do not keep the session alive; a
  // callback arriving after its end does nothing.
  std::weak_ptr<Session> weak = s;
  const std::string conversation_id = conv.id;
  toolbox->SetEventSink([this, conversation_id](const std::string& type, const Json& payload) {
    EmitConversationEvent(conversation_id, type, payload);
  });
  toolbox->SetRunID(run_id);
  toolbox->BeginRun(run_ctx);

  auto token = NewGatewayToken();
  if (!token) {
    (void)toolbox->Close();
    return base::FailWrap(token.error(), "创建手机 MCP token：" + token.error().message());
  }
  auto binding = gateway::NewBinding(conv.id, toolbox);
  // Registered before the process starts, so the agent's first request with this token already
  // finds its binding.
  registry_->Register(*token, binding);
  {
    // The token must be in the session before the start as well: OnPiRecord and OnPiExit ignore
    // callbacks whose token differs from the stored one.
    std::lock_guard lock(mu_);
    s->toolbox = toolbox;
    s->binding = binding;
    s->token = *token;
  }

  pi::Launch launch;
  launch.Runtime = runtime_;
  launch.SessionID = conv.id;
  launch.Provider = conv.provider;
  launch.Model = conv.model;
  launch.Token = *token;
  launch.Thinking = conv.thinking.value_or("");
  launch.SystemPrompt = AgentSystemPrompt();
  launch.ExtraEnv = {{"PHONE_SERIAL", conv.serial}, {"ADB", ADBBinary()}};
  launch.WorkingDir = workspace.string();
  launch.Skills = skill_dirs_();
  // Kept with the process; the next StartRun compares it with the current signature to choose
  // between reuse and replacement.
  std::string signature = proxy_signature_();

  const std::string this_token = *token;
  auto process = pi::Process::Start(
      launch,
      [this, weak, this_token](const pi::Record& record) {
        if (auto session = weak.lock()) OnPiRecord(session, this_token, record);
      },
      [this, weak, this_token](int code) {
        if (auto session = weak.lock()) OnPiExit(session, this_token, code);
      });
  // No process means no exit callback, so the registered token and the toolbox must be withdrawn
  // here.
  if (!process) {
    RevokeGateway(s);
    return std::unexpected(process.error());
  }
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    // An agent that is gone already took its token with it.
    bool exited = !(*process)->Alive();
    // A live process whose token is no longer the session's was let go by another path during the
    // start. An exited one is left out of that test, as OnPiExit clears the token itself, and is
    // reported below as an exit.
    closing = closed_ || s->deleting || s->stopping || (!exited && s->token != this_token);
    if (!closing && !exited) {
      s->process = *process;
      s->proxy_signature = signature;
    }
  }
  auto ctx = base::Context::WithTimeout(run_ctx, kHandshakeLimit);
  // When closing is set, the handshake wait is skipped and the new process is stopped at once.
  if (closing || !WaitGateway(ctx, binding, *process)) {
    // Read before StopExpected; afterwards the process would count as exited in every case, and a
    // missed handshake would be reported as a crash.
    bool exited = !(*process)->Alive();
    StopExpected(s, *process);
    RevokeGateway(s);
    if (closing) {
      *outcome = "interrupted";
      return Fail(ErrorKind::kUnavailable, "服务关闭时运行尚未启动");
    }
    if (exited) return Fail(ErrorKind::kDeviceFailure, ExitText(**process));
    return Fail(ErrorKind::kDeviceFailure, "Pi 已启动，但手机 MCP Gateway 未完成 Bearer 握手；已停止本次运行");
  }
  return base::Ok();
}

// Turns one agent record into stored and published events, and ends the run when one of them is a
// settle. Each event is stored before it is published, so a subscriber never gets one that the
// store refused.
void SessionManager::OnPiRecord(const SessionPtr& s, const std::string& token, const pi::Record& record) {
  {
    // The last records of an agent that was let go belong to no run of
    // this conversation, least of all to the one open now.
    std::lock_guard lock(mu_);
    if (s->token != token) return;
  }
  std::vector<Outgoing> events = s->translator.Translate(record);
  if (events.empty()) return;
  bool settles = std::any_of(events.begin(), events.end(), IsSettle);
  std::string run_id;
  bool claimed = false;
  {
    std::lock_guard lock(mu_);
    // Taken once for the whole batch, so all its events are filed under the same run even if the
    // session changes meanwhile.
    run_id = s->run_id;
    // Claimed before the settle is published: whoever sees it and sends a
    // message gets a new run.
    if (settles && !run_id.empty()) claimed = ClaimFinishLocked(*s, run_id);
  }
  std::string settled;
  for (const Outgoing& e : events) {
    auto stored = store_->AppendEvent(s->conversation_id, e.type, e.payload, e.actor,
                                      run_id.empty() ? std::nullopt : std::optional<std::string>(run_id));
    if (!stored) {
      base::Logf("persist Pi event for {}: {}", s->conversation_id, stored.error().message());
      // With no open run there is nothing to fail: this event is dropped and the rest of the batch
      // goes on.
      if (run_id.empty()) continue;
      // A run that cannot be recorded must not go on unseen.
      Agent agent;
      {
        std::lock_guard lock(mu_);
        // The agent is taken only while it still serves this run, so a later run keeps its own.
        if (s->run_id == run_id) agent = TakeAgentLocked(*s);
      }
      // The claim was made above, so FinishRun would find finishing set and return without closing
      // the run.
      if (claimed) {
        CompleteRun(s, run_id, "failed", stored.error().message());
      } else {
        FinishRun(s, run_id, "failed", stored.error().message());
      }
      // Stopping waits for this reader thread, so another thread does it.
      if (agent.process || agent.toolbox) Spawn([this, agent] { Retire(agent); });
      return;
    }
    Publish(*stored);
    if (IsSettle(e)) settled = TextValue(e.payload.value("state", Json()));
  }
  // The reason is empty because the settle event is already stored; a reason would make
  // CompleteRun add a second run_state event.
  if (claimed) CompleteRun(s, run_id, settled, "");
}

// Clears the session after its agent has ended by itself or been stopped. The token check drops
// exits of agents that were already taken or revoked, whose cleanup belongs to whoever took them.
void SessionManager::OnPiExit(const SessionPtr& s, const std::string& token, int code) {
  std::string run_id;
  std::shared_ptr<gateway::Toolbox> toolbox;
  base::ContextPtr run_ctx;
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    if (s->token != token) return;
    run_id = s->run_id;
    s->process.reset();
    toolbox = std::move(s->toolbox);
    run_ctx = s->run_ctx;
    s->toolbox.reset();
    s->binding.reset();
    // With the token gone, later records from this process no longer match and are discarded.
    s->token.clear();
    expected = s->stopping || s->deleting || closed_;
  }
  registry_->Unregister(token);
  // Releases whatever waits on the run's context, such as a prompt call still pending in StartRun.
  if (run_ctx) run_ctx->Cancel();
  if (toolbox) {
    toolbox->EndRun(run_ctx);
    (void)toolbox->Close();
  }
  // An expected exit leaves the outcome to the code that asked for the stop. Otherwise the run
  // fails, unless another path has claimed its end first.
  if (!run_id.empty() && !expected) FinishRun(s, run_id, "failed", fmt::format("Pi 进程意外退出（code {}）", code));
}

// Several paths may report the same run's end, such as an exit and a failed prompt call. The first
// to claim it decides the recorded state; later calls return without effect.
void SessionManager::FinishRun(const SessionPtr& s, const std::string& run_id, const std::string& state,
                               const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!ClaimFinishLocked(*s, run_id)) return;
  }
  CompleteRun(s, run_id, state, reason);
}

// The caller must hold mu_. The run id stays set while finishing is true, so Send cannot open the
// next run before CompleteRun clears both.
bool SessionManager::ClaimFinishLocked(Session& s, const std::string& run_id) {
  if (s.run_id != run_id || s.finishing) return false;
  s.finishing = true;
  return true;
}

// Requires a claim from ClaimFinishLocked. It ends the tools' work, writes the outcome to the
// store without holding mu_, and only then frees the session and the phone.
void SessionManager::CompleteRun(const SessionPtr& s, const std::string& run_id, const std::string& state,
                                 const std::string& reason) {
  base::ContextPtr run_ctx;
  std::shared_ptr<gateway::Toolbox> toolbox;
  {
    std::lock_guard lock(mu_);
    run_ctx = s->run_ctx;
    toolbox = s->toolbox;
  }
  // Cancelled before anything is written, so waits tied to the run end first.
  if (run_ctx) run_ctx->Cancel();
  if (toolbox) toolbox->EndRun(run_ctx);
  if (!reason.empty()) {
    auto stored = store_->AppendEvent(s->conversation_id, "run_state", Json{{"state", state}, {"reason", reason}},
                                      "system", run_id);
    if (!stored) base::Logf("persist run failure event: {}", stored.error().message());
  }
  // A run that failed or was interrupted may never echo its messages; a leftover skip would
  // swallow an echo of the next run.
  if (state == "failed" || state == "interrupted") s->translator.ClearUserEchoes();
  PiUsage usage = s->translator.TakeUsage();
  int64_t last_seq = 0;
  // Read after the reason event is stored, so the run's end covers it. If the conversation cannot
  // be read, 0 is recorded.
  if (auto conv = store_->GetConversation(s->conversation_id)) last_seq = conv->last_seq;
  if (auto st = store_->AddRunUsage(run_id, usage.input, usage.output, usage.tools, usage.cost); !st) {
    base::Logf("persist Pi usage for run {}: {}", run_id, st.error().message());
  }
  // Tracks the run's final state and the idle status only. Lost usage figures are logged but do
  // not mark the end as unsaved.
  bool saved = true;
  if (auto st = store_->FinishRun(run_id, state, last_seq); !st) {
    base::Logf("finish Pi run {}: {}", run_id, st.error().message());
    saved = false;
  }
  if (auto st = store_->UpdateConversation(s->conversation_id, Json{{"status", "idle"}}, true); !st) {
    base::Logf("set conversation idle: {}", st.error().message());
    saved = false;
  }
  std::lock_guard lock(mu_);
  // Woken waiters still need mu_, so they test their condition only after this block has reset the
  // session.
  run_ended_.notify_all();
  if (s->run_id != run_id) return;
  s->end_unsaved = !saved;
  s->stop_requested = false;
  // An abort belongs to this run. When no settle record of the agent cleared
  // it (the prompt never reached the agent, or the abort came while the run
  // was being finished), it must not mark the agent's next run aborted.
  s->translator.SetAborting(false);
  s->run_id.clear();
  s->starting = false;
  s->finishing = false;
  s->prompt_sent = false;
  s->run_ctx.reset();
  // A human who has taken over the phone keeps it past the end of the run.
  if (s->owner != "human") s->owner.clear();
  if (s->slot) ReleaseDeviceLocked(s, s->slot);
  ArmIdleReleaseLocked(*s);
}

// Gives false once the service is closing, so a shutdown is not mistaken for the user's stop.
bool SessionManager::StopRequested(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  return s->stop_requested && !closed_;
}

// The caller must hold mu_, and passes the result to Retire after releasing it. Emptying the token
// also makes the callbacks of the taken agent be ignored.
SessionManager::Agent SessionManager::TakeAgentLocked(Session& s) {
  Agent agent{std::move(s.process), std::move(s.toolbox), std::move(s.token)};
  s.process.reset();
  s.toolbox.reset();
  s.binding.reset();
  s.token.clear();
  s.proxy_signature.clear();
  return agent;
}

// The token goes first, so the registry no longer knows it while the process is stopping; the
// toolbox closes once Stop has returned. Empty fields are skipped.
void SessionManager::Retire(const Agent& agent) {
  if (!agent.token.empty()) registry_->Unregister(agent.token);
  if (agent.process) agent.process->Stop(kStopGrace);
  if (agent.toolbox) (void)agent.toolbox->Close();
}

void SessionManager::ClearStarting(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  s->starting = false;
}

// Marks the session as stopping around the stop, so OnPiExit does not fail the run for an exit
// that was asked for. Must be called without mu_, which it takes twice.
void SessionManager::StopExpected(const SessionPtr& s, const std::shared_ptr<pi::Process>& process) {
  bool previous = false;
  {
    std::lock_guard lock(mu_);
    previous = s->stopping;
    if (!closed_) s->stopping = true;
  }
  process->Stop(kStopGrace);
  std::lock_guard lock(mu_);
  // Restores the earlier value rather than false, because a stop begun elsewhere may still be
  // under way. The wake-up after it lets Send test its condition again.
  if (!closed_) s->stopping = previous;
  run_ended_.notify_all();
}

// Moves everything out under the lock and does the slow part outside it. A second call finds empty
// fields and does nothing, so it may follow an exit that OnPiExit has already handled.
void SessionManager::RevokeGateway(const SessionPtr& s) {
  std::shared_ptr<gateway::Toolbox> toolbox;
  std::shared_ptr<gateway::Binding> binding;
  std::string token;
  base::ContextPtr run_ctx;
  {
    std::lock_guard lock(mu_);
    toolbox = std::move(s->toolbox);
    binding = std::move(s->binding);
    token = std::move(s->token);
    s->toolbox.reset();
    s->binding.reset();
    s->token.clear();
    run_ctx = s->run_ctx;
  }
  if (!token.empty()) registry_->Unregister(token);
  if (toolbox && binding) toolbox->EndRun(run_ctx);
  if (toolbox) (void)toolbox->Close();
}

// Polls every 50 ms until the agent has reached its binding, the process dies or the context ends.
// With the 20 second limit that is about 400 rounds.
bool SessionManager::WaitGateway(const base::ContextPtr& ctx, const std::shared_ptr<gateway::Binding>& binding,
                                 const std::shared_ptr<pi::Process>& process) {
  for (;;) {
    if (!process->Alive()) return false;
    if (binding->Seen().Raised()) return true;
    // One last look, since the handshake may have come during the final sleep; a process that has
    // died since does not count.
    if (!ctx->Sleep(std::chrono::milliseconds(50))) return binding->Seen().Raised() && process->Alive();
  }
}

// Tries ADB_PATH, the search path, the two SDK roots and the runtime's own copy, in that order.
// ADB_PATH is taken without checking that the file exists, so an explicit setting wins over all
// the others.
std::string SessionManager::ADBBinary() const {
  if (auto v = getenv_("ADB_PATH"); v && !v->empty()) return *v;
  if (auto path = getenv_("PATH")) {
    if (auto found = pi::FindOnPath("adb", {"PATH=" + *path})) return *found;
  }
  for (const char* root : {"ANDROID_SDK_ROOT", "ANDROID_HOME"}) {
    if (auto v = getenv_(root); v && !v->empty()) {
      std::string candidate = (std::filesystem::path(*v) / "platform-tools" / "adb").string();
      if (IsFile(candidate)) return candidate;
    }
  }
  if (IsFile(runtime_.ADBPath)) return runtime_.ADBPath;
  // The bare name leaves the search to whoever runs the command.
  return "adb";
}

}  // namespace tarvio::conversations
