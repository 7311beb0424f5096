/*
 * Starts programs with posix_spawn and follows them to their end. Spawn is the common step:
 * RunProcess adds pipes and a single poll loop that feeds stdin, captures output and watches for
 * exit and cancellation, while Child spreads that work over methods that different threads may
 * call. Exit shows up on a pidfd and a cancel or kill on an eventfd, so either can wake a poll.
 * Child guards the reap and the group signal with one mutex, because a pid may belong to another
 * process once it has been reaped.
 */
#include "server/internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace tarvio::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A pollable handle that becomes readable when the child ends.
int PidfdOpen(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

std::string ErrnoText(int err) { return std::strerror(err); }

// Resets the caller's variable to -1, so cleanup paths that overlap can call this again without
// closing a number that has since been reused.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An fd shared with context callbacks, so a late callback never writes to a
// number that was closed and reused.
struct SharedFd {
  int fd = -1;
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Adds one to the eventfd counter. The loops here do not read it back, so the fd stays readable
  // and a wake raised before the poll starts is not lost.
  void Raise() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

Result<std::shared_ptr<SharedFd>> MakeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(ErrorKind::kOther, "eventfd: " + ErrnoText(errno));
  auto shared = std::make_shared<SharedFd>();
  shared->fd = fd;
  return shared;
}

// Keeps pipe ends off 0..2 so dup2 in the child always clears close-on-exec.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // If the process began with stdin closed, pipe2 can return 0. The copy takes the lowest free
  // number from 3 up, and the old fd is closed even if the copy fails.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrorKind::kOther, "pipe: " + ErrnoText(errno));
  Pipe p{AboveStdio(fds[0]), AboveStdio(fds[1])};
  if (p.read < 0 || p.write < 0) {
    CloseFd(p.read);
    CloseFd(p.write);
    return Fail(ErrorKind::kOther, "pipe: " + ErrnoText(errno));
  }
  return p;
}

// The regular-file test is needed because a folder with its execute bit set would pass
// access(X_OK) too.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's standard streams: an fd to dup onto 0/1/2, or -1 for /dev/null.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// kOwn makes the child leader of a new process group, so a kill on the negative pid also reaches
// what it started. kNewSession also cuts it off from our terminal, and kOurs leaves it in our
// group.
enum class Group { kOwn, kNewSession, kOurs };

