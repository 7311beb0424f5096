// The built installer and uninstaller of the fixture product, run as a user
// would run them.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "installer/instance.h"
#include "installer/manifest.h"
#include "installer/self_removal.h"
#include "testing/homefixture/test_home.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "testing/fake-app/fake_app.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real programs as separate processes and judges them by exit status, output and the
// files they leave under TestHome's folders.
class ProgramTest : public TestHome {
 protected:
  // The program's path goes in front as argv[0]. Without input no stdin data is set, which differs
  // from passing an empty string. The environment is this process's own at the time of the call.
  base::Result<base::RunResult> Run(const std::string& program, std::vector<std::string> args,
                                    std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), program);
    base::RunOptions options;
    options.stdin_data = input;
    return base::RunProcess(base::Context::WithTimeout(base::Context::Background(), 60s),
                            base::Command{.argv = args, .env = base::CurrentEnvironment()}, options);
  }
  fs::path Folder() const { return data() / "Programs" / "Tarvio Fixture"; }
  std::string Installer() const { return TARVIO_FIXTURE_INSTALLER; }
  std::string Uninstaller() const { return (Folder() / kUninstallerName).string(); }
  // Waits, within a limit, until done() holds.
  bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Looks for the prefix that the uninstaller gives its temporary folder; other entries in tmp do
  // not count.
  bool NoTemporaryCopy() {
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      if (entry.path().filename().string().starts_with(kTemporaryPrefix)) return false;
    }
    return true;
  }
};

TEST_F(ProgramTest, ASilentInstallThenASilentUninstallLeavesOnlyTheUsersFiles) {
  auto installed = Run(Installer(), {"/S", "/RELAUNCH"});
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status.code, 0) << installed->err;
  EXPECT_TRUE(fs::exists(Folder() / "FixtureRuntime" / "bin" / "helper"));
  EXPECT_TRUE(fs::exists(data() / "applications" / "Tarvio Fixture.desktop"));
  // Nothing asks for a desktop link in a silent run, so not even the Desktop folder may appear.
  EXPECT_FALSE(fs::exists(home() / "Desktop"));
  // The fixture app notes each of its starts in this file inside the installation folder. No
  // manifest lists it, so it also serves below as a file of the user's.
  auto record = (Folder() / "fake-app-record").string();
  // The hand-off, then the app started in its folder.
  ASSERT_TRUE(Eventually([&] { return fakes::AppStarts(record).size() == 2; }));
  auto starts = fakes::AppStarts(record);
  // The argv holds the path alone: neither /S nor /RELAUNCH may reach the app.
  EXPECT_EQ(starts[1]["argv"], base::Json({(Folder() / "FixtureApp").string()}));
  EXPECT_EQ(starts[1]["cwd"], Folder().string());

  // The refusal must come before anything is removed, because the silent uninstall after it still
  // needs a whole installation.
  auto refused = Run(Uninstaller(), {"/D=/elsewhere"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, 1);
  EXPECT_EQ(refused->err, "the uninstaller does not take installation options\n");

  auto removed = Run(Uninstaller(), {"/S"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status.code, 0) << removed->err;
  EXPECT_FALSE(fs::exists(data() / "applications" / "Tarvio Fixture.desktop"));
  EXPECT_FALSE(fs::exists(Folder() / "FixtureRuntime"));
  EXPECT_FALSE(fs::exists(Folder() / "FixtureApp"));
  // The other files must be gone when the uninstaller returns, but its own program and the
  // temporary copy may go a moment later, so only these two are waited for.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Uninstaller()) && NoTemporaryCopy(); }));
  // The app's own record is the user's file: it and its folder stay.
  EXPECT_TRUE(fs::exists(record));
  // The registry file stays; only the entry with the product's id has to be gone.
  auto hive = *base::ReadFile(home() / ".config" / "tarvio-installer" / "registry.json");
  EXPECT_EQ(hive.find(TARVIO_FIXTURE_ID), std::string::npos) << hive;
}

TEST_F(ProgramTest, ADeclinedUninstallKeepsTheInstalledUninstaller) {
  ASSERT_EQ(Run(Installer(), {"/S"})->status.code, 0);
  // Declining is a normal end, so the status is 0 and not an error.
  auto declined = Run(Uninstaller(), {}, "cancel\n");
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status.code, 0) << declined->err;
  EXPECT_NE(declined->out.find("Uninstall Tarvio Fixture"), std::string::npos) << declined->out;
  // The clean-up has to finish before the next two checks: looked at earlier, the original could
  // still be there and be removed afterwards.
  ASSERT_TRUE(Eventually([&] { return NoTemporaryCopy(); }));
  EXPECT_TRUE(fs::exists(Uninstaller()));
  EXPECT_TRUE(fs::exists(Folder() / "FixtureApp"));
}

