/*
 * Runs a child program and turns its stderr into a list of lines that tests can wait on. The
 * child's stderr callback appends through Add, which wakes the waiters, and WaitUntil checks the
 * whole list under the same mutex. StartServer adds to Start a wait for the ready line and takes
 * the address from it. Stop and Wait both go through Await, which stores the outcome, so later
 * calls return it without touching the child again.
 */
#include "testing/serverproc/serverproc.h"

#include <csignal>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/context.h"

namespace tarvio::serverproc {

namespace {

// The g format drops trailing zeros: 300 ms gives "0.3 s" and 20000 ms gives "20 s".
std::string Seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", std::chrono::duration<double>(limit).count());
}

}  // namespace

std::vector<std::string> EnvironmentWithout(std::initializer_list<std::string_view> keys) {
  std::vector<std::string> env = base::CurrentEnvironment();
  for (std::string_view key : keys) {
    // The "=" keeps a key from matching longer names: "HOME" removes "HOME=/x" but leaves
    // "HOMEPAGE=y".
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(std::string(key) + "="); });
  }
  return env;
}

base::Result<std::unique_ptr<Process>> Process::Start(const base::Command& cmd, Input input) {
  std::unique_ptr<Process> process(new Process());
  base::ChildOptions options;
  options.pipe_stdin = input == Input::kPipe;
  // The raw pointer stays valid when the unique_ptr is moved, because the Process itself stays
  // where it is on the heap. Lines may arrive before child_ is assigned, so Add must touch only
  // the list, its mutex and the condition variable.
  options.on_stderr_line = [p = process.get()](std::string_view line) { p->Add(line); };
  auto child = base::Child::Start(cmd, options);
  if (!child) return base::Fail(child.error());
  process->child_ = std::move(*child);
  return process;
}

Process::~Process() {
  // child_ is null when Start failed to get a child, and then there is nothing to signal.
  if (child_) (void)Stop();
  child_.reset();
}

void Process::Add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  changed_.notify_all();
}

bool Process::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& seen,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The check runs once before any sleep, so lines logged earlier count too.
  return changed_.wait_until(lock, deadline, [&] { return seen(lines_); });
}

std::optional<std::string> Process::WaitForLine(std::string_view pattern, std::chrono::milliseconds limit) {
  RE2 re(pattern);
  std::optional<std::string> found;
  WaitUntil(
      [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
          if (RE2::PartialMatch(line, re)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      std::chrono::steady_clock::now() + limit);
  return found;
}

base::Result<std::unique_ptr<Process>> Process::StartServer(const base::Command& cmd,
                                                            std::chrono::milliseconds limit, Input input) {
  auto process = Start(cmd, input);
  if (!process) return process;
  auto line = (*process)->WaitForLine(kReadyPattern, limit);
  if (!line || !RE2::PartialMatch(*line, RE2(kReadyPattern), &(*process)->address_)) {
    return base::Fail(base::ErrorKind::kOther, "the server did not start: no ready line within " + Seconds(limit) +
                                                   ":\n" + (*process)->child().StderrTail());
  }
  return process;
}

std::string Process::Log() const {
  std::lock_guard lock(mu_);
  std::string log;
  for (const auto& line : lines_) log.append(line).append("\n");
  return log;
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

base::Result<base::ExitStatus> Process::Stop(std::chrono::milliseconds limit, Signalled who) {
  if (stopped_) return *stopped_;
  if (who == Signalled::kGroup) {
    child_->SignalGroup(SIGTERM);
  } else {
    ::kill(child_->pid(), SIGTERM);
  }
  return Await(limit, "of SIGTERM");
}

base::Result<base::ExitStatus> Process::Wait(std::chrono::milliseconds limit) {
  if (stopped_) return *stopped_;
  return Await(limit, "by itself");
}

base::Result<base::ExitStatus> Process::Await(std::chrono::milliseconds limit, std::string_view how) {
  // A wait whose context ends kills the group.
  auto status = child_->Wait(base::Context::WithTimeout(base::Context::Background(), limit));
  if (!status) {
    stopped_ = base::Fail(base::ErrorKind::kOther,
                          "it did not end within " + Seconds(limit) + " " + std::string(how) + " and was killed");
  } else {
    stopped_ = *status;
  }
  return *stopped_;
}

}  // namespace tarvio::serverproc
