/*
 * Runs one agent child process and matches its answers to the callers waiting for them. The reader
 * thread that Start launches owns the output: it splits lines, decodes records and hands each one
 * to a waiting Slot or to the event handler. Request registers its Slot under a fresh id, writes
 * the command and blocks until an answer, the end of its context or the agent's exit. After the
 * output ends, the same thread waits for the exit, fails the leftover slots, runs the exit handler
 * and raises reader_ended, on which Stop waits. Handle and thread share Core.
 */
#include "server/internal/pi/process.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/base/process.h"
#include "server/internal/base/utf8.h"
#include "server/internal/pi/lines.h"
#include "server/internal/pi/text.h"

namespace tarvio::pi {
using base::Context;
using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// A limit in bytes, so the cut can fall inside a UTF-8 character; the tail goes through
// ToValidUTF8 before it is handed out.
constexpr size_t kStderrTailBytes = 16384;

// Where one waiting caller receives its answer; filled exactly once.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Record>> value;
  bool abandoned = false;  // the caller's context ended

  // Both callers take the slot out of pending under Core::mu first, so two of them never fill the
  // same one.
  void Put(Result<Record> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
};

Error NotRunning() { return Error(ErrorKind::kUnavailable, "Pi is not running"); }

}  // namespace

struct Process::Core {
  Launch launch;
  std::unique_ptr<base::Child> child;
  EventHandler on_event;
  ExitHandler on_exit;

  std::atomic<uint64_t> next_id{0};
  // Tells Finish that the exit was asked for, so the exit handler is left out.
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  // Lets Stop recognise a call made from inside a handler, since handlers run on the reader
  // thread.
  std::atomic<std::thread::id> reader_id{};

  mutable std::mutex mu;  // pending, exit_code, exit_err, stderr_tail and raising done
  std::map<std::string, std::shared_ptr<Slot>> pending;
  int exit_code = 0;
  std::optional<Error> exit_err;
  std::string stderr_tail;
  base::Signal done;          // the exit has been recorded
  base::Signal reader_ended;  // no handler runs any more

  void ReadStdout();
  void Dispatch(Record record);
  void Finish(const Result<base::ExitStatus>& wait);
  Result<Record> Request(const ContextPtr& ctx, const Json& command);
  void Stop(base::Duration grace);
  // Does nothing when Dispatch or Finish has already taken the entry.
  void Forget(const std::string& id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }
};

void Process::Core::ReadStdout() {
  reader_id = std::this_thread::get_id();
  RecordLineReader reader([this](char* buf, size_t n) { return child->Read(buf, n); });
  std::optional<Error> failure;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      failure = line.error();
      break;
    }
    if (!*line) break;
    std::string_view text = TrimRecordLine(**line);
    auto record = DecodeRecord(text);
    if (!record) {
      base::Logf("Pi emitted malformed JSONL record ({} bytes)", text.size());
      continue;
    }
    // Drops the raw line, up to 64 MiB, before the handler runs. text is a view into it and must
    // not be used from here on.
    line->reset();
    Dispatch(std::move(*record));
  }
  if (failure) {
    base::Logf("Pi stdout read failed: {}", failure->message());
    // Nothing reads the output any more, so an agent that kept running would leave the unlimited
    // Wait below hanging.
    child->Kill();
  }
  Finish(child->Wait(Context::Background()));
}

// A response goes to the caller whose id is pending. Other records, late answers included, go to
// the event handler.
void Process::Core::Dispatch(Record record) {
  auto type = record.find("type");
  if (type != record.end() && type->is_string() && type->get<std::string>() == "response") {
    auto id_member = record.find("id");
    std::string id = id_member != record.end() && id_member->is_string() ? id_member->get<std::string>() : "";
    std::shared_ptr<Slot> slot;
    {
      // The entry is taken out under mu but answered after mu is released, so mu and a slot's
      // mutex are never held together.
      std::lock_guard lock(mu);
      if (auto it = pending.find(id); it != pending.end()) {
        slot = std::move(it->second);
        pending.erase(it);
      }
    }
    if (slot) {
      slot->Put(std::move(record));
      return;
    }
  }
  // An exception that left the thread's function would end the whole program through
  // std::terminate.
  try {
    on_event(record);
  } catch (const std::exception& e) {
    base::Logf("Pi event handler panicked: {}", e.what());
  } catch (...) {
    base::Logf("Pi event handler panicked: unknown exception");
  }
}

