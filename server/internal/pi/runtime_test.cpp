/*
 * Checks how a Runtime is built, tested for availability and prepared, on real files in a
 * temporary folder and without starting an agent. Most tests take a made-up layout from PathsIn,
 * pass it to Discover with a PATH that finds nothing, then create just the files or folders the
 * case needs. The Prepare tests compare the configuration on disk afterwards, including after
 * failures, where the old content must still be there and no temporary file may remain. Error
 * messages are compared too, so a changed wording breaks these tests.
 */
#include "server/internal/pi/runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/files.h"

namespace tarvio::pi {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The folder goes away with the object, also when a failed ASSERT returns early from the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pi-runtime-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text can be read back at once. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read gives a visible marker, so a comparison with the expected text fails and shows
// why.
std::string ReadText(const fs::path& path) { return base::ReadFile(path).value_or("<missing>"); }

mode_t Mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits. If stat fails, the zeroed structure gives 0, which matches
  // neither 0700 nor 0600.
  return st.st_mode & 0777;
}

// Nothing is created here. Each field gets a different path, so a test that compares them notices
// when Discover mixes two up.
paths::Paths PathsIn(const fs::path& root, const fs::path& state) {
  paths::Paths p;
  p.PiDir = root / "packages/pi-runtime";
  p.PiCLIPath = root / "packages/pi-runtime/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js";
  p.PiNodePath = root / ".toolchain/node-22/node.exe";
  p.PiAgentDir = state / "pi-agent";
  p.PiMCPConfigPath = state / "pi-agent/mcp.json";
  p.PiModelsPath = state / "pi-agent/models.json";
  p.PiSessionsDir = state / "pi-sessions";
  p.PiWorkDir = state / "pi-work";
  p.ADBPath = root / ".toolchain/android-sdk/platform-tools/adb.exe";
  p.ScrcpyServerPath = root / "artifacts/scrcpy-server-v3.2";
  p.PiScreenshotExtension = root / "packages/pi-runtime/extensions/screenshot-window.mjs";
  return p;
}

// An absent folder is named because an empty PATH would search the current folder.
std::vector<std::string> NoPath() { return {"PATH=/nonexistent-dir"}; }

TEST(DiscoverTest, CopiesPathsAndReadsTheSwitches) {
  TempDir dir;
  paths::Paths paths = PathsIn(dir.path() / "root", dir.path() / "state");
  Runtime rt = Discover(paths, NoPath());
  EXPECT_EQ(rt.PiDir, paths.PiDir);
  EXPECT_EQ(rt.CLI, paths.PiCLIPath);
  EXPECT_EQ(rt.AgentDir, paths.PiAgentDir);
  EXPECT_EQ(rt.MCPConfigPath, paths.PiMCPConfigPath);
  EXPECT_EQ(rt.ModelsPath, paths.PiModelsPath);
  EXPECT_EQ(rt.SessionsDir, paths.PiSessionsDir);
  EXPECT_EQ(rt.WorkDir, paths.PiWorkDir);
  EXPECT_EQ(rt.ADBPath, paths.ADBPath);
  EXPECT_EQ(rt.ScrcpyServerPath, paths.ScrcpyServerPath);
  EXPECT_EQ(rt.ScreenshotExtension, paths.PiScreenshotExtension);

  struct Case {
    std::string value;
    bool offline;
  };
  // The value is compared as text, neither trimmed nor read as a number, so " 1" and "01" leave
  // the switch off.
  for (const Case& c : std::vector<Case>{{"1", true}, {"true", false}, {"yes", false}, {"01", false}, {" 1", false}}) {
    auto env = NoPath();
    env.push_back("SELVANE_PI_OFFLINE=" + c.value);
    EXPECT_EQ(Discover(paths, env).Offline, c.offline) << "SELVANE_PI_OFFLINE=" << c.value;
  }
  // This runtime was built without the variable, so it covers the unset case.
  EXPECT_FALSE(rt.Offline);
}

TEST(DiscoverTest, ChoosesTheNodeProgram) {
  TempDir dir;
  paths::Paths paths = PathsIn(dir.path() / "root", dir.path() / "state");
  fs::path bin = dir.path() / "bin";
  WriteText(bin / "node", "#!/bin/sh\n");
  // FindOnPath passes over files that may not be executed, so the script needs its execute bit.
  fs::permissions(bin / "node", fs::perms::owner_all);
  // The absent folder comes first, which shows that the search goes on to the next entry.
  std::vector<std::string> with_node = {"PATH=/nonexistent-dir:" + bin.string()};

  // Nothing anywhere: the bare name.
  EXPECT_EQ(Discover(paths, NoPath()).Node, "node");
  // node on the PATH: its full path.
  EXPECT_EQ(Discover(paths, with_node).Node, (bin / "node").string());
  // A folder in the runtime's place does not count.
  fs::create_directories(paths.PiNodePath);
  EXPECT_EQ(Discover(paths, with_node).Node, (bin / "node").string());
  // The empty folder has to go before a file can be written under the same name.
  fs::remove(paths.PiNodePath);
  // The runtime's own Node comes before the PATH.
  WriteText(paths.PiNodePath, "");
  // The file is empty and has no execute bit, which is enough: for the installed Node, Discover
  // asks only whether a file is there.
  EXPECT_EQ(Discover(paths, with_node).Node, paths.PiNodePath);
  // SELVANE_NODE wins, taken as it is.
  auto env = with_node;
  // The path does not exist, which shows that Discover does not check the override.
  env.push_back("SELVANE_NODE=/no/such/node");
  EXPECT_EQ(Discover(paths, env).Node, "/no/such/node");
}

