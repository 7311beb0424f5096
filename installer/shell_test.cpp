/*
 * Checks the desktop entry text and the link steps against real files in a test home. The fixture
 * installs a fake app that records its starts beside itself, so tests can compare arguments,
 * working directory and process ID with what shortcuts should have run. The last test uses the
 * real app instead and looks at the registration it writes. StartLink, DesktopLink and Target must
 * agree with the names set in manifest_.
 */
#include "installer/shell.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/homefixture/test_home.h"
#include "server/internal/base/files.h"
#include "testing/fake-app/fake_app.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

namespace fs = std::filesystem;

class ShellTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    manifest_.ID = "com.tarvio.desktop";
    manifest_.Name = "Tarvio";
    // Exe holds a subfolder, so the tests can tell the program's folder from the installation
    // folder.
    manifest_.Exe = "bin/Tarvio";
    install_ = dir_ / "Programs" / "Tarvio";
    fs::create_directories(install_ / "bin");
    fs::copy_file(fakes::FakeAppPath(), install_ / "bin" / "Tarvio");
  }
  fs::path StartLink() const { return data() / "applications" / "Tarvio.desktop"; }
  fs::path DesktopLink() const { return home() / "Desktop" / "Tarvio.desktop"; }
  std::string Target() const { return (install_ / "bin" / "Tarvio").string(); }
  std::vector<base::Json> Starts() const { return fakes::AppStarts((install_ / "bin" / "fake-app-record").string()); }

  Manifest manifest_;
  fs::path install_;
};

TEST_F(ShellTest, ExecValuesRoundTrip) {
  for (std::string target : {"/opt/Tarvio/Tarvio", "/home/u/My Apps/Tar vio", "/o/\"q\"/a'b", "/o/$HOME/`x`",
                             "/o/100%/%f", "/o/back\\slash", "/o/new\nline"}) {
    auto exec = execValue(target);
    // A raw line break would end the Exec line early and cut the path.
    EXPECT_EQ(exec.find('\n'), std::string::npos) << exec;
    EXPECT_EQ(execProgram(exec), target) << exec;
    EXPECT_EQ(linkTarget(linkText("Tarvio", target)), target);
  }
  EXPECT_EQ(execValue("/a b/%x"), "\"/a b/%%x\"");
  // Unquoted, the program ends at the first space, which drops the field code %U.
  EXPECT_EQ(execProgram("/usr/bin/app %U"), "/usr/bin/app");
  EXPECT_EQ(linkTarget("[Other]\nExec=/x\n"), "");
}

TEST_F(ShellTest, LinksAreMadeAndOnlyOursRemoved) {
  ASSERT_TRUE(shortcuts(install_.string(), true, false, manifest_));
  ASSERT_TRUE(fs::exists(StartLink()));
  ASSERT_TRUE(fs::exists(DesktopLink()));
  auto text = *base::ReadFile(StartLink());
  EXPECT_EQ(linkTarget(text), Target());
  EXPECT_NE(text.find("Path=" + (install_ / "bin").string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Icon=" + Target() + "\n"), std::string::npos) << text;

  // A link of our name to another program stays; one naming our program with
  // a trailing separator goes.
  ASSERT_TRUE(base::WriteFileAtomic(DesktopLink(), linkText("Tarvio", "/usr/bin/other")));
  ASSERT_TRUE(base::WriteFileAtomic(StartLink(), linkText("Tarvio", Target() + "/")));
  // desktop is false here, yet both links are examined; the desktop one stays because of its
  // target, not because of the flag.
  ASSERT_TRUE(shortcuts(install_.string(), false, true, manifest_));
  EXPECT_FALSE(fs::exists(StartLink()));
  EXPECT_TRUE(fs::exists(DesktopLink()));
  // Nothing left to remove is no error.
  EXPECT_TRUE(shortcuts(install_.string(), false, true, manifest_));
}

// A shortcuts call starts the app exactly once, so one install and one removal leave two records,
// in that order.
TEST_F(ShellTest, ASilentStyleInstallMakesNoDesktopLinkAndHandsOffOnce) {
  ASSERT_TRUE(shortcuts(install_.string(), false, false, manifest_));
  EXPECT_FALSE(fs::exists(DesktopLink()));
  ASSERT_TRUE(shortcuts(install_.string(), false, true, manifest_));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["argv"], base::Json({Target(), "--velk-register-toast=" + StartLink().string()}));
  EXPECT_EQ(starts[0]["cwd"], (install_ / "bin").string());
  EXPECT_EQ(starts[1]["argv"], base::Json({Target(), "--velk-unregister-toast"}));
}

TEST_F(ShellTest, AHangingAppIsKilledAndTheStepSucceeds) {
  base::WriteFileAtomic(install_ / "bin" / "fake-app-hang", "");
  ShellSetting setting;
  // Far below the ten-second default, so the hanging app holds the test up only briefly.
  setting.notification_deadline = std::chrono::milliseconds(300);
  ASSERT_TRUE(shortcuts(install_.string(), false, false, manifest_, setting));
  EXPECT_TRUE(fs::exists(StartLink()));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  pid_t pid = starts[0]["pid"].get<pid_t>();
  // The exe link of a killed process no longer resolves.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/exe"));
}

TEST_F(ShellTest, TheRealAppRecordsItsRegistration) {
  // The real binary is put directly in the installation folder, so Exe loses its bin part before
  // any link is made.
  manifest_.Exe = "Tarvio";
  fs::copy_file(TARVIO_DESKTOP_BINARY, install_ / "Tarvio");
  auto record = data() / "com.tarvio.desktop" / "notification-shortcut";
  ASSERT_TRUE(shortcuts(install_.string(), false, false, manifest_));
  auto registered = base::ReadFile(record);
  ASSERT_TRUE(registered) << "the program wrote no registration";
  EXPECT_EQ(*registered, StartLink().string() + "\n");
  ASSERT_TRUE(shortcuts(install_.string(), false, true, manifest_));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(StartLink()));
}

}  // namespace
}  // namespace tarvio::installer
