#pragma once
// A program a test starts and watches through its log: the built
// tarvio-server, or the desktop program that starts one. Its stderr lines are
// kept as they come, so a test can wait, with a limit, for the line that says
// it is ready, and it is stopped at the end even when the test failed.
//
// Lock order: the line list's mutex is taken on the child's stderr thread and
// by waiters; nothing else is held under it, and a waiter's check runs under it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/process.h"

namespace tarvio::serverproc {

// What the server logs once it listens; the group is its address.
inline constexpr std::string_view kReadyPattern = "后端已就绪 .*addr=(\\S+)";
inline constexpr std::chrono::milliseconds kReadyLimit = std::chrono::seconds(20);
// How long a stop waits after SIGTERM before it kills the group.
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(20);

// This process's environment without `keys`, so that a developer's own
// settings do not reach the program under test.
std::vector<std::string> EnvironmentWithout(std::initializer_list<std::string_view> keys);

// What the program reads: nothing (/dev/null), or a pipe the test writes
// with child().Write and ends with child().CloseStdin(), as the desktop
// program feeds the embedded server.
enum class Input { kNone, kPipe };

class Process {
 public:
  // Starts cmd in a process group of its own.
  static base::Result<std::unique_ptr<Process>> Start(const base::Command& cmd, Input input = Input::kNone);
  // Starts the server and waits, up to limit, for its ready line; the error
  // carries the log's tail.
  static base::Result<std::unique_ptr<Process>> StartServer(const base::Command& cmd,
                                                            std::chrono::milliseconds limit = kReadyLimit,
                                                            Input input = Input::kNone);
  // Stops it (kStopLimit) if Stop was not called.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True as soon as seen(lines so far) holds; false once deadline passed
  // without it. seen runs under the list's lock on every new line.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& seen,
                 std::chrono::steady_clock::time_point deadline);
  // The first line in which RE2 `pattern` finds a match, logged before the
  // call or within limit.
  std::optional<std::string> WaitForLine(std::string_view pattern, std::chrono::milliseconds limit);
  // The address of the server's ready line ("127.0.0.1:PORT"), once
  // StartServer found it.
  const std::string& address() const { return address_; }

  // Every line so far, each ended by "\n".
  std::string Log() const;
  std::vector<std::string> Lines() const;

  base::Child& child() { return *child_; }

  // Who hears the stop signal. The desktop program wants it alone, as a
  // logout sends it: a signal to the group would also end the window's helper
  // processes, and a helper that dies while the window is still starting it
  // makes the toolkit abort the program.
  enum class Signalled { kGroup, kProgramAlone };
  // SIGTERM, then the exit status; a group still running after limit is
  // killed and the stop is an error. Once stopped, the same status.
  base::Result<base::ExitStatus> Stop(std::chrono::milliseconds limit = kStopLimit,
                                      Signalled who = Signalled::kGroup);
  // Waits, without a signal, for it to end by itself; a group still running
  // after limit is killed and the wait is an error. Once ended, the same
  // status (Stop then sends nothing).
  base::Result<base::ExitStatus> Wait(std::chrono::milliseconds limit = kStopLimit);

 private:
  Process() = default;
  void Add(std::string_view line);
  base::Result<base::ExitStatus> Await(std::chrono::milliseconds limit, std::string_view how);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<base::Result<base::ExitStatus>> stopped_;
  std::string address_;
  // Last, so that its stderr thread is joined before the list goes.
  std::unique_ptr<base::Child> child_;
};

}  // namespace tarvio::serverproc