TEST_F(ProgramTest, TheTextDialogsInstallWithADesktopLink) {
  auto chosen = (dir_ / "chosen folder").string();
  // One line for each question, in the order in which they are asked, so a question added to the
  // dialogs shifts all later answers. The folder's name has a space, which shows that the whole
  // line is taken as the path.
  auto installed = Run(Installer(), {}, "3\n" + chosen + "\nInstall\nyes\nclose\n");
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status.code, 0) << installed->err << installed->out;
  EXPECT_TRUE(fs::exists(fs::path(chosen) / "FixtureApp"));
  EXPECT_TRUE(fs::exists(home() / "Desktop" / "Tarvio Fixture.desktop"));
  EXPECT_NE(installed->out.find("100%"), std::string::npos) << installed->out;
  EXPECT_NE(installed->out.find("Completed."), std::string::npos) << installed->out;
}

TEST_F(ProgramTest, ASecondRunIsRefusedAtOnce) {
  // The test itself holds the lock for the same product id, so the refusal does not depend on the
  // timing of two installers.
  auto held = lockInstallation(TARVIO_FIXTURE_ID);
  ASSERT_TRUE(held);
  auto second = Run(Installer(), {"/S"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->err, "another installer for this app is running\n");
  (*held)();
  // The same command works once the lock is released, so nothing but the lock had refused it.
  EXPECT_EQ(Run(Installer(), {"/S"})->status.code, 0);
}

TEST_F(ProgramTest, RunsWithDifferentTemporaryAndRuntimeFoldersMeetAtOneLock) {
  // The first run waits at its first question, holding the lock.
  auto first = base::Child::Start(base::Command{.argv = {Installer()}, .env = base::CurrentEnvironment()},
                                  base::ChildOptions{.stderr_mode = base::StderrMode::kDiscard});
  ASSERT_TRUE(first) << first.error().message();
  // Blocks until the first run has printed something; starting the others before that could let
  // one of them take the lock first.
  auto line = (*first)->ReadLine();
  ASSERT_TRUE(line && *line) << "the installer asked nothing";
  // One environment points both variables elsewhere and the other lacks them. Both runs must still
  // be refused, so the lock's place cannot depend on either variable.
  auto other = base::CurrentEnvironment();
  base::SetEnv(other, "XDG_RUNTIME_DIR", (dir_ / "other-run").string());
  base::SetEnv(other, "TMPDIR", (dir_ / "other-tmp").string());
  fs::create_directories(dir_ / "other-tmp");
  auto bare = base::CurrentEnvironment();
  std::erase_if(bare, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("TMPDIR="); });
  for (const auto& env : {other, bare}) {
    auto second = base::RunProcess(base::Context::WithTimeout(base::Context::Background(), 60s),
                                   base::Command{.argv = {Installer(), "/S"}, .env = env});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 1);
    EXPECT_EQ(second->err, "another installer for this app is running\n");
  }
  (*first)->Kill();
  ASSERT_TRUE((*first)->Wait(base::Context::WithTimeout(base::Context::Background(), 10s)));
  // No run may have installed anything: the first was killed at its question and the others were
  // refused.
  EXPECT_FALSE(fs::exists(Folder() / "FixtureApp"));
  struct stat st;
  std::string folder = InstanceLock().temporaryFolder();
  // lstat does not follow a symbolic link, so a link in place of the folder would show its own
  // mode and fail. The mask strips the file type, leaving the permission bits, which must give
  // access to the owner alone.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProgramTest, CtrlCOrAClosedTerminalAtTheUninstallQuestionLeavesNoTemporaryCopy) {
  ASSERT_EQ(Run(Installer(), {"/S"})->status.code, 0);
  // All rounds use the one installation from above, so each signal must leave the uninstaller able
  // to start again.
  for (int sig : {SIGINT, SIGINT, SIGHUP}) {
    // Its own process group stands for the terminal's foreground group.
    auto waiting = base::Child::Start(base::Command{.argv = {Uninstaller()}, .env = base::CurrentEnvironment()},
                                      base::ChildOptions{.stderr_mode = base::StderrMode::kDiscard});
    ASSERT_TRUE(waiting) << waiting.error().message();
    auto line = (*waiting)->ReadLine();
    ASSERT_TRUE(line && *line) << "the uninstaller asked nothing";
    // The copy must exist at this point, or its absence at the end would prove nothing.
    ASSERT_FALSE(NoTemporaryCopy());
    (*waiting)->SignalGroup(sig);
    auto ended = (*waiting)->Wait(base::Context::WithTimeout(base::Context::Background(), 10s));
    ASSERT_TRUE(ended) << ended.error().message();
    if (sig == SIGINT) {
      // The waiting side outlived its copy and passes its end on.
      EXPECT_EQ(ended->signal, 0);
      // The program exits normally with the status a shell would report for the signal, 128 + 2 =
      // 130, hence the signal number 0 above.
      EXPECT_EQ(ended->code, 128 + SIGINT);
    } else {
      // Only the copy cleans up after a hang-up: the waiting side is gone.
      EXPECT_EQ(ended->signal, SIGHUP);
    }
    ASSERT_TRUE(Eventually([&] { return NoTemporaryCopy(); })) << "after signal " << sig;
    EXPECT_TRUE(fs::exists(Uninstaller()));
    EXPECT_TRUE(fs::exists(Folder() / "FixtureApp"));
  }
}