Result<pid_t> Spawn(const Command& cmd, ChildStdio io, Group group = Group::kOwn) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail(ErrorKind::kInvalidInput, "start: empty command");
  IgnoreSigpipe();
  // posix_spawn does not search PATH, so the name is resolved here, against the child's
  // environment if one was given. The child still sees argv[0] as the caller wrote it.
  auto path = LookPath(cmd.argv[0], cmd.env);
  if (!path) return Fail(path.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  auto place = [&](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  // File actions run in the order they were added. The three streams must be placed before
  // everything from 3 up is closed, or the pipe ends would be gone before dup2 could copy them.
  place(io.in, 0, O_RDONLY);
  place(io.out, 1, O_WRONLY);
  place(io.err, 2, O_WRONLY);
  // Nothing else reaches the child, even fds some library opened without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  // Blocked and ignored signals survive exec. Without this reset the child would inherit our
  // ignored SIGPIPE, among others.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTTIN,
                  SIGTTOU, SIGTSTP, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  short group_flag = group == Group::kNewSession ? POSIX_SPAWN_SETSID
                     : group == Group::kOwn      ? POSIX_SPAWN_SETPGROUP
                                                 : 0;
  posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes its group id, which the kill(-pid) calls rely on. It
  // takes effect only with POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  // The pointers borrow the strings in cmd, which must stay unchanged until posix_spawn returns.
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. A missing working folder and a
  // missing program can give the same text, so the message names the folder too.
  if (rc != 0) {
    std::string where = cmd.dir.empty() ? "" : fmt::format(" in {}", cmd.dir.string());
    return Fail(ErrorKind::kOther, fmt::format("start {}{}: {}", cmd.argv[0], where, ErrnoText(rc)));
  }
  return pid;
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Blocks until the pid has ended and reaps it.
ExitStatus ReapBlocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return FromWaitStatus(st);
}

// The context's own error, so callers can tell a deadline from a cancel.
Error ContextEndedError(const Context& ctx) { return ctx.Err().value_or(CancelledError()); }

// One stream captured up to a cap; everything past it is read and dropped.
struct Capture {
  int fd = -1;
  std::string* into = nullptr;
  size_t cap = 0;
  bool truncated = false;

  // False at end of stream.
  bool ReadOnce() {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted or empty read counts as still open, so the caller polls again. Other errors
    // end the stream just as end of file does.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    // With cap 10 and 8 bytes held, a read of 5 keeps 2 and sets truncated. Later reads keep
    // nothing but still empty the pipe.
    size_t room = cap > into->size() ? cap - into->size() : 0;
    size_t keep = std::min(room, static_cast<size_t>(n));
    into->append(buf, keep);
    if (keep < static_cast<size_t>(n)) truncated = true;
    return true;
  }
};

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal != 0) {
    // sigabbrev_np gives the name without its SIG prefix, so SIGTERM reads "signal: TERM". It
    // returns null for an unknown signal, and the number is shown instead.
    const char* name = ::sigabbrev_np(signal);
    if (signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", name ? name : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  for (auto& e : env) {
    // The "=" test keeps key HOME from matching "HOMEDIR=x", and the size test makes that index
    // valid. Only the first match is replaced.
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

// The first match wins. An entry "KEY=" yields an empty string, which differs from nullopt for a
// key that is absent.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      return e.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

Result<std::string> LookPath(std::string_view name, const std::optional<std::vector<std::string>>& env) {
  // A name with a slash is returned unchecked; if it cannot be run, the spawn reports that.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::optional<std::string> path_var;
  if (env) {
    path_var = LookupEnv(*env, "PATH");
  } else if (const char* p = ::getenv("PATH")) {
    path_var = p;
  }
  std::string path = path_var.value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The bound includes path.size() so that a trailing empty part counts. "/bin:" tries /bin, then
  // start is 5, equal to the size, and the empty part becomes ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(Error(ErrorKind::kOther, fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                    "executable_not_found"));
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<pid_t> StartDetached(const Command& cmd) {
  auto pid = Spawn(cmd, ChildStdio{}, Group::kNewSession);
  if (!pid) return pid;
  // Reaped in the background so it leaves no zombie while we still run.
  std::thread([p = *pid] { ReapBlocking(p); }).detach();
  return pid;
}

// Staying in our group matters at a terminal: a child in a background group would be stopped by
// SIGTTIN when it tried to read. There is no context here, so the wait lasts as long as the
// command does.
Result<ExitStatus> RunAttached(const Command& cmd) {
  auto pid = Spawn(cmd, ChildStdio{0, 1, 2}, Group::kOurs);
  if (!pid) return Fail(pid.error());
  return ReapBlocking(*pid);
}

// One thread serves all the streams in one loop, so a child that fills its output while we still
// have input to send cannot deadlock with us. The loop ends once the child is reaped and both
// captures are closed.
Result<RunResult> RunProcess(const ContextPtr& ctx, const Command& cmd, const RunOptions& options) {
  if (ctx->Done()) return Fail(ContextEndedError(*ctx));

  Pipe in, out, err;
  auto cleanup = [&] {
    CloseFd(in.read), CloseFd(in.write), CloseFd(out.read), CloseFd(out.write), CloseFd(err.read),
        CloseFd(err.write);
  };
  auto make = [&](Pipe& p) -> Status {
    auto made = MakePipe();
    if (!made) return Fail(made.error());
    p = *made;
    return Ok();
  };
  Status made = Ok();
  // A pipe that is not wanted keeps both ends at -1, which Spawn turns into /dev/null and CloseFd
  // skips.
  if (options.stdin_data) made = make(in);
  if (made) made = make(out);
  if (made && !options.merge_stderr) made = make(err);
  if (!made) {
    cleanup();
    return Fail(made.error());
  }
  auto pid = Spawn(cmd, {in.read, out.write, options.merge_stderr ? out.write : err.write});
  // Our copies of the child's ends must go now. While we held out.write open, reading stdout would
  // never reach end of stream, even after the child had ended.
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(err.write);
  if (!pid) {
    cleanup();
    return Fail(pid.error());
  }

  int pidfd = PidfdOpen(*pid, 0);
  auto wake = MakeEventFd();
  if (pidfd < 0 || !wake) {
    ::kill(-*pid, SIGKILL);
    ReapBlocking(*pid);
    cleanup();
    if (pidfd >= 0) ::close(pidfd);
    return Fail(ErrorKind::kOther, "watch child: " + ErrnoText(errno));
  }
  std::shared_ptr<SharedFd> waker = *wake;
  uint64_t hook = ctx->OnDone([waker] { waker->Raise(); });

  RunResult result;
  // The captures own the read ends from here: a second close of a number
  // another thread has opened since would close that thread's file.
  Capture cap_out{std::exchange(out.read, -1), &result.out, options.stdout_cap};
  Capture cap_err{std::exchange(err.read, -1), &result.err, options.stderr_cap};
  std::string_view pending_in;
  if (options.stdin_data) {
    // The write end is made non-blocking so that a large input goes out in pieces between reads.
    // pending_in is a view into options, which must outlive the loop.
    pending_in = *options.stdin_data;
    ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
    // Empty but present input closes the pipe at once, so the child sees end of input.
    if (pending_in.empty()) CloseFd(in.write);
  }

  bool exited = false;
  bool killed = false;
  std::optional<SteadyClock::time_point> drain_until;
  while (!exited || cap_out.fd >= 0 || cap_err.fd >= 0) {
    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds.push_back({fd, events, 0});
    };
    watch(in.write, POLLOUT);
    watch(cap_out.fd, POLLIN);
    watch(cap_err.fd, POLLIN);
    // An ended child keeps its pidfd readable, and a raised eventfd stays readable too. Each
    // leaves the set once handled, or poll would return at once forever.
    watch(exited ? -1 : pidfd, POLLIN);
    watch(killed ? -1 : waker->fd, POLLIN);
    int timeout = -1;
    if (drain_until && exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - SteadyClock::now());
      // Clamped at 0 because a negative timeout makes poll wait without limit.
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && drain_until && exited) {
      // Something the child started still holds the pipes: stop reading.
      CloseFd(cap_out.fd);
      CloseFd(cap_err.fd);
      continue;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in.write) {
        ssize_t w = ::write(in.write, pending_in.data(), pending_in.size());
        if (w > 0) pending_in.remove_prefix(static_cast<size_t>(w));
        // A child may close stdin before taking all its input. The resulting EPIPE just ends the
        // feeding and does not fail the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) CloseFd(in.write);
      } else if (p.fd == cap_out.fd) {
        if (!cap_out.ReadOnce()) CloseFd(cap_out.fd);
      } else if (p.fd == cap_err.fd) {
        if (!cap_err.ReadOnce()) CloseFd(cap_err.fd);
      } else if (p.fd == pidfd) {
        result.status = ReapBlocking(*pid);
        exited = true;
        CloseFd(in.write);
        // Keeps a deadline already set by a cancel. With the default wait_delay of 2 s, a kill
        // allows min(2 s, 500 ms) = 500 ms, and the exit that follows does not stretch it.
        if (!drain_until) drain_until = SteadyClock::now() + options.wait_delay;
      } else if (p.fd == waker->fd) {
        killed = true;
        // Once reaped, the group only matters if something still holds the pipes.
        if (!exited || cap_out.fd >= 0 || cap_err.fd >= 0) ::kill(-*pid, SIGKILL);
        drain_until = SteadyClock::now() + std::min<Duration>(options.wait_delay, std::chrono::milliseconds(500));
      }
    }
  }
  ctx->RemoveOnDone(hook);
  ::close(pidfd);
  CloseFd(cap_out.fd);
  CloseFd(cap_err.fd);
  cleanup();
  result.out_truncated = cap_out.truncated;
  result.err_truncated = cap_err.truncated;
  // A context that ends before the loop does decides the outcome, even if the child had already
  // exited and only its pipes were being drained. The captured output is then dropped.
  if (killed) return Fail(ContextEndedError(*ctx));
  return result;
}