// A failed wait or a death by signal gives code -1 with an error; exit status 3 gives 3 with an
// error; success gives 0 and no error.
void Process::Core::Finish(const Result<base::ExitStatus>& wait) {
  int code = 0;
  std::optional<Error> err;
  if (!wait) {
    code = -1;
    err = wait.error();
  } else if (!wait->Success()) {
    // Ended by a signal: no exit code of its own.
    code = wait->signal == 0 ? wait->code : -1;
    err = Error(ErrorKind::kOther, wait->Describe());
  }
  std::map<std::string, std::shared_ptr<Slot>> waiting;
  std::string tail;
  {
    std::lock_guard lock(mu);
    exit_code = code;
    exit_err = err;
    waiting.swap(pending);
    stderr_tail = base::ToValidUTF8(child->StderrTail());
    tail = stderr_tail;
    // Raised under the lock that empties pending. Request checks done again under that lock before
    // it inserts, so an id is either taken by the swap or refused, and no caller is left waiting
    // for a dead agent.
    done.Raise();
  }
  for (auto& [id, slot] : waiting) {
    slot->Put(Fail(ErrorKind::kUnavailable, fmt::format("Pi exited (code {}) before answering: {}", code, tail)));
  }
  if (on_exit && !stopping) {
    try {
      on_exit(code);
    } catch (const std::exception& e) {
      base::Logf("Pi exit handler panicked: {}", e.what());
    } catch (...) {
      base::Logf("Pi exit handler panicked: unknown exception");
    }
  }
  // Comes after the exit handler, so a Stop from another thread returns only when no handler can
  // still touch what it captured.
  reader_ended.Raise();
}

Result<Record> Process::Core::Request(const ContextPtr& ctx, const Json& command) {
  if (done.Raised()) return Fail(NotRunning());
  // The number is used up even when the command is then refused for not being an object.
  std::string id = fmt::format("r{}", ++next_id);
  std::string type = CommandType(command);
  if (!command.is_object()) {
    return Fail(ErrorKind::kInvalidInput, "encode Pi command: the command is not a JSON object");
  }
  // Works on a copy, so the caller's object keeps its own id while the agent sees, say, "r1".
  Json line = command;
  line["id"] = id;
  std::string bytes = base::DumpJson(line) + "\n";

  // Shared with the pending table and the context hook, which may still hold it when this call
  // returns.
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu);
    if (done.Raised()) return Fail(NotRunning());
    // Registered before the write, because the reader thread can see the answer before Write
    // returns.
    pending[id] = slot;
  }
  if (auto st = child->Write(bytes); !st) {
    Forget(id);
    return base::FailWrap(st.error(), fmt::format("write Pi command {}: {}", type, st.error().message()));
  }

  uint64_t hook = 0;
  if (ctx) {
    // The hook sets a flag besides waking the caller, so a context that ends before the wait
    // begins is not missed.
    hook = ctx->OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->abandoned = true;
      slot->cv.notify_all();
    });
  }
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->value.has_value() || slot->abandoned; });
  lock.unlock();
  if (ctx) ctx->RemoveOnDone(hook);
  if (!slot->value) {
    Forget(id);
    // The answer may have been handed over just before the entry went.
    lock.lock();
    if (!slot->value) {
      Error cause = ctx->Err().value_or(base::CancelledError());
      return base::FailWrap(cause, fmt::format("Pi did not answer {} before timeout: {}", type, cause.message()));
    }
  }
  return std::move(*slot->value);
}

void Process::Core::Stop(base::Duration grace) {
  // Must come before the input is closed: the agent may exit at once, and Finish then reads this
  // flag.
  stopping = true;
  child->CloseStdin();  // also ends a write waiting on an agent that stopped reading
  if (reader_id.load() == std::this_thread::get_id()) {
    // Called from a handler: the exit can only be recorded once it returns.
    child->Kill();
    return;
  }
  auto timer = Context::WithTimeout(Context::Background(), grace);
  if (!done.Wait(*timer)) {
    child->Kill();
    (void)done.Wait(*Context::Background());
  }
  timer->Cancel();
  (void)reader_ended.Wait(*Context::Background());
}

