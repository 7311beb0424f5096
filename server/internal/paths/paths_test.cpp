/*
 * Checks path resolution against a made-up environment, so results depend neither on the real
 * process variables nor on its current folder. The table tests call Resolve anew for each row and
 * compare one field or one whole error text. Absolute settings need no folder on disk, but the
 * checkout search does, so its fixture builds a small tree under the temporary folder and removes
 * it afterwards.
 */
#include "server/internal/paths/paths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::paths {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// An empty cwd makes the current-folder lookup fail, which lets a test show whether a path needed
// it at all. Otherwise relative settings are joined to cwd: with the default, "web" becomes
// "/work/here/web". The lambda keeps its own copy of cwd because it outlives this call.
Environment FakeEnv(Env vars, std::string cwd = "/work/here") {
  return Environment{
      .env = base::MapEnv(std::move(vars)),
      .current_dir = [cwd]() -> base::Result<std::string> {
        if (cwd.empty()) return base::Fail(base::ErrorKind::kOther, "getwd: boom");
        return cwd;
      },
  };
}

// A ".." cancels the name before it, so "a//b/./c/.." gives "a/b". At the root it has nothing to
// cancel and is dropped, while at the front of a relative path it must stay: in "a/../.." the
// first one removes "a" and the second is left over.
TEST(PathsTest, CleanMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"a/", "a"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../a/..", ".."},
      {"a/../..", ".."}, {"//x//", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathsTest, RootOnlyGivesTheDefaultLayout) {
  auto p = Resolve("/opt/R/", "", "", FakeEnv({}));
  ASSERT_TRUE(p) << p.error().message();
  // A string_view cannot be joined to a string literal with +, so the suffix is copied into a
  // string first.
  const std::string exe(kExeSuffix);
  EXPECT_EQ(p->RootDir, "/opt/R");
  EXPECT_EQ(p->StateDir, "/opt/R/state");
  EXPECT_EQ(p->DatabasePath, "/opt/R/state/conversations.sqlite3");
  EXPECT_EQ(p->ConversationArtifactsDir, "/opt/R/state/artifacts");
  EXPECT_EQ(p->FlowsDir, "/opt/R/state/flows");
  EXPECT_EQ(p->KeyboardsPath, "/opt/R/state/keyboards.json");
  EXPECT_EQ(p->ADBPath, "/opt/R/.toolchain/android-sdk/platform-tools/adb" + exe);
  EXPECT_EQ(p->PiNodePath, "/opt/R/.toolchain/node-22/node" + exe);
  EXPECT_EQ(p->ScrcpyServerPath, "/opt/R/artifacts/scrcpy-server-v3.2");
  // A script run by node, so unlike adb and node it takes no executable suffix.
  EXPECT_EQ(p->PiCLIPath,
            "/opt/R/packages/pi-runtime/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js");
  EXPECT_EQ(p->PiAuthPath, "/opt/R/state/pi-agent/auth.json");
  EXPECT_EQ(p->StaticDir, "/opt/R/apps/server/src/selvane/web/static");
  EXPECT_EQ(p->StaticIndexPath, "/opt/R/apps/server/src/selvane/web/static/index.html");
  EXPECT_EQ(p->StaticAssetsDir, "/opt/R/apps/server/src/selvane/web/static/assets");
}

// The order of choice is argument, then variable, then default, and an empty variable counts as
// unset. An override moves just what is built on it: SELVANE_PI_AGENT_DIR carries auth, models and
// mcp along, but sessions and work stay in the state folder.
TEST(PathsTest, SettingsAndOverrides) {
  struct Case {
    std::string name;
    std::string root, state, web;
    Env env;
    // A pointer to member lets each row name the one field it checks.
    std::string Paths::*field;
    std::string want;
  } cases[] = {
      {"root from env", "", "", "", {{"SELVANE_ROOT", "/env/R"}}, &Paths::RootDir, "/env/R"},
      {"argument beats env", "/arg", "", "", {{"SELVANE_ROOT", "/env/R"}}, &Paths::RootDir, "/arg"},
      {"relative root", "rt/./x/..", "", "", {}, &Paths::RootDir, "/work/here/rt"},
      {"relative state", "/R", "data/../st", "", {}, &Paths::StateDir, "/work/here/st"},
      {"state from env", "/R", "", "", {{"SELVANE_STATE_DIR", "/S"}}, &Paths::DatabasePath,
       "/S/conversations.sqlite3"},
      {"state under home", "/R", "~/st", "", {{"HOME", "/home/u"}}, &Paths::StateDir, "/home/u/st"},
      {"tilde backslash is a name", "/R", "~\\st", "", {{"HOME", "/home/u"}}, &Paths::StateDir,
       "/work/here/~\\st"},
      {"bare tilde is a name", "/R", "~", "", {{"HOME", "/home/u"}}, &Paths::StateDir, "/work/here/~"},
      {"static from env", "/R", "", "", {{"TARVIO_WEB_STATIC_DIR", "web"}}, &Paths::StaticIndexPath,
       "/work/here/web/index.html"},
      {"relative adb", "/R", "", "", {{"ADB_PATH", "bin/adb"}}, &Paths::ADBPath, "/work/here/bin/adb"},
      {"empty adb ignored", "/R", "", "", {{"ADB_PATH", ""}}, &Paths::ADBPath,
       "/R/.toolchain/android-sdk/platform-tools/adb" + std::string(kExeSuffix)},
      {"flows", "/R", "", "", {{"FLOWS_DIR", "~/flows"}, {"HOME", "/h"}}, &Paths::FlowsDir, "/h/flows"},
      {"guides", "/R", "", "", {{"APP_GUIDES_DIR", "/g/"}}, &Paths::AppGuidesDir, "/g"},
      {"skills", "/R", "", "", {{"SKILLS_DIR", "/k"}}, &Paths::SkillsDir, "/k"},
      {"skills installed stays", "/R", "", "", {{"SKILLS_DIR", "/k"}}, &Paths::SkillsInstalledDir,
       "/R/state/skills-installed"},
      {"cli", "/R", "", "", {{"SELVANE_PI_CLI", "/c/cli.js"}}, &Paths::PiCLIPath, "/c/cli.js"},
      {"scrcpy", "/R", "", "", {{"SCRCPY_SERVER_PATH", "/x/s"}}, &Paths::ScrcpyServerPath, "/x/s"},
      {"agent dir moves models", "/R", "", "", {{"SELVANE_PI_AGENT_DIR", "/A"}}, &Paths::PiModelsPath,
       "/A/models.json"},
      {"agent dir moves mcp", "/R", "", "", {{"SELVANE_PI_AGENT_DIR", "/A"}}, &Paths::PiMCPConfigPath,
       "/A/mcp.json"},
      {"agent dir moves auth", "/R", "", "", {{"SELVANE_PI_AGENT_DIR", "/A"}}, &Paths::PiAuthPath, "/A/auth.json"},
      {"sessions stay", "/R", "", "", {{"SELVANE_PI_AGENT_DIR", "/A"}}, &Paths::PiSessionsDir,
       "/R/state/pi-sessions"},
      {"work stays", "/R", "", "", {{"SELVANE_PI_AGENT_DIR", "/A"}}, &Paths::PiWorkDir, "/R/state/pi-work"},
      {"ime folder", "/R", "", "", {}, &Paths::ArtifactsDir, "/R/artifacts"},
  };
  for (const auto& c : cases) {
    auto p = Resolve(c.root, c.state, c.web, FakeEnv(c.env));
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    // The dot in c.field binds tighter than .*, so the member pointer is read from the row first
    // and then applied to the resolved paths.
    EXPECT_EQ((*p).*c.field, c.want) << c.name;
  }
}

// Each message is the setting's own prefix followed by the cause. An absolute "/R" never asks for
// the current folder, so rows with an empty cwd can still get past the root and fail at a later
// setting. With both FLOWS_DIR and ADB_PATH unusable, FLOWS_DIR is the one reported, which fixes
// the order of those two steps.
TEST(PathsTest, FailuresNameTheSetting) {
  struct Case {
    std::string root, state, web;
    Env env;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"", "", "", {}, "", "读取当前目录：getwd: boom"},
      {"rel", "", "", {}, "", "解析应用资源根目录：getwd: boom"},
      {"~/r", "", "", {}, "/w", "解析应用资源根目录：$HOME is not defined"},
      {"/R", "~/s", "", {}, "/w", "解析数据目录：$HOME is not defined"},
      {"/R", "", "", {{"SELVANE_STATE_DIR", "s"}}, "", "解析数据目录：getwd: boom"},
      {"/R", "", "~/w", {}, "/w", "解析前端目录：$HOME is not defined"},
      {"/R", "", "", {{"FLOWS_DIR", "~/f"}, {"ADB_PATH", "~/a"}}, "/w", "解析 FLOWS_DIR：$HOME is not defined"},
      {"/R", "", "", {{"ADB_PATH", "adb"}}, "", "解析 ADB_PATH：getwd: boom"},
  };
  for (const auto& c : cases) {
    auto p = Resolve(c.root, c.state, c.web, FakeEnv(c.env, c.cwd));
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// Builds the three markers by which a checkout is recognised, two files and one folder, plus a
// start folder three levels below the checkout.
class RepoRootTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs that share the temporary folder apart.
    top_ = fs::temp_directory_path() / ("tarvio-paths-" + base::HexEncode(*base::RandomBytes(6)));
    checkout_ = top_ / "checkout";
    fs::create_directories(checkout_ / "server/cmd/tarvio-server");
    // An empty file is enough here, as the search goes by the marker's presence and not its
    // contents.
    std::ofstream(checkout_ / "server/cmd/tarvio-server/CMakeLists.txt") << "";
    fs::create_directories(checkout_ / "apps/web");
    std::ofstream(checkout_ / "apps/web/package.json") << "{}";
    fs::create_directories(checkout_ / "packages/pi-runtime");
    deep_ = checkout_ / "a/b/c";
    fs::create_directories(deep_);
  }
  // Removing top_ also takes "moved" with it, should a failed assertion have left a marker there.
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_, checkout_, deep_;
};

