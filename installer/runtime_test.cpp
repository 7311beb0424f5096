/*
 * Runs copies of a fake app from chosen folders to check which processes are found and killed as
 * the installed product. The fixture's Start copies the program, launches it and waits until it
 * has recorded its start; the tests then pass the result of installedProcesses on to
 * closeInstalledProcesses. The path rules are also tested alone, without processes.
 */
#include "installer/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/homefixture/test_home.h"
#include "server/internal/base/process.h"
#include "testing/fake-app/fake_app.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RuntimeTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    install_ = dir_ / "Programs" / "tarvio";
    manifest_.Files = {"bin/Tarvio", "TarvioRuntime/server"};
  }

  // A copy of the fake app at dir/rel, started and waiting to be killed.
  base::Child& Start(const fs::path& dir, const std::string& rel) {
    fs::create_directories((dir / rel).parent_path());
    fs::copy_file(fakes::FakeAppPath(), dir / rel);
    // One record file per child, so an earlier child's record is not taken for this one's start.
    auto record = (dir_ / ("record-" + std::to_string(children_.size()))).string();
    auto env = base::CurrentEnvironment();
    base::SetEnv(env, "FAKE_APP_HANG", "1");
    base::SetEnv(env, "FAKE_APP_RECORD", record);
    base::ChildOptions options;
    options.pipe_stdin = false;
    options.stderr_mode = base::StderrMode::kDiscard;
    auto child = base::Child::Start(base::Command{.argv = {(dir / rel).string()}, .env = env}, options);
    EXPECT_TRUE(child);
    // Started once it has recorded itself, so its image is the copy's.
    for (int i = 0; i < 500 && fakes::AppStarts(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    // Children sit behind unique_ptr, so the references returned earlier stay valid when the
    // vector grows.
    children_.push_back(std::move(*child));
    return *children_.back();
  }
  bool Running(base::Child& child) { return !child.TryWait(); }

  fs::path install_;
  Manifest manifest_;
  std::vector<std::unique_ptr<base::Child>> children_;
};

TEST(ImageInDirectoryTest, OnlyListedFilesInTheFolder) {
  Manifest manifest;
  // The uninstaller's name is listed in a subfolder to show that only the one at the top is left
  // out.
  manifest.Files = {"bin/Tarvio", "sub/" + kUninstallerName};
  struct Case {
    std::string image;
    bool in;
  } cases[] = {
      {"/opt/t/bin/Tarvio", true},
      {"/opt/t/bin/Tarvio (deleted)", true},
      {"/opt/t/bin/other", false},
      {"/opt/t/" + kUninstallerName, false},
      {"/opt/t/sub/" + kUninstallerName, true},
      {"/opt/t1/bin/Tarvio", false},
      {"/opt/T/bin/Tarvio", false},
      {"/opt/t/bin/tarvio", false},
      {"bin/Tarvio", false},
  };
  // "/opt/t1" shares the text "/opt/t" but is another folder, and a relative image is inside none.
  // The two case variants fail because folder and file names are compared exactly here.
  for (const auto& c : cases) EXPECT_EQ(imageInDirectory(c.image, "/opt/t", manifest), c.in) << c.image;
}

TEST_F(RuntimeTest, OnlyTheManifestProgramsInTheFolderAreClosed) {
  auto& listed = Start(install_, "bin/Tarvio");
  auto& unlisted = Start(install_, "bin/extra");
  // Each neighbour differs from the listed program in one respect: file name, a longer folder
  // name, the folder's letter case, or being the uninstaller.
  auto& sibling = Start(dir_ / "Programs" / "tarvio1", "bin/Tarvio");
  auto& other_case = Start(dir_ / "Programs" / "Tarvio", "bin/Tarvio");
  auto& uninstaller = Start(install_, kUninstallerName);

  auto found = installedProcesses(install_.string(), manifest_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<pid_t>{listed.pid()});
  ASSERT_TRUE(closeInstalledProcesses(*found, install_.string(), manifest_));
  auto status = listed.Wait(base::Context::WithTimeout(base::Context::Background(), 10s));
  ASSERT_TRUE(status);
  // The test is the parent, so it can still collect the exit status after the close, and the
  // signal shows that the child was killed and did not end by itself.
  EXPECT_EQ(status->signal, SIGKILL);
  for (auto* child : {&unlisted, &sibling, &other_case, &uninstaller}) EXPECT_TRUE(Running(*child));
}

TEST_F(RuntimeTest, AProcessGoneBeforeTheCloseIsSkipped) {
  auto& listed = Start(install_, "TarvioRuntime/server");
  auto found = installedProcesses(install_.string(), manifest_);
  ASSERT_TRUE(found);
  ASSERT_EQ(*found, std::vector<pid_t>{listed.pid()});
  listed.Kill();
  // Waiting collects the child, which frees its id. An ended child not yet collected would still
  // hold it, and the close would not meet the case of an id that is gone.
  ASSERT_TRUE(listed.Wait(base::Context::WithTimeout(base::Context::Background(), 10s)));
  EXPECT_TRUE(closeInstalledProcesses(*found, install_.string(), manifest_));
}

TEST_F(RuntimeTest, TheCallerIsNeverCounted) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  Manifest manifest;
  // Lists the test's own program, so its image does match and only the check on the caller's id
  // can keep it out.
  manifest.Files = {self.filename().string()};
  auto found = installedProcesses(self.parent_path().string(), manifest);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::count(found->begin(), found->end(), getpid()), 0);
}

}  // namespace
}  // namespace tarvio::installer