Result<std::unique_ptr<Child>> Child::Start(const Command& cmd, const ChildOptions& options) {
  std::unique_ptr<Child> child(new Child());
  Pipe in, out, err;
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<Child>> {
    CloseFd(in.read), CloseFd(in.write), CloseFd(out.read), CloseFd(out.write), CloseFd(err.read),
        CloseFd(err.write);
    return Fail(e);
  };
  if (options.pipe_stdin) {
    auto p = MakePipe();
    if (!p) return fail(p.error());
    in = *p;
  }
  if (!options.output_to_our_stderr) {
    auto p = MakePipe();
    if (!p) return fail(p.error());
    out = *p;
  }
  if (options.stderr_mode == StderrMode::kTail && !options.output_to_our_stderr) {
    auto e = MakePipe();
    if (!e) return fail(e.error());
    err = *e;
  }
  // kMerge hands the child the stdout pipe twice, and the -1 of kDiscard becomes /dev/null. With
  // output_to_our_stderr this choice is overwritten below.
  int err_target = options.stderr_mode == StderrMode::kMerge ? out.write
                   : options.stderr_mode == StderrMode::kTail ? err.write
                                                               : -1;
  auto stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return fail(Error(ErrorKind::kOther, "eventfd: " + ErrnoText(errno)));
  // Handed over at once so the destructor closes it on a later failure. pid_ is still -1 then, so
  // the destructor neither signals nor reaps.
  child->stop_fd_ = stop;
  ChildStdio io{in.read, out.write, err_target};
  if (options.output_to_our_stderr) io.out = io.err = STDERR_FILENO;
  auto pid = Spawn(cmd, io);
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(err.write);
  if (!pid) return fail(pid.error());
  child->pid_ = *pid;
  // Without a stdout pipe, reads must report end of output at once; polling fd -1 would wait until
  // a kill.
  child->read_eof_ = out.read < 0;
  child->stdin_fd_ = in.write;
  if (in.write >= 0) {
    ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
    child->stdin_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  child->stdout_fd_ = out.read;
  child->stderr_fd_ = err.read;
  child->pidfd_ = PidfdOpen(*pid, 0);
  if (child->pidfd_ < 0) {
    Error e(ErrorKind::kOther, "watch child: " + ErrnoText(errno));
    return Fail(e);  // the destructor kills and reaps
  }
  // The thread starts last because it uses stderr_fd_ and stop_fd_, which must not change while it
  // runs.
  if (child->stderr_fd_ >= 0) {
    Child* self = child.get();
    child->stderr_thread_ = std::thread(
        [self, cap = options.stderr_tail_cap, fn = options.on_stderr_line] { self->StderrLoop(cap, fn); });
  }
  return child;
}

Child::~Child() {
  // Kill also raises stop_fd_, which gets the stderr thread out of its poll. The fds are closed
  // only after the join, so that thread cannot touch a reused number.
  Kill();
  CloseStdin();
  if (pid_ > 0) {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      status_ = ReapBlocking(pid_);
      reaped_ = true;
    }
  }
  if (stderr_thread_.joinable()) stderr_thread_.join();
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(pidfd_);
  CloseFd(stop_fd_);
  CloseFd(stdin_wake_fd_);
}