// With no root argument and no SELVANE_ROOT, Resolve searches upwards from the current folder,
// here through c, b and a. The default state folder then follows the root that was found.
TEST_F(RepoRootTest, FoundFromThreeLevelsBelow) {
  auto p = Resolve("", "", "", FakeEnv({}, deep_.string()));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->RootDir, checkout_.string());
  EXPECT_EQ(p->StateDir, (checkout_ / "state").string());
}

// Takes away one marker at a time, so a search that settled for two of the three would fail here.
TEST_F(RepoRootTest, EachMarkerIsNeeded) {
  for (const char* marker : {"server/cmd/tarvio-server/CMakeLists.txt", "apps/web/package.json", "packages/pi-runtime"}) {
    fs::path moved = top_ / "moved";
    fs::rename(checkout_ / marker, moved);
    auto root = findRepoRoot(deep_.string(), FakeEnv({}));
    ASSERT_FALSE(root) << marker;
    EXPECT_EQ(root.error().message(), "找不到 Tarvio 资源根目录；请设置 SELVANE_ROOT");
    // The marker must go back before the next round. Otherwise later rounds would miss two markers
    // and prove nothing about their own, and the search after the loop would find no checkout.
    fs::rename(moved, checkout_ / marker);
  }
  // A relative start folder is first joined to the current one, so "checkout/a" is searched from
  // top_/checkout/a. When that lookup fails, the error is about the current folder and not about a
  // missing checkout.
  EXPECT_EQ(*findRepoRoot("checkout/a", FakeEnv({}, top_.string())), checkout_.string());
  EXPECT_EQ(findRepoRoot("rel", FakeEnv({}, "")).error().message(), "解析当前目录：getwd: boom");
}

}  // namespace
}  // namespace tarvio::paths