TEST(AvailableTest, NamesWhatIsMissing) {
  TempDir dir;
  Runtime rt = Discover(PathsIn(dir.path() / "root", dir.path() / "state"), NoPath());
  // An existing program is set as Node, so that only the script can be what is missing.
  rt.Node = "/bin/sh";

  auto st = rt.Available();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Pi is not installed (" + rt.CLI + " missing); run scripts/setup-pi.sh");

  // A folder of the script's name counts as there.
  fs::create_directories(rt.CLI);
  EXPECT_TRUE(rt.Available());
  // remove deletes a folder only when it is empty, as this one is, and makes room for the file.
  fs::remove(rt.CLI);
  WriteText(rt.CLI, "");
  EXPECT_TRUE(rt.Available());

  struct Case {
    std::string node;
    std::string message;
  };
  fs::create_directories(dir.path() / "node-folder");
  // The first three are treated as paths, the third because of its backslashes, and the second
  // fails because a folder is not a file. The last is a bare name and takes the PATH branch, with
  // its own message and the name in quotes.
  std::vector<Case> cases = {
      {"/no/such/node", "Node runtime is unavailable at /no/such/node"},
      {(dir.path() / "node-folder").string(), "Node runtime is unavailable at " + (dir.path() / "node-folder").string()},
      {"C:\\tarvio\\node.exe", "Node runtime is unavailable at C:\\tarvio\\node.exe"},
      {"no-such-node-program", "Node runtime \"no-such-node-program\" is not on PATH"},
  };
  for (const Case& c : cases) {
    rt.Node = c.node;
    auto result = rt.Available();
    ASSERT_FALSE(result) << c.node;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // This depends on the PATH of the test process, since Available ignores the environment given to
  // Discover.
  rt.Node = "sh";  // a bare name found on the PATH
  EXPECT_TRUE(rt.Available());
}

TEST(PrepareTest, WritesThePhoneServerIntoAFreshConfiguration) {
  TempDir dir;
  Runtime rt = Discover(PathsIn(dir.path() / "root", dir.path() / "state"), NoPath());
  // Not even the state folder exists yet, so Prepare has to create the parents as well.
  ASSERT_TRUE(rt.Prepare("http://127.0.0.1:8091/gw/mcp"));

  for (const auto& folder : {rt.AgentDir, rt.SessionsDir, rt.WorkDir}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  // The whole text is compared, which fixes the member order by name, the indentation and the
  // final line feed, and shows that the token placeholder is left unexpanded.
  EXPECT_EQ(ReadText(rt.MCPConfigPath),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"phone\": {\n"
            "      \"exposure\": \"direct\",\n"
            "      \"headers\": {\n"
            "        \"Authorization\": \"Bearer ${PHONE_TOKEN}\"\n"
            "      },\n"
            "      \"timeout\": 3600,\n"
            "      \"url\": \"http://127.0.0.1:8091/gw/mcp\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(Mode(rt.MCPConfigPath), 0600u);
  // Without a models argument, no models file appears.
  EXPECT_FALSE(fs::exists(rt.ModelsPath));

  // The second call finds the folders and mcp.json already there and must still succeed.
  ASSERT_TRUE(rt.Prepare("http://127.0.0.1:9000/gw/mcp", base::Json{{"providers", base::Json::object()}}));
  EXPECT_EQ(ReadText(rt.ModelsPath), "{\n  \"providers\": {}\n}\n");
}

TEST(PrepareTest, KeepsWhatOthersWroteAndReplacesOnlyThePhoneEntry) {
  TempDir dir;
  Runtime rt = Discover(PathsIn(dir.path() / "root", dir.path() / "state"), NoPath());
  struct Case {
    std::string name;
    std::string before;
    base::Json expected_servers;
    base::Json expected_rest;
  };
  // The expected entry is spelled out here apart from the code, so a changed member in Prepare
  // fails the cases below.
  const base::Json phone = {{"url", "http://127.0.0.1:1/gw/mcp"},
                            {"headers", {{"Authorization", "Bearer ${PHONE_TOKEN}"}}},
                            {"exposure", "direct"},
                            {"timeout", 3600}};
  // The cases cover other content beside the entry, an old entry whose "lifecycle" must vanish, a
  // servers member of the wrong type, and a file holding only null.
  std::vector<Case> cases = {
      {"other servers and members stay",
       R"({"imports":["cursor"],"settings":{"toolPrefix":"none"},"mcpServers":{"git":{"command":"git-mcp","args":["x"]}}})",
       {{"git", {{"command", "git-mcp"}, {"args", {"x"}}}}, {"phone", phone}},
       {{"imports", {"cursor"}}, {"settings", {{"toolPrefix", "none"}}}}},
      {"an earlier phone entry is replaced whole",
       R"({"mcpServers":{"phone":{"url":"http://old","lifecycle":"eager","timeout":5}}})",
       {{"phone", phone}},
       base::Json::object()},
      {"a list in place of the servers", R"({"mcpServers":[1,2],"x":1})", {{"phone", phone}}, {{"x", 1}}},
      {"null content counts as empty", "null", {{"phone", phone}}, base::Json::object()},
  };
  for (const Case& c : cases) {
    // Each round overwrites mcp.json, so the result of one case does not reach the next.
    WriteText(rt.MCPConfigPath, c.before);
    ASSERT_TRUE(rt.Prepare("http://127.0.0.1:1/gw/mcp")) << c.name;
    auto after = base::ParseJson(ReadText(rt.MCPConfigPath));
    ASSERT_TRUE(after) << c.name;
    // The two expected halves are joined and compared as parsed values, so spacing and member
    // order do not matter here.
    base::Json expected = c.expected_rest;
    expected["mcpServers"] = c.expected_servers;
    EXPECT_EQ(*after, expected) << c.name;
  }
}

TEST(PrepareTest, LeavesABrokenConfigurationByteForByte) {
  TempDir dir;
  Runtime rt = Discover(PathsIn(dir.path() / "root", dir.path() / "state"), NoPath());
  // The first text is cut off and fails to parse; the other two are valid JSON but not objects.
  // Both kinds must stop Prepare before it writes.
  for (const std::string before : {"{\"mcpServers\": {\"phone\": ", "[{\"mcpServers\":{}}]", "\"text\""}) {
    WriteText(rt.MCPConfigPath, before);
    auto st = rt.Prepare("http://127.0.0.1:1/gw/mcp");
    ASSERT_FALSE(st) << before;
    EXPECT_THAT(st.error().message(), StartsWith("读取 Pi MCP 配置 " + rt.MCPConfigPath + "："));
    EXPECT_EQ(ReadText(rt.MCPConfigPath), before);
  }
  // Unreadable: a folder in the file's place.
  fs::remove(rt.MCPConfigPath);
  // On Linux a folder can be opened for reading, and only the read that follows fails, so this
  // exercises the read error and not the open error.
  fs::create_directories(rt.MCPConfigPath);
  auto st = rt.Prepare("http://127.0.0.1:1/gw/mcp");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("读取 Pi MCP 配置 " + rt.MCPConfigPath + "："));
}

TEST(PrepareTest, FailingFoldersAndWritesLeaveNoTemporaryFile) {
  TempDir dir;
  Runtime rt = Discover(PathsIn(dir.path() / "root", dir.path() / "state"), NoPath());

  // A file where the agent folder's parent should be.
  WriteText(dir.path() / "state", "not a folder");
  // No folder can be made below a plain file. The agent folder is the first that Prepare creates,
  // so the message names that one.
  auto st = rt.Prepare("http://127.0.0.1:1/gw/mcp");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("创建 Pi 目录 " + rt.AgentDir + "："));
  // The file is removed so that the state folder can be created for the second half.
  fs::remove(dir.path() / "state");

  // The rename over the models file fails: a non-empty folder stands there.
  fs::create_directories(fs::path(rt.ModelsPath) / "keep");
  // With a valid mcp.json its rewrite succeeds, so the failure below can only come from the models
  // file.
  WriteText(rt.MCPConfigPath, "{}");
  st = rt.Prepare("http://127.0.0.1:1/gw/mcp", base::Json::object());
  ASSERT_FALSE(st);
  // This prefix belongs to the rename step, so the temporary file had already been written in full
  // by then.
  EXPECT_THAT(st.error().message(), StartsWith("安装 Pi 配置："));
  EXPECT_TRUE(fs::is_directory(fs::path(rt.ModelsPath) / "keep"));
  // The temporary file would lie here, next to the models file, if the failed rename had not been
  // followed by its removal.
  for (const auto& entry : fs::directory_iterator(rt.AgentDir)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".tarvio-pi-")));
  }
}

}  // namespace
}  // namespace tarvio::pi