Status Child::Write(std::string_view data) {
  // Held for the whole call, so writes from several threads do not interleave and CloseStdin
  // cannot close the fd in use. A failure may come after part of the data has gone out.
  std::lock_guard lock(write_mu_);
  while (!data.empty()) {
    if (stdin_fd_ < 0) return Fail(ErrorKind::kOther, "write stdin: closed");
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(ErrorKind::kOther, "write stdin: " + ErrnoText(errno));
    // The child is not reading: wait for room, but give way to CloseStdin
    // and Kill so neither ever waits behind a stuck writer.
    pollfd fds[3] = {{stdin_fd_, POLLOUT, 0}, {stdin_wake_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Fail(ErrorKind::kOther, "write stdin: " + ErrnoText(errno));
    if (fds[1].revents != 0 || fds[2].revents != 0) return Fail(ErrorKind::kOther, "write stdin: closed");
  }
  return Ok();
}

void Child::CloseStdin() {
  // The wake must come before the lock: a writer waiting for room holds write_mu_, and locking
  // first would wait behind it.
  if (stdin_wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stdin_wake_fd_, &one, sizeof one);
  }
  std::lock_guard lock(write_mu_);
  CloseFd(stdin_fd_);
}

Result<size_t> Child::ReadSome(char* buf, size_t n) {
  if (read_eof_) return 0;
  while (true) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kOther, "read stdout: " + ErrnoText(errno));
    }
    // Output is checked before the stop event, so bytes already in the pipe are still delivered
    // after a Kill.
    if (fds[0].revents != 0) {
      ssize_t got = ::read(stdout_fd_, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(ErrorKind::kOther, "read stdout: " + ErrnoText(errno));
      }
      if (got == 0) read_eof_ = true;
      return static_cast<size_t>(got);
    }
    if (fds[1].revents != 0) {
      read_eof_ = true;
      return 0;
    }
  }
}

Result<size_t> Child::Read(char* buf, size_t n) {
  // Bytes that ReadLine buffered but did not return come first, which keeps the order right when
  // both calls are used. This may return fewer than n bytes rather than wait for more.
  if (read_pos_ < read_buf_.size()) {
    size_t take = std::min(n, read_buf_.size() - read_pos_);
    std::memcpy(buf, read_buf_.data() + read_pos_, take);
    read_pos_ += take;
    return take;
  }
  return ReadSome(buf, n);
}

