/*
 * Runs whole installations and an uninstallation inside the test process, with scripted dialogs
 * giving the answers and the fixture manifests saying what to install. Each test prepares the
 * answers, calls the run, then checks its exit code against what is left behind: files in the
 * target folder, shortcuts, and the values in the user's registry hive. The dialogs and the error
 * stream belong to the fixture, so what they record adds up over several runs of one test.
 */
#include "installer/flow.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "installer/entries.h"
#include "installer/manifest.h"
#include "installer/self_removal.h"
#include "server/internal/base/files.h"
#include "testing/homefixture/test_home.h"
#include "testing/installer-dialogs/scripted_dialogs.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

namespace fs = std::filesystem;

class FlowTest : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    // The manifest is read from installer.json beside the fixture installer, and both the read and
    // the decode are dereferenced unchecked, so a missing or malformed fixture breaks the setup
    // rather than failing an expectation.
    manifest_ = *DecodeManifest(*base::ReadFile(fs::path(TARVIO_FIXTURE_INSTALLER).parent_path() / "installer.json"));
    manifest_.Command = true;
  }
  // Builds a new Setup for each call but hands it the shared dialogs and error stream. The raw
  // command line is empty, so options reach the run through args alone.
  int Install(std::vector<std::string> args) {
    installer::Setup setup{dialogs_, err_, TARVIO_FIXTURE_INSTALLER, {}};
    return installer::Run(manifest_, args, "", setup);
  }
  std::string Entry(std::string_view value) {
    // The hive is opened anew for each read, so the value comes from what the finished run left
    // there and not from a handle held across runs.
    auto hive = openFileHive(*userHivePath(base::ProcessEnv()));
    return Registry(*hive).readString(manifest_.UninstallKey(), value);
  }
  std::string UserPath() {
    auto hive = openFileHive(*userHivePath(base::ProcessEnv()));
    return Registry(*hive).readString("Environment", "Path");
  }

  fakes::ScriptedDialogs dialogs_;
  std::ostringstream err_;
  Manifest manifest_;
};

TEST_F(FlowTest, InstallsWithTheDesktopLinkThenMovesThePathRecord) {
  auto first = (dir_ / "first").string();
  dialogs_.install = {first, true, true};
  ASSERT_EQ(Install({}), 0) << err_.str();
  // Compared before the silent runs below, while the list holds the calls of one run; the order
  // matters as much as the names.
  EXPECT_EQ(dialogs_.shown, (std::vector<std::string>{"confirmInstall", "runProgress", "showFinished"}));
  EXPECT_EQ(dialogs_.percents.back(), 100u);
  EXPECT_TRUE(fs::exists(home() / "Desktop" / "Tarvio Fixture.desktop"));
  EXPECT_EQ(Entry(kInstallLocation), first);
  EXPECT_EQ(Entry(kPathAddedDir), first);
  EXPECT_EQ(UserPath(), first);

  // Again into the recorded folder: the record stays.
  ASSERT_EQ(Install({"/S"}), 0) << err_.str();
  EXPECT_EQ(Entry(kPathAddedDir), first);
  EXPECT_EQ(UserPath(), first);
  // Into another folder: the old one leaves the Path first.
  auto second = (dir_ / "second").string();
  // A silent run asks nothing, so /D= is what moves the installation from first to second. The
  // exact comparison below also proves that first is gone from the Path, not just that second was
  // added.
  ASSERT_EQ(Install({"/S", "/D=" + second}), 0) << err_.str();
  EXPECT_EQ(Entry(kPathAddedDir), second);
  EXPECT_EQ(UserPath(), second);
}

TEST_F(FlowTest, ADeclinedQuestionEndsQuietly) {
  dialogs_.install.install = false;
  EXPECT_EQ(Install({}), 0);
  EXPECT_EQ(dialogs_.shown, std::vector<std::string>{"confirmInstall"});
  EXPECT_EQ(err_.str(), "");
  // Declining must come before the first write: even the parent folder for programs is not
  // created.
  EXPECT_FALSE(fs::exists(data() / "Programs"));
}

TEST_F(FlowTest, AnAppThatFailsToStartFailsTheRun) {
  auto folder = dir_ / "broken";
  dialogs_.install = {folder.string(), false, true};
  dialogs_.open_app = true;
  // fs::permissions replaces the whole mode by default, so only owner read remains and the program
  // can no longer be executed. The file has to exist by then, or this call itself would throw.
  dialogs_.on_finished = [&] { fs::permissions(folder / "FixtureApp", fs::perms::owner_read); };
  EXPECT_EQ(Install({}), 1);
  EXPECT_NE(err_.str().find("FixtureApp"), std::string::npos) << err_.str();
  EXPECT_EQ(dialogs_.failures.size(), 1u);
  EXPECT_EQ(Entry(kInstallLocation), folder.string());  // the installation itself is complete
}

TEST_F(FlowTest, UninstallingACopyInAnotherFolderLeavesTheRegisteredInstallation) {
  auto first = dir_ / "first";
  dialogs_.install = {first.string(), true, true};
  ASSERT_EQ(Install({}), 0) << err_.str();
  auto stray = dir_ / "stray";
  // Copies the files only. The registry still names first, which makes stray an installation
  // nobody registered.
  fs::copy(first, stray, fs::copy_options::recursive);
  // The uninstaller's temporary copy, run on the stray folder.
  auto temp = dir_ / "tmp" / (std::string(kTemporaryPrefix) + "flow");
  // The uninstaller build runs from a temporary copy, so the test makes that copy itself, in a
  // folder with the expected prefix, and passes its path as own_path.
  fs::create_directories(temp);
  fs::copy_file(first / kUninstallerName, temp / kUninstallerName);
  auto uninstall = *DecodeManifest(*base::ReadFile(fs::path(TARVIO_FIXTURE_INSTALLER).parent_path() / "uninstall.json"));
  uninstall.Command = true;
  installer::Setup setup{dialogs_, err_, (temp / kUninstallerName).string(), {}};
  // The folder to remove comes from the option, not from the registry or from where the program
  // lies.
  ASSERT_EQ(installer::Run(uninstall, {"/S", "--velk-uninstall-from=" + stray.string()}, "", setup), 0) << err_.str();

  // The files go from stray alone; the entries, Path and shortcuts checked below belong to first
  // and have to survive.
  EXPECT_FALSE(fs::exists(stray / "FixtureApp"));
  EXPECT_TRUE(fs::exists(first / "FixtureApp"));
  EXPECT_EQ(Entry(kInstallLocation), first.string());
  EXPECT_EQ(Entry(kPathAddedDir), first.string());
  EXPECT_EQ(UserPath(), first.string());
  EXPECT_TRUE(fs::exists(home() / "Desktop" / "Tarvio Fixture.desktop"));
  EXPECT_TRUE(fs::exists(data() / "applications" / "Tarvio Fixture.desktop"));
}

}  // namespace
}  // namespace tarvio::installer
