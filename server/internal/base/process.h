#pragma once
// The one way the server starts outside programs. Children get exactly the
// argv given (never a shell), close-on-exec pipes, a chosen environment and
// working folder, default signal dispositions and an empty signal mask, and a
// process group of their own so that stopping one stops everything it started.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"

namespace tarvio::base {

// What to start. argv[0] is a path, or a bare name looked up in the PATH of
// `env` (or of this process when `env` is not set).
struct Command {
  std::vector<std::string> argv = {};
  // "KEY=value" entries replacing the whole environment; unset inherits ours.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Working folder; empty keeps ours.
  std::filesystem::path dir = {};
};

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();
// Sets (or replaces) KEY in an entry list.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);
// The value of KEY in an entry list, if present.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key);

// Resolves a bare program name through PATH the way the spawn will.
Result<std::string> LookPath(std::string_view name, const std::optional<std::vector<std::string>>& env);

// Ignores SIGPIPE process-wide (idempotent), so a child that goes away turns a
// pipe write into an EPIPE error instead of killing the server. Starting a
// child does this by itself.
void IgnoreSigpipe();

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" / "signal: killed".
  std::string Describe() const;
};

struct RunOptions {
  // Fed to stdin, which is then closed; unset gives the child /dev/null.
  std::optional<std::string> stdin_data;
  // stderr goes into the stdout capture.
  bool merge_stderr = false;
  // Bytes kept of each stream; the rest is read and dropped so the child
  // never blocks on a full pipe.
  size_t stdout_cap = 64 << 20;
  size_t stderr_cap = 1 << 20;
  // How long to keep reading after the child ended (or was killed) while
  // something it started still holds the pipes open.
  Duration wait_delay = std::chrono::seconds(2);
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;  // empty when merged
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs a command to completion. A non-zero exit is not an error: the result
// carries it. Errors are a failed start, or the context ending first (the
// whole process group is killed then, and the context's error returned).
Result<RunResult> RunProcess(const ContextPtr& ctx, const Command& cmd, const RunOptions& options = {});

// Starts a command in a session of its own, its standard streams on
// /dev/null, and does not wait for it: it outlives this process and is
// never killed by it. Only a failed start is an error.
Result<pid_t> StartDetached(const Command& cmd);

// Runs a command in our process group on our own standard streams (so it
// can talk to the terminal) and waits for it.
Result<ExitStatus> RunAttached(const Command& cmd);

enum class StderrMode {
  kTail,     // read by a thread of the child's own; the last bytes are kept
  kMerge,    // into stdout
  kDiscard,  // /dev/null
};

struct ChildOptions {
  bool pipe_stdin = true;  // false gives the child /dev/null
  StderrMode stderr_mode = StderrMode::kTail;
  size_t stderr_tail_cap = 64 << 10;
  // Called for every stderr line in kTail mode, on the stderr thread.
  std::function<void(std::string_view)> on_stderr_line = nullptr;
  // The child writes its stdout and stderr straight to our stderr, as a
  // program whose log lines are ours; stderr_mode is then unused and reads
  // see end of output at once.
  bool output_to_our_stderr = false;
};

// A long-lived child: write its stdin, read its stdout from one thread, wait
// for it or kill its process group. Destroying a Child kills the group if it
// is still running and reaps it; join stdout readers before that.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const Command& cmd, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to stdin, waiting while the pipe is full. Fails once
  // stdin is closed (also by a CloseStdin or Kill from another thread while
  // this waits) or the child is gone.
  Status Write(std::string_view data);
  // Closes stdin so the child sees end of input; a writer waiting on a full
  // pipe gives up at once, so this never blocks behind it. Idempotent.
  void CloseStdin();

  // The next stdout line without its "\n" (a trailing "\r" is kept); a last
  // unterminated line is returned at end; nullopt at end of output. A line
  // longer than max_len is an error. Call from one thread at a time.
  Result<std::optional<std::string>> ReadLine(size_t max_len = 16 << 20);
  // Up to n bytes of stdout; 0 at end of output.
  Result<size_t> Read(char* buf, size_t n);

  // The last stderr bytes (kTail mode).
  std::string StderrTail() const;

  // Waits for the child to end. When ctx ends first the group is killed and
  // the context's error returned.
  Result<ExitStatus> Wait(const ContextPtr& ctx);
  // The exit status if the child has ended (reaps it), without blocking.
  std::optional<ExitStatus> TryWait();

  // Sends sig to the whole process group (no-op once reaped).
  void SignalGroup(int sig);
  // SIGKILL to the whole group; stdout readers then see end of output.
  void Kill();

 private:
  Child() = default;
  // Reaps if the child has ended; caller holds mu_.
  bool ReapLocked(bool block);
  Result<size_t> ReadSome(char* buf, size_t n);
  void StderrLoop(size_t cap, std::function<void(std::string_view)> on_line);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stop_fd_ = -1;  // eventfd raised by Kill so blocked readers return
  int stdin_wake_fd_ = -1;  // eventfd raised by CloseStdin for a waiting writer

  std::mutex write_mu_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;

  std::string read_buf_;
  size_t read_pos_ = 0;
  bool read_eof_ = false;

  mutable std::mutex tail_mu_;
  std::condition_variable tail_cv_;
  bool tail_done_ = false;
  std::string tail_;
  std::thread stderr_thread_;
};

}  // namespace tarvio::base