Result<std::optional<std::string>> Child::ReadLine(size_t max_len) {
  while (true) {
    size_t nl = read_buf_.find('\n', read_pos_);
    if (nl != std::string::npos) {
      std::string line = read_buf_.substr(read_pos_, nl - read_pos_);
      read_pos_ = nl + 1;
      // Used bytes are dropped only once they pass 64 KiB, so reading many short lines does not
      // shift the buffer each time.
      if (read_pos_ > 65536) {
        read_buf_.erase(0, read_pos_);
        read_pos_ = 0;
      }
      return line;
    }
    if (read_buf_.size() - read_pos_ > max_len) {
      return Fail(ErrorKind::kOther, fmt::format("read stdout: line longer than {} bytes", max_len));
    }
    char buf[65536];
    auto got = ReadSome(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) {
      // For output "a\nb" the calls return "a", then "b" from here, then nullopt, as the buffer is
      // empty by then.
      if (read_pos_ == read_buf_.size()) return std::optional<std::string>();
      std::string rest = read_buf_.substr(read_pos_);
      read_buf_.clear();
      read_pos_ = 0;
      return rest;
    }
    read_buf_.append(buf, *got);
  }
}

void Child::StderrLoop(size_t cap, std::function<void(std::string_view)> on_line) {
  std::string line;
  char buf[16384];
  while (true) {
    pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[0].revents == 0) break;  // stopped
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    {
      std::lock_guard lock(tail_mu_);
      tail_.append(chunk);
      // Drops from the front to keep the newest bytes: with cap 4, "abc" followed by "def" leaves
      // "cdef".
      if (tail_.size() > cap) tail_.erase(0, tail_.size() - cap);
    }
    if (!on_line) continue;
    // A line can span several reads, so it is gathered across chunks. Past cap bytes the rest of a
    // line is dropped. The callback runs without tail_mu_ and may therefore call StderrTail.
    for (char c : chunk) {
      if (c == '\n') {
        on_line(line);
        line.clear();
      } else if (line.size() < cap) {
        line.push_back(c);
      }
    }
  }
  if (on_line && !line.empty()) on_line(line);
  std::lock_guard lock(tail_mu_);
  // Set under tail_mu_ so that Wait cannot miss the notify between testing the flag and going to
  // sleep.
  tail_done_ = true;
  tail_cv_.notify_all();
}

std::string Child::StderrTail() const {
  std::lock_guard lock(tail_mu_);
  return tail_;
}

bool Child::ReapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Without blocking, waitpid returns 0 while the child still runs, and nothing is recorded.
  if (r != pid_) return false;
  status_ = FromWaitStatus(st);
  reaped_ = true;
  return true;
}

std::optional<ExitStatus> Child::TryWait() {
  std::lock_guard lock(mu_);
  if (!ReapLocked(false)) return std::nullopt;
  return status_;
}

Result<ExitStatus> Child::Wait(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    // A status already collected is returned even if ctx has ended.
    if (reaped_) return status_;
  }
  auto wake = MakeEventFd();
  if (!wake) return Fail(wake.error());
  std::shared_ptr<SharedFd> waker = *wake;
  uint64_t hook = ctx->OnDone([waker] { waker->Raise(); });
  bool cancelled = false;
  while (true) {
    // The poll runs without mu_, so TryWait and Kill still work from other threads. After a cancel
    // the waker is replaced by -1, which poll ignores, and the loop goes on until the child has
    // really ended.
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {cancelled ? -1 : waker->fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      cancelled = true;
      Kill();
    }
  }
  ctx->RemoveOnDone(hook);
  ExitStatus status;
  {
    std::lock_guard lock(mu_);
    // Does nothing if a TryWait on another thread reaped the child first; status_ is then already
    // set.
    ReapLocked(true);
    status = status_;
  }
  if (cancelled) return Fail(ContextEndedError(*ctx));
  // Let the stderr thread pick up the child's last words before callers ask;
  // bounded, since something the child started may still hold stderr.
  if (stderr_thread_.joinable()) {
    std::unique_lock lock(tail_mu_);
    tail_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return tail_done_; });
  }
  return status;
}

void Child::SignalGroup(int sig) {
  // The lock covers both the test and the kill, so no reap can slip in between and free the pid.
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

void Child::Kill() {
  SignalGroup(SIGKILL);
  // Raised even when the child is already reaped, so readers return although something it started
  // may still hold the pipes.
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
}

}  // namespace tarvio::base
