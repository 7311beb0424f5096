// Changes to a conversation outside its runs: renames, model changes, an
// edit of an earlier message (the agent's own session file is cut back to
// before it) and deletion with everything that belongs to it.

#include <filesystem>

#include <fmt/format.h>

#include "server/internal/base/clock.h"
#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/base/utf8.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/conversations/transcript.h"

namespace tarvio::conversations {

using base::ErrorKind;
using base::Fail;
using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kTitleLimit = 80;  // code points
constexpr int kEditEventLimit = 100000;
constexpr auto kStopGrace = std::chrono::seconds(5);

const char* const kNotInTranscript = "Agent 的记录里没有这条消息（可能没送到就停止了），没法从这里重新开始";

// No level and an empty level count as the same, so going from one to the other is not a change.
bool SameThinking(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.value_or("") == b.value_or("");
}

// An absent or empty level becomes JSON null, both in the stored row and in the notice event.
Json ThinkingJson(const std::optional<std::string>& level) {
  return level && !level->empty() ? Json(*level) : Json();
}

// Replaces the file in one step: a ".tarvio-write-*" file beside it, synced
// and renamed over it; removed again on any failure.
base::Status AtomicWrite(const fs::path& path, std::string_view data, mode_t mode) {
  base::AtomicWriteOptions options;
  options.temp_pattern = ".tarvio-write-*";
  options.mode = mode;
  options.sync = true;
  return base::WriteFileAtomic(path, data, options);
}

// The agent's files of the conversation: names "<anything>_<id>.jsonl", and
// with `with_backups` also what follows that name (the edit backups).
// Matched by listing, never by a pattern built from the id.
std::vector<fs::path> SessionFiles(const std::string& sessions_dir, const std::string& id, bool with_backups) {
  std::vector<fs::path> out;
  // An empty id would shrink the marker to "_.jsonl", which no longer names one conversation.
  if (sessions_dir.empty() || id.empty()) return out;
  const std::string marker = "_" + id + ".jsonl";
  // With the error code, a directory that cannot be opened gives an empty listing instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sessions_dir, ec)) {
    std::string name = entry.path().filename().string();
    size_t at = name.rfind(marker);
    if (at == std::string::npos) continue;
    // For id "conv-1" the marker has 13 characters. In "170_conv-1.jsonl" it starts at 3 and ends
    // at 16, the full length, so the file counts. A name that goes on with ".before-edit-5" is
    // longer and counts only with backups.
    if (!with_backups && at + marker.size() != name.size()) continue;
    out.push_back(entry.path());
  }
  // RewindTo takes the last entry, so the order by name decides which file is cut when there are
  // several.
  std::sort(out.begin(), out.end());
  return out;
}

// Names the backup by the current second. If "x.jsonl.before-edit-100" exists, a new id is added
// after it, so an earlier backup is not overwritten. Either name still holds the marker
// SessionFiles looks for, so Delete finds the backup later.
fs::path BackupPath(const fs::path& file) {
  int64_t now = static_cast<int64_t>(base::UnixSeconds(base::RealClock()->Now()));
  fs::path backup = file.string() + ".before-edit-" + std::to_string(now);
  std::error_code ec;
  if (fs::exists(backup, ec)) backup = backup.string() + "-" + persistence::NewID("edit");
  return backup;
}

}  // namespace

// The caller holds mu_. The order picks the message: a conversation being deleted says so even if
// its run is still open, and the running text also covers an agent being stopped and a takeover
// being set up.
base::Status SessionManager::RefuseChangeLocked(const Session& s, const std::string& running_text) {
  if (s.deleting) return Fail(Conflict("对话正在关闭"));
  if (s.Running() || s.takeover_starting || s.stopping) return Fail(Conflict(running_text));
  if (s.owner == "human") return Fail(Conflict("人工控制中，请先交还控制权"));
  return base::Ok();
}

base::Result<Json> SessionManager::Rename(const std::string& id, const std::string& title) {
  if (auto conv = Get(id); !conv) return std::unexpected(conv.error());
  std::string trimmed(base::TrimSpace(title));
  if (trimmed.empty()) return Fail(ErrorKind::kInvalidInput, "title is required");
  // Cut by code points and not by bytes, so a Chinese title is not split inside a character.
  std::string cut(base::TruncateRunes(trimmed, kTitleLimit));
  if (auto st = store_->UpdateConversation(id, Json{{"title", cut}}, false); !st) return std::unexpected(st.error());
  return Snapshot(id);
}

