#include "installer/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kID = "com.tarvio.lock-test";
constexpr uid_t kOtherUser = 65534;

size_t OpenFiles() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A lock folder as a run may find it.
enum class Folder { kMissing, kPrivate, kOpen, kForeign };

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("instance-lock-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  InstanceLock At(const std::string& run, const std::string& tmp) {
    return InstanceLock(LockRoots{.runtime = (dir_ / run).string(), .temporary = (dir_ / tmp).string()});
  }

  static void Make(const std::string& path, Folder folder) {
    if (folder == Folder::kMissing) return;
    fs::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), folder == Folder::kOpen ? 0755 : 0700), 0);
    if (folder == Folder::kForeign) {
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    }
  }

  static bool HasLockFile(const std::string& folder) { return fs::exists(fs::path(folder) / lockName(kID)); }

  fs::path dir_;
};

TEST_F(InstanceLockTest, LockFoldersOfAnotherUserOrOpenToOthersAreNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  struct Case {
    Folder run, tmp;
    bool locked_run, locked_tmp;
    std::string error;  // with no usable folder
  } cases[] = {
      {Folder::kMissing, Folder::kMissing, false, true, ""},
      {Folder::kPrivate, Folder::kMissing, true, true, ""},
      {Folder::kPrivate, Folder::kPrivate, true, true, ""},
      // Someone else made the /tmp folder first.
      {Folder::kPrivate, Folder::kForeign, true, false, ""},
      {Folder::kMissing, Folder::kForeign, false, false, "is not a private folder of this user"},
      // Ours, but others may enter.
      {Folder::kPrivate, Folder::kOpen, true, false, ""},
      {Folder::kMissing, Folder::kOpen, false, false, "is not a private folder of this user"},
      {Folder::kOpen, Folder::kMissing, false, true, ""},
      {Folder::kOpen, Folder::kOpen, false, false, "is not a private folder of this user"},
      {Folder::kForeign, Folder::kPrivate, false, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string run = "run-" + std::to_string(n), tmp = "tmp-" + std::to_string(n++);
    fs::create_directories(dir_ / run);
    fs::create_directories(dir_ / tmp);
    InstanceLock places = At(run, tmp);
    Make(places.runtimeFolder(), c.run);
    Make(places.temporaryFolder(), c.tmp);
    auto held = places.lock(kID);
    SCOPED_TRACE("case " + std::to_string(n - 1));
    EXPECT_EQ(HasLockFile(places.runtimeFolder()), c.locked_run);
    EXPECT_EQ(HasLockFile(places.temporaryFolder()), c.locked_tmp);
    if (c.error.empty()) {
      ASSERT_TRUE(held) << held.error().message();
      // Wherever it was taken, a second run there is refused.
      auto second = places.lock(kID);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "another installer for this app is running");
      (*held)();
      continue;
    }
    ASSERT_FALSE(held);
    // The message names the folder to remove.
    EXPECT_EQ(held.error().message(), places.temporaryFolder() + " " + c.error);
  }
}

// Runs meet wherever they share a folder: one started without a runtime
// folder (through su or cron), or one whose /tmp folder is taken.
TEST_F(InstanceLockTest, TwoRunsMeetInAnyFolderTheyShare) {
  InstanceLock both = At("run", "tmp");
  Make(both.runtimeFolder(), Folder::kPrivate);
  InstanceLock temporary_only = At("no-run", "tmp");
  fs::create_directories(dir_ / "tmp-taken");
  InstanceLock runtime_only = At("run", "tmp-taken");
  // A file in place of the folder: it cannot be made, by anyone.
  std::ofstream((dir_ / "tmp-taken" / ("tarvio-installer-" + std::to_string(getuid()))).string()) << "x";

  size_t before = OpenFiles();
  for (int round = 0; round < 3; ++round) {
    auto held = both.lock(kID);
    ASSERT_TRUE(held) << held.error().message();
    for (const InstanceLock* other : {&temporary_only, &runtime_only}) {
      auto second = other->lock(kID);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "another installer for this app is running");
    }
    (*held)();
    // And the other way round: a run in one folder keeps out one in both.
    for (const InstanceLock* one : {&temporary_only, &runtime_only}) {
      auto first = one->lock(kID);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_FALSE(both.lock(kID));
      (*first)();
    }
    EXPECT_EQ(OpenFiles(), before) << "a refused or released lock left a descriptor open";
  }
  // Each lock names its product.
  auto one = both.lock(kID);
  auto another = both.lock("com.tarvio.other-product");
  EXPECT_TRUE(one && another);
  if (one) (*one)();
  if (another) (*another)();
}

}  // namespace
}  // namespace tarvio::installer