TEST_F(ProgramTest, ACopyOutsideATemporaryFolderFails) {
  ASSERT_EQ(Run(Installer(), {"/S"})->status.code, 0);
  // Gives the installed program the option that belongs to its temporary copy. It stands in the
  // installation folder, so it must refuse before it removes anything.
  auto failed = Run(Uninstaller(), {"/S", "--velk-uninstall-from=" + Folder().string()});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code, 1);
  EXPECT_EQ(failed->err, "the uninstaller runs from its temporary copy\n");
  EXPECT_TRUE(fs::exists(Folder() / "FixtureApp"));
  // The same option given to an installer has a message of its own, so the kind of program is told
  // apart as well.
  auto wrong = Run(Installer(), {"/S", "--velk-uninstall-from=/x"});
  EXPECT_EQ(wrong->err, "this is an installer, not an uninstaller\n");
}

// Arguments take effect from left to right. With /bad first, the run fails before /S counts and
// the message also appears on standard output; with /S first, standard output stays empty and only
// the status tells.
TEST_F(ProgramTest, TheFailureBoxDependsOnWhereSilentStands) {
  auto boxed = Run(Installer(), {"/bad", "/S"});
  EXPECT_EQ(boxed->status.code, 1);
  EXPECT_EQ(boxed->err, "unknown installer argument \"/bad\"\n");
  EXPECT_NE(boxed->out.find("unknown installer argument"), std::string::npos);
  auto quiet = Run(Installer(), {"/S", "/bad"});
  EXPECT_EQ(quiet->status.code, 1);
  EXPECT_EQ(quiet->out, "");
}

TEST_F(ProgramTest, SelfRemovalTakesPathsOnlyAsData) {
  // Each name would break or run something if a shell read it as code: a space, a quote, two forms
  // of command substitution, a separator and a line break.
  for (std::string name : {"a b", "q\"uote", "$(touch CANARY)", "`touch CANARY`", "x;touch CANARY", "new\nline"}) {
    fs::path temp = dir_ / "tmp" / (std::string(kTemporaryPrefix) + name);
    fs::path root = dir_ / ("root " + name);
    fs::create_directories(temp);
    fs::create_directories(root);
    base::WriteFileAtomic(temp / kUninstallerName, "copy");
    base::WriteFileAtomic(root / kUninstallerName, "original");
    // A neighbour of both folders, which shows that the removal reaches no further than the two
    // paths it was given.
    base::WriteFileAtomic(dir_ / "keep", "other");
    auto command = removalCommand((temp / kUninstallerName).string(), (root / kUninstallerName).string(),
                                  TARVIO_FIXTURE_ID, base::CurrentEnvironment());
    // The command runs in dir_ because the names say touch CANARY with a relative path: if one
    // were executed, the file would appear exactly where the last check looks.
    auto ran = base::RunProcess(base::Context::WithTimeout(base::Context::Background(), 60s),
                                base::Command{.argv = command.argv, .env = command.env, .dir = dir_});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, 0) << name;
    EXPECT_FALSE(fs::exists(temp)) << name;
    // The root holds nothing but the uninstaller, so the folder itself goes too; in the first test
    // a user's file keeps it in place.
    EXPECT_FALSE(fs::exists(root)) << name;
    EXPECT_TRUE(fs::exists(dir_ / "keep"));
    EXPECT_FALSE(fs::exists(dir_ / "CANARY")) << name;
  }
  // The marker is the prefix and 16 more characters, while the id passed in has 18, so the id is
  // not simply appended.
  EXPECT_EQ(cleanupMarker("com.tarvio.desktop").size(), std::string("VELkCleanup-").size() + 16);
}

}  // namespace
}  // namespace tarvio::installer