// Stores the new choice and stops the agent, which was started with the old one. Choosing what is
// already set returns before the busy checks, so that works even during a run.
base::Result<Json> SessionManager::ChangeModel(const std::string& id, const std::string& provider,
                                               const std::string& model, const std::optional<std::string>& thinking) {
  auto conv = Get(id);
  if (!conv) return std::unexpected(conv.error());
  if (provider.empty() || model.empty()) return Fail(ErrorKind::kInvalidInput, "需要选择模型");
  if (provider == conv->provider && model == conv->model && SameThinking(thinking, conv->thinking)) return Snapshot(id);
  SessionPtr s;
  std::shared_ptr<pi::Process> process;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (auto st = RefuseChangeLocked(*it->second, "任务正在运行，先停止再切换模型"); !st) return std::unexpected(st.error());
    }
    s = SessionLocked(id);
    // Holds the session from the check until the agent is stopped. Each way out from here has to
    // call ClearStarting.
    s->starting = true;
    process = s->process;
  }
  Json fields = {{"provider", provider}, {"model", model}, {"thinking", ThinkingJson(thinking)}};
  // Stored before the agent is stopped: if the update fails, the old agent goes on with the old
  // model and no notice is sent.
  if (auto st = store_->UpdateConversation(id, fields, false); !st) {
    ClearStarting(s);
    return std::unexpected(st.error());
  }
  // The next message starts a new agent with the new model.
  if (process) process->Stop(kStopGrace);
  ClearStarting(s);

  std::string from = conv->provider + "/" + conv->model;
  std::string to = provider + "/" + model;
  // The level change is added only when there is one. With the model kept and low changed to high,
  // the text is "已切换思考强度（思考强度 low → high）".
  std::string text = provider == conv->provider && model == conv->model ? "已切换思考强度" : "已切换模型：" + from + " → " + to;
  if (!SameThinking(thinking, conv->thinking)) {
    text += fmt::format("（思考强度 {} → {}）", conv->thinking.value_or(""), thinking.value_or(""));
  }
  EmitConversationEvent(id, "notice",
                        Json{{"level", "info"},
                             {"text", text},
                             {"model_change", {{"from", from}, {"to", to}, {"thinking", ThinkingJson(thinking)}}}});
  return Snapshot(id);
}

// Rewinds the conversation to before the message, then sends the new text as a fresh human
// message. If the rewind fails, nothing is sent.
base::Result<Json> SessionManager::EditMessage(const std::string& id, const std::string& message_id,
                                               const std::string& raw_text) {
  std::string text(base::TrimSpace(raw_text));
  if (text.empty()) return Fail(ErrorKind::kInvalidInput, "消息不能为空");
  // Checked before SessionLocked, which is called below even when sessions_ has no entry for the
  // id.
  if (auto conv = Get(id); !conv) return std::unexpected(conv.error());
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (auto st = RefuseChangeLocked(*it->second, "任务正在运行，先停止再编辑之前的消息"); !st) {
        return std::unexpected(st.error());
      }
    }
    s = SessionLocked(id);
    s->starting = true;
  }
  if (auto st = RewindTo(s, message_id); !st) {
    ClearStarting(s);
    return std::unexpected(st.error());
  }
  ClearStarting(s);
  return Send(id, text, "human");
}

// Cuts the agent's session file back to the lines before the message, with a
// backup of the whole file first, and stops the agent so that the next one
// resumes from the shorter history.
base::Status SessionManager::RewindTo(const SessionPtr& s, const std::string& message_id) {
  const std::string& id = s->conversation_id;
  auto events = store_->EventsSince(id, 0, kEditEventLimit);
  if (!events) return std::unexpected(events.error());
  std::vector<persistence::Event> users;
  const persistence::Event* target = nullptr;
  for (const persistence::Event& e : *events) {
    if (e.type != "message" || !e.payload.is_object() || e.payload.value("role", Json()) != "user") continue;
    // All user messages are kept, whoever sent them, because LineForUser needs the whole list to
    // find the target's place in the agent's file.
    users.push_back(e);
  }
  // A second pass, because target points into users and a push_back could move its elements. Only
  // messages by a human can be edited; one sent by the system ends as not found.
  for (const persistence::Event& e : users) {
    if (e.actor == "human" && TextValue(e.payload.value("id", Json())) == message_id) target = &e;
  }
  if (!target) return Fail(ErrConversationNotFound);

  std::vector<fs::path> files = SessionFiles(runtime_.SessionsDir, id, false);
  if (files.empty()) return Fail(Conflict(kNotInTranscript));
  const fs::path file = files.back();
  auto content = base::ReadFile(file);
  if (!content) return std::unexpected(content.error());
  std::vector<std::string> lines = SplitKeepingLineEnds(*content);
  int line = LineForUser(users, lines, target->seq);
  if (line < 0) return Fail(Conflict(kNotInTranscript));

  std::shared_ptr<pi::Process> process;
  {
    std::lock_guard lock(mu_);
    process = s->process;
  }
  // Stopped before the file is replaced, so the old agent can neither write to it afterwards nor
  // carry on from the longer history it has in memory.
  if (process) process->Stop(kStopGrace);
  // The backup comes first: if it cannot be written, the session file is still whole.
  if (auto st = AtomicWrite(BackupPath(file), *content, 0600); !st) return st;
  std::string kept;
  // The lines kept their line ends, so joining them gives back the original bytes up to the cut.
  for (int i = 0; i < line; ++i) kept += lines[i];
  if (auto st = AtomicWrite(file, kept, 0600); !st) return st;
  // Emitted only once the shorter file is in place, so a failed rewind leaves no such event.
  EmitConversationEvent(id, "rewind", Json{{"message_id", message_id}, {"from_seq", target->seq}}, "human");
  return base::Ok();
}