Result<std::shared_ptr<Process>> Process::Start(const Launch& launch, EventHandler on_event, ExitHandler on_exit) {
  if (auto st = launch.Runtime.Available(); !st) return Fail(st.error());
  std::string work_dir = launch.WorkingDir.empty() ? launch.Runtime.WorkDir : launch.WorkingDir;
  for (const auto& dir : {launch.Runtime.AgentDir, launch.Runtime.SessionsDir, work_dir}) {
    if (auto st = base::MakeDirs(dir, 0700); !st) {
      return base::FailWrap(st.error(), fmt::format("创建 Pi 目录 {}：{}", dir, st.error().message()));
    }
  }
  // The folders exist by now, so a refused empty command line leaves them behind.
  std::vector<std::string> argv = launch.Argv();
  if (argv.empty()) return Fail(ErrorKind::kInvalidInput, "Pi 启动参数不能为空");

  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = launch.Environment();
  cmd.dir = work_dir;
  base::ChildOptions options;
  options.stderr_mode = base::StderrMode::kTail;
  options.stderr_tail_cap = kStderrTailBytes;
  auto child = base::Child::Start(cmd, options);
  if (!child) return base::FailWrap(child.error(), fmt::format("启动 Pi：{}", child.error().message()));

  auto core = std::make_shared<Core>();
  core->launch = launch;
  core->child = std::move(*child);
  // Dispatch calls on_event without a check, and calling an empty std::function throws.
  core->on_event = on_event ? std::move(on_event) : [](const Record&) {};
  core->on_exit = std::move(on_exit);
  std::shared_ptr<Process> process(new Process(core));
  // Started last, because the thread uses the child and both handlers straight away.
  process->reader_ = std::thread([core] { core->ReadStdout(); });
  return process;
}

Process::Process(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Process::~Process() {
  // Zero grace means a kill unless the exit is already recorded. After an earlier Stop this does
  // nothing.
  Stop(base::Duration::zero());
  if (!reader_.joinable()) return;
  // A thread cannot join itself, and destroying a joinable std::thread ends the program.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();  // the last handle went inside a handler; the thread keeps the core
  } else {
    reader_.join();
  }
}

Result<Record> Process::Request(const ContextPtr& ctx, const Json& command) { return core_->Request(ctx, command); }

// Only a boolean true in "success" counts. Missing or null data then gives {}, while an array, for
// instance, is an error; a rejection without an "error" member reads "<nil>".
Result<Json> Process::Call(const ContextPtr& ctx, const Json& command) {
  auto response = Request(ctx, command);
  if (!response) return std::unexpected(response.error());
  std::string type = CommandType(command);
  auto success = response->find("success");
  if (success != response->end() && success->is_boolean() && success->get<bool>()) {
    auto data = response->find("data");
    if (data == response->end() || data->is_null()) return Json::object();
    if (data->is_object()) return *data;
    return Fail(ErrorKind::kOther, fmt::format("Pi {} returned unexpected data type {}", type, data->type_name()));
  }
  auto error = response->find("error");
  std::string text = error == response->end() ? "<nil>" : ValueText(*error);
  return Fail(ErrorKind::kOther, fmt::format("Pi {} rejected command: {}", type, text));
}

void Process::Stop(base::Duration grace) {
  std::call_once(core_->stop_once, [&] { core_->Stop(grace); });
}

bool Process::Alive() const { return !core_->done.Raised(); }

// Gives 0 and no error while the agent still runs, so the pair alone cannot tell that from a
// successful exit.
std::pair<int, std::optional<Error>> Process::ExitCode() const {
  std::lock_guard lock(core_->mu);
  return {core_->exit_code, core_->exit_err};
}

std::string Process::StderrTail() const {
  std::lock_guard lock(core_->mu);
  // done is raised under mu after stderr_tail is set, so once it is seen here the recorded copy is
  // complete.
  if (!core_->done.Raised()) return base::ToValidUTF8(core_->child->StderrTail());
  return core_->stderr_tail;
}

const Launch& Process::launch() const { return core_->launch; }

}  // namespace tarvio::pi
