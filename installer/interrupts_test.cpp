/*
 * Checks both ways an Interrupts can end: by a signal, in a child process whose exit code is
 * inspected, and by its destructor, which has to restore the handlers and leave no descriptor
 * open.
 */
#include "installer/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;

size_t OpenFiles() {
  // The count includes the descriptor of the directory being read, so only differences between two
  // calls mean something.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void (*Disposition(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptsTest, ASignalRunsTheLastActAndEndsWithItsNumber) {
  fs::path mark = fs::temp_directory_path() / ("interrupts-" + base::HexEncode(*base::RandomBytes(6)));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The statement runs in a child process, so the last act leaves a file, which the parent can
    // see, rather than setting a variable.
    EXPECT_EXIT(
        {
          Interrupts interrupts{[&] { std::ofstream(mark) << sig; }};
          ::raise(sig);
          ::pause();
        },
        ::testing::ExitedWithCode(128 + sig), "");
    EXPECT_TRUE(fs::exists(mark)) << sig;
    fs::remove(mark);
  }
}

TEST(InterruptsTest, EndingPutsTheHandlersAndDescriptorsBack) {
  size_t before = OpenFiles();
  for (int i = 0; i < 5; ++i) {
    {
      Interrupts interrupts{[] { ADD_FAILURE() << "no signal came"; }};
      EXPECT_NE(Disposition(SIGINT), SIG_DFL);
      // Destroyed before interrupts, so it puts back that object's handler, which in turn puts
      // back the default.
      IgnoredInterrupt ignored;
      EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
    }
    EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
  }
  EXPECT_EQ(OpenFiles(), before);
}

}  // namespace
}  // namespace tarvio::installer