// Works on a running conversation too: ends its run and agent, closes its subscribers, releases
// its screen, then removes the row and last the files. A database failure is returned before any
// file is removed.
base::Result<Json> SessionManager::Delete(const std::string& id) {
  auto conv = Get(id);
  if (!conv) return std::unexpected(conv.error());
  // The session stays registered, marked deleting, until the row is gone:
  // meanwhile no message, takeover, edit or model change can make a new one.
  SessionPtr s;
  std::shared_ptr<pi::Process> process;
  std::shared_ptr<gateway::Toolbox> toolbox;
  base::ContextPtr run_ctx;
  std::string run_id;
  std::string token;
  {
    std::lock_guard lock(mu_);
    s = SessionLocked(id);
    s->deleting = true;
    process = s->process;
    toolbox = s->toolbox;
    run_ctx = s->run_ctx;
    run_id = s->run_id;
    // Taken out under the lock, so a second Delete at the same time finds it empty and does not
    // unregister it again. A moved-from string has no promised value, hence the clear.
    token = std::move(s->token);
    s->token.clear();
    s->binding.reset();
    // A takeover waiting for the phone wakes now and fails.
    if (SlotPtr waiting = s->human_slot; waiting) {
      ReleaseDeviceLocked(s, waiting);
      waiting->ready->Raise();
    }
  }
  if (!token.empty()) registry_->Unregister(token);
  if (run_ctx) run_ctx->Cancel();
  if (process) process->Stop(kStopGrace);
  // An open run is closed through FinishRun. Without one, only the toolbox has to be told that its
  // run context is over.
  if (!run_id.empty()) {
    FinishRun(s, run_id, "interrupted", "对话已删除");
  } else if (toolbox) {
    toolbox->EndRun(run_ctx);
  }
  {
    std::lock_guard lock(mu_);
    // Whatever slot the session still holds by now is given back, so the phone does not stay taken
    // by a deleted conversation.
    if (s->slot) ReleaseDeviceLocked(s, s->slot);
  }
  if (toolbox) (void)toolbox->Close();
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) {
      // Closed before they are dropped from the map, so each subscriber sees the end of its
      // stream.
      for (const EventChannel& channel : it->second) channel->Close();
      subs_.erase(it);
    }
  }
  // True only if the conversation owned its screen, there is a screen hub and the hub reports the
  // release. A shared display is left alone.
  bool released = conv->owns_display && screens_ && screens_->ReleaseVirtualScreen(conv->serial, conv->display);

  auto removed = store_->DeleteConversation(id);
  {
    std::lock_guard lock(mu_);
    // Removed even when the row could not be deleted, so the id is not stuck as deleting. The
    // pointer check spares a different session under the same id.
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  if (!removed) return std::unexpected(removed.error());

  // Starts from the number the store returned and adds one for each session file or backup really
  // removed.
  int files = *removed;
  std::error_code ec;
  for (const fs::path& path : SessionFiles(runtime_.SessionsDir, id, true)) {
    if (fs::remove(path, ec)) ++files;
  }
  // With an empty id the path would be the directory that holds the workspaces of all
  // conversations.
  if (!runtime_.WorkDir.empty() && !conv->id.empty()) {
    fs::remove_all(fs::path(runtime_.WorkDir) / "conversations" / conv->id, ec);
  }
  return Json{{"deleted", id}, {"artifact_files", files}, {"display_released", released}};
}

}  // namespace tarvio::conversations
