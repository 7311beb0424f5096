/*
 * Runs real programs through RunProcess, Child and StartDetached and checks what comes back:
 * output, exit status, errors, signals and descriptors. Most scripts go through Sh. Tests about
 * killing a whole process group have the shell write its background job's pid to a file, which
 * ReadPid polls for and ProcessGone then watches until the process is dead. Names of temporary
 * files include the test's own pid, so test processes running side by side do not share them. Time
 * limits are far below the 30 second sleeps, so a hang shows up as a failed comparison.
 */
#include "server/internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/base/files.h"

namespace tarvio::base {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so its quotes, redirections and semicolons are read
// by the shell alone.
Command Sh(std::string script) { return Command{{"/bin/sh", "-c", std::move(script)}}; }

// Gone or a zombie waiting for whoever adopted it.
bool ProcessGone(pid_t pid) {
  // Polls up to 200 times with 10 ms between tries, so about two seconds pass before the process
  // is declared still alive.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and just tests whether the pid exists. A zombie still answers it,
    // which is why the state in /proc is read as well.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain one, so the search runs from the
    // end. In "123 (sleep) Z 1" the state letter is two characters after the last parenthesis.
    auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The shell's redirection creates the file before echo fills it, so an empty file means trying
// again. Returns 0 after about two seconds; callers must check for that, since kill with pid 0
// addresses the caller's own process group.
pid_t ReadPid(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessTest, RunPassesStdinEnvDirAndKeepsStreamsApart) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Command cmd = Sh("cat; echo \"[$GREETING]\"; pwd; echo oops >&2; exit 3");
  cmd.env = std::vector<std::string>{"GREETING=hi there", "PATH=/usr/bin:/bin"};
  cmd.dir = dir;
  RunOptions opts;
  opts.stdin_data = "from stdin\n";
  auto r = RunProcess(Context::Background(), cmd, opts);
  // A non-zero exit is not an error of the run: the Result holds a value, and the 3 is found in
  // its status.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.Success());
  EXPECT_EQ(r->status.Describe(), "exit status 3");
  // The expected path is canonicalised so that a temporary directory reached through a symlink
  // still matches what pwd prints.
  EXPECT_EQ(r->out, "from stdin\n[hi there]\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(r->err, "oops\n");
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, RunMergesStderrAndGivesDevNullStdin) {
  RunOptions opts;
  opts.merge_stderr = true;
  // The bare cat must meet end of input at once. With an inherited terminal as stdin it would wait
  // there, and "c" would never be printed.
  auto r = RunProcess(Context::Background(), Sh("echo a; echo b >&2; cat; echo c"), opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a\nb\nc\n");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->status.Success());
}

TEST(ProcessTest, ArgumentsReachTheProgramLiterally) {
  // printf repeats its format for each remaining argument, so the bars show where every argument
  // ended. A shell in between would have split at the semicolon and expanded $HOME and the star.
  auto r = RunProcess(Context::Background(), Command{{"printf", "%s|", "a b; echo x", "$HOME", "*"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b; echo x|$HOME|*|");
}

TEST(ProcessTest, ADetachedStartRunsInASessionOfItsOwn) {
  auto file = std::filesystem::temp_directory_path() / fmt::format("detached-{}", getpid());
  // The path after the script becomes $0. exec replaces the shell with cat under the same pid, so
  // /proc/self/stat describes the very process whose pid was returned.
  auto pid = StartDetached(Command{.argv = {"/bin/sh", "-c", "exec cat /proc/self/stat > \"$0\"", file.string()}});
  ASSERT_TRUE(pid) << pid.error().message();
  std::string stat;
  for (int i = 0; i < 500; ++i) {
    auto text = ReadFile(file);
    // The file can exist while still empty; the newline ending the stat line shows that the text
    // is complete.
    if (text && text->find('\n') != std::string::npos) {
      stat = *text;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(file);
  // Fields after the command's closing parenthesis: state, ppid, pgrp, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // A session's id is the pid of the process that created it, so equality means that the started
  // process leads its own session.
  EXPECT_EQ(session, std::to_string(*pid)) << stat;
  EXPECT_FALSE(StartDetached(Command{.argv = {"/nonexistent/program"}}));
}

TEST(ProcessTest, StartFailuresAreErrors) {
  // A bare name is searched for and fails with a code of its own, while a name with a slash is
  // taken as a path that the error message must mention.
  auto missing = RunProcess(Context::Background(), Command{{"no-such-program-here"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("executable_not_found"));
  auto bad_path = RunProcess(Context::Background(), Command{{"/nonexistent/prog"}});
  ASSERT_FALSE(bad_path);
  EXPECT_NE(bad_path.error().message().find("/nonexistent/prog"), std::string::npos);
  // The fields are argv, env and dir in that order. The program is an ordinary one, so the failure
  // comes from the directory.
  Command bad_dir{{"/bin/true"}, std::nullopt, "/nonexistent-dir"};
  EXPECT_FALSE(RunProcess(Context::Background(), bad_dir));
  EXPECT_FALSE(RunProcess(Context::Background(), Command{}));
}

TEST(ProcessTest, CapKeepsDrainingSoTheChildFinishes) {
  RunOptions opts;
  opts.stdout_cap = 1000;
  // 3 << 20 is 3145728 bytes. If reading stopped at the cap of 1000, cat would block on its full
  // output pipe, stop reading its input, and leave both sides waiting for each other.
  opts.stdin_data = std::string(3 << 20, 'x');  // more than a pipe holds, both ways
  auto r = RunProcess(Context::Background(), Command{{"cat"}}, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.Success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_FALSE(r->err_truncated);
}

// Descriptor numbers are reused at once: a run that closed a pipe end twice
// would close whatever another thread had opened under that number meanwhile.
TEST(ProcessTest, ARunClosesOnlyItsOwnDescriptors) {
  std::atomic<bool> done = false;
  std::atomic<int> lost = 0;
  // This thread keeps opening and closing descriptors while the main thread runs processes, so
  // numbers freed by one side are soon taken by the other.
  std::thread other([&] {
    while (!done) {
      std::vector<int> fds;
      for (int i = 0; i < 16; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      for (int k = 0; k < 50; ++k) {
        for (int fd : fds) {
          // F_GETFD fails on a number that is no longer open. Nothing in this thread closes the
          // descriptors before the checks end, so a failure means that someone else did.
          if (::fcntl(fd, F_GETFD) < 0) ++lost;
        }
      }
      for (int fd : fds) ::close(fd);
    }
  });
  for (int i = 0; i < 200 && lost == 0; ++i) {
    auto r = RunProcess(Context::Background(), Sh("echo out; echo err >&2"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
  }
  // The flag has to be set before the join, because the thread loops until it sees it.
  done = true;
  other.join();
  EXPECT_EQ(lost, 0);
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  struct Case {
    const char* name;
    bool deadline;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"cancel", false, ErrorKind::kCancelled},
                        Case{"deadline", true, ErrorKind::kDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    auto pidfile = std::filesystem::temp_directory_path() /
                   fmt::format("proc_grandchild_{}_{}", ::getpid(), c.name);
    // A file left by an earlier process with the same pid would make ReadPid return a stale
    // number.
    std::filesystem::remove(pidfile);
    ContextPtr ctx = c.deadline ? Context::WithTimeout(Context::Background(), 300ms)
                                : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx->Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    // The background sleep is a grandchild, and its pid goes to the file through $!. Killing the
    // shell alone would leave it running, which ProcessGone would notice.
    auto r = RunProcess(ctx, Sh(fmt::format("sleep 30 & echo $! > {}; wait", pidfile.string())));
    // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pid_t grandchild = ReadPid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ProcessGone(grandchild));
    std::filesystem::remove(pidfile);
  }
}

TEST(ProcessTest, LeftoverGrandchildHoldingPipesDoesNotHang) {
  RunOptions opts;
  opts.wait_delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep has inherited its output pipes, so end of file would
  // come only after 30 seconds. wait_delay bounds how long the run waits for that.
  auto r = RunProcess(Context::Background(), Sh("echo started; sleep 30 & exit 0"), opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessTest, ChildStartsCleanEvenFromBlockedIgnoringThread) {
  // The server blocks its stop signals in every thread and ignores SIGPIPE;
  // children must not inherit either, nor any fd beyond the three.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // grep reads the status of its own process, so the masks shown are those a started program
  // really has.
  auto r = RunProcess(Context::Background(), Command{{"grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"}});
  auto fds = RunProcess(Context::Background(), Sh("ls /proc/$$/fd"));
  ::close(leaked);
  // The old mask is restored before any assertion can leave the test early.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:" and the tab take 8 characters, followed by 16 hexadecimal digits. Signal n is bit n
  // - 1, so SIGPIPE, 13 on Linux, is 0x1000.
  uint64_t ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
  struct sigaction ours;
  ::sigaction(SIGPIPE, nullptr, &ours);
  // The parent must still ignore SIGPIPE afterwards: the reset belongs to the child alone.
  EXPECT_EQ(ours.sa_handler, SIG_IGN);
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->out, "0\n1\n2\n");
}

TEST(ProcessTest, ChildTalksInLinesAndKeepsStderrTail) {
  ChildOptions opts;
  // The cap works in both directions here. The tail keeps the last 8 of the 11 bytes written,
  // "3456789" and the newline, while the line callback gets the first 8, "01234567".
  opts.stderr_tail_cap = 8;
  std::vector<std::string> err_lines;
  opts.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
  auto child = Child::Start(Sh("while read l; do echo \"got $l\"; done; echo 0123456789 >&2; printf tail"), opts);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->Write("one\ntwo\n"));
  auto l1 = (*child)->ReadLine();
  auto l2 = (*child)->ReadLine();
  // ReadLine has two layers: the outer one is false on an error, the inner one is empty at end of
  // output.
  ASSERT_TRUE(l1 && *l1 && l2 && *l2);
  EXPECT_EQ(**l1, "got one");
  EXPECT_EQ(**l2, "got two");
  (*child)->CloseStdin();
  // Closing stdin ends the script's read loop, and from then on a write is refused with an error.
  EXPECT_FALSE((*child)->Write("late\n"));
  auto last = (*child)->ReadLine();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "tail");  // unterminated last line
  auto end = (*child)->ReadLine();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  auto status = (*child)->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_EQ((*child)->StderrTail(), "3456789\n");
  EXPECT_EQ(err_lines, std::vector<std::string>{"01234567"});
}

TEST(ProcessTest, ChildCanWriteBothStreamsToOurStderr) {
  auto log = std::filesystem::temp_directory_path() / fmt::format("child-stderr-{}", ::getpid());
  int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Our own stderr points at the log just while the child starts, and is put back before the
  // assertions. The child waits in read until then, so its output shows that it keeps the
  // descriptor it was given at the start.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  auto child = Child::Start(Sh("read l; echo \"out $l\"; echo err >&2"), {.output_to_our_stderr = true});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->Write("x\n"));
  auto status = (*child)->Wait(Context::Background());
  ASSERT_TRUE(status && status->Success());
  auto line = (*child)->ReadLine();
  ASSERT_TRUE(line);
  // With stdout not piped to us, reading reports end of output rather than an error.
  EXPECT_FALSE(*line);
  auto text = ReadFile(log.string());
  std::filesystem::remove(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "out x\nerr\n");
}

TEST(ProcessTest, ChildKillEndsGroupAndUnblocksReader) {
  auto pidfile = std::filesystem::temp_directory_path() / fmt::format("proc_child_gc_{}", ::getpid());
  std::filesystem::remove(pidfile);
  // "ready" is printed after the pid has been written, so once that line arrives the file is
  // filled.
  auto child = Child::Start(Sh(fmt::format("sleep 30 & echo $! > {}; echo ready; wait", pidfile.string())));
  ASSERT_TRUE(child);
  auto ready = (*child)->ReadLine();
  ASSERT_TRUE(ready && *ready);
  pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // Starts with a value so that an empty optional later proves the reader saw end of output, not
  // that it never stored anything.
  std::optional<std::string> after_kill = "unset";
  std::thread reader([&] {
    auto l = (*child)->ReadLine();
    if (l) after_kill = *l;
  });
  EXPECT_FALSE((*child)->TryWait());
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  // No explicit kill is needed: when the context ends, Wait reports the deadline and the group is
  // killed.
  auto waited = (*child)->Wait(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorKind::kDeadlineExceeded));
  // The reader returns only when every holder of the pipe's write end is gone, the background
  // sleep included.
  reader.join();
  EXPECT_FALSE(after_kill);
  auto status = (*child)->TryWait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Describe(), "signal: killed");
  EXPECT_TRUE(ProcessGone(grandchild));
  std::filesystem::remove(pidfile);
}

TEST(ProcessTest, CloseStdinNeverWaitsBehindAStuckWriter) {
  auto child = Child::Start(Command{{"sleep", "30"}});  // never reads its input
  ASSERT_TRUE(child);
  Status written = Ok();
  // 4 MiB is more than a pipe holds and sleep reads none of it, so this write blocks. The 50 ms
  // pause gives it time to get there.
  std::thread writer([&] { written = (*child)->Write(std::string(4 << 20, 'x')); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  (*child)->CloseStdin();
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(written);
  // The interrupted write must report the close instead of passing for complete.
  EXPECT_EQ(written.error().message(), "write stdin: closed");
  (*child)->Kill();
  auto status = (*child)->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessTest, DestroyingARunningChildKillsIt) {
  // Declared outside the block because the pid is checked after the Child has been destroyed at
  // the inner brace.
  pid_t pid;
  {
    auto child = Child::Start(Command{{"sleep", "30"}}, ChildOptions{.pipe_stdin = false});
    ASSERT_TRUE(child);
    pid = (*child)->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

TEST(ProcessTest, EnvHelpers) {
  std::vector<std::string> env{"A=1", "AB=2"};
  // The name must match up to the "=", so setting A leaves AB alone. The value may hold "="
  // itself, and an empty value stays distinct from a missing name.
  SetEnv(env, "A", "x=y");
  SetEnv(env, "C", "");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x=y", "AB=2", "C="}));
  EXPECT_EQ(LookupEnv(env, "A"), "x=y");
  EXPECT_EQ(LookupEnv(env, "B"), std::nullopt);
  EXPECT_EQ(LookupEnv(env, "C"), "");
}

}  // namespace
}  // namespace tarvio::base
