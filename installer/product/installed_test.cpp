// The product's installer, tried as a new user would: a silent install into
// an empty HOME, Tarvio started from its menu entry's folder under an X server
// of the test's own, then a silent uninstall.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "installer/manifest.h"
#include "installer/runtime.h"
#include "installer/self_removal.h"
#include "testing/homefixture/test_home.h"
#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/process.h"
#include "testing/fakehttp/server.h"
#include "testing/serverproc/serverproc.h"
#include "testing/waits/waits.h"
#include "testing/xvfb/xvfb.h"

namespace tarvio::installer {
namespace {
using homefixture::TestHome;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's start-up line up to its address. The test cuts the URL out right behind this text,
// so a change to the program's message must be made here too.
constexpr std::string_view kReady = "桌面控制台已就绪：";

// A loopback port that was free a moment ago.
int FreePort() {
  // The address keeps port 0, so bind lets the kernel choose a port and getsockname reads the
  // choice back. The socket is closed again so that another program can bind the number.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Runs the packaged product in the folders of TestHome. The manifest beside the installer tells
// the fixture which processes belong to the installation.
class InstalledProductTest : public TestHome {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, then with an empty
  // manifest_.
  void SetUp() override {
    TestHome::SetUp();
    auto manifest = base::ReadFile(fs::path(TARVIO_PRODUCT_INSTALLER).parent_path() / "uninstall.json");
    ASSERT_TRUE(manifest) << "no product installer; build it with scripts/package: " << manifest.error().message();
    auto decoded = DecodeManifest(*manifest);
    ASSERT_TRUE(decoded) << decoded.error().message();
    manifest_ = *decoded;
  }
  void TearDown() override {
    // A failed run leaves nothing of the installation running.
    if (auto left = installedProcesses(Folder().string(), manifest_); left && !left->empty()) {
      (void)closeInstalledProcesses(*left, Folder().string(), manifest_);
    }
    TestHome::TearDown();
  }

  // The user's environment: no development overrides, the test's folders.
  std::vector<std::string> Env() const {
    // Inherited variables are filtered before the test sets its own. The order matters:
    // SELVANE_PI_OFFLINE would be dropped by the same prefix filter if it were set first. DISPLAY
    // is left out so that no program reaches the developer's screen; the test adds that of its own
    // X server.
    std::vector<std::string> env;
    for (auto& entry : base::CurrentEnvironment()) {
      std::string name = entry.substr(0, entry.find('='));
      if (!name.starts_with("TARVIO_") && !name.starts_with("SELVANE_") && name != "DISPLAY") env.push_back(entry);
    }
    // Only the system folders, so tools from the developer's own PATH entries are not picked up in
    // place of the installed ones.
    base::SetEnv(env, "PATH", "/usr/bin:/bin");
    base::SetEnv(env, "XDG_CACHE_HOME", (home() / ".cache").string());
    // The adb server that the installed adb starts is this test's own.
    base::SetEnv(env, "ANDROID_ADB_SERVER_PORT", std::to_string(adb_port_));
    // The agent lists its models without asking the network.
    base::SetEnv(env, "SELVANE_PI_OFFLINE", "1");
    base::SetEnv(env, "MESA_SHADER_CACHE_DISABLE", "true");
    return env;
  }
  // An empty env stands for Env(), so a program cannot be run with no environment through this. An
  // error means that there is no run result; a program that ran and failed shows in status.code,
  // which is why callers check both.
  base::Result<base::RunResult> Run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    return base::RunProcess(base::Context::WithTimeout(base::Context::Background(), 120s),
                            base::Command{.argv = std::move(argv), .env = env.empty() ? Env() : std::move(env)});
  }
  fs::path Folder() const { return data() / "Programs" / "Tarvio"; }
  // An unreadable file gives an empty string, so the search after the uninstall passes whether the
  // entry or the whole file is gone. The search after the install still fails in that case, as it
  // needs the entry.
  std::string Registry() const {
    return base::ReadFile(home() / ".config" / "tarvio-installer" / "registry.json").value_or("");
  }
  // A lookup that fails counts as false, so an error cannot pass for an empty folder.
  bool NothingRunsFromTheFolder() {
    auto left = installedProcesses(Folder().string(), manifest_);
    return left && left->empty();
  }

  // Goes by the name prefix alone. The tmp folder itself must exist, as directory_iterator throws
  // otherwise.
  bool NoTemporaryCopy() {
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      if (entry.path().filename().string().starts_with(kTemporaryPrefix)) return false;
    }
    return true;
  }

  Manifest manifest_;
  // Chosen once for each test object, so all programs started with Env() agree on one adb server.
  int adb_port_ = FreePort();
};

// The steps build on each other: the files are checked and the tools tried alone before the whole
// program starts, and the uninstall needs the program to have ended. ASSERT stops where later
// steps would make no sense, while EXPECT lets the remaining checks report too.
TEST_F(InstalledProductTest, ANewUserInstallsStartsAndUninstallsTarvio) {
  auto installed = Run({TARVIO_PRODUCT_INSTALLER, "/S"});
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->status.code, 0) << installed->err;
  for (const char* file : {"Tarvio", "Uninstall", "THIRD_PARTY_NOTICES.txt", "TarvioRuntime/.toolchain/tarvio-server",
                           "TarvioRuntime/.toolchain/node-22/npm",
                           "TarvioRuntime/.toolchain/node-22/lib/node_modules/npm/bin/npm-cli.js",
                           "TarvioRuntime/.toolchain/android-sdk/platform-tools/adb",
                           "TarvioRuntime/packages/pi-runtime/node_modules/@earendil-works/pi-coding-agent/dist/"
                           "bundle/cli.js"}) {
    EXPECT_TRUE(fs::is_regular_file(Folder() / file)) << file;
  }
  // The shipped tools run from where they were installed.
  auto node = Run({(Folder() / "TarvioRuntime/.toolchain/node-22/node").string(), "--version"});
  EXPECT_TRUE(node && node->out.starts_with("v22.")) << (node ? node->out + node->err : node.error().message());
  auto adb = Run({(Folder() / "TarvioRuntime/.toolchain/android-sdk/platform-tools/adb").string(), "version"});
  EXPECT_TRUE(adb && adb->status.code == 0) << (adb ? adb->err : adb.error().message());
  auto entry = base::ReadFile(data() / "applications" / "Tarvio.desktop");
  ASSERT_TRUE(entry) << entry.error().message();
  // The line breaks on both sides make this match the whole line: a path without quotes or with an
  // added argument fails.
  EXPECT_NE(entry->find("\nExec=\"" + (Folder() / "Tarvio").string() + "\"\n"), std::string::npos) << *entry;
  EXPECT_NE(Registry().find("com.tarvio.desktop"), std::string::npos);

  {
    // The block ends the program, the registry and the X server, in that order, before the
    // uninstall starts.
    auto x = xvfb::Server::Start();
    ASSERT_TRUE(x) << x.error().message();
    // A registry stand-in with one skill package.
    fs::create_directories(dir_ / "pkg" / "package");
    base::WriteFileAtomic(dir_ / "pkg" / "package" / "package.json", R"({"name":"demo-skill","version":"1.0.0"})");
    base::WriteFileAtomic(dir_ / "pkg" / "package" / "SKILL.md",
                          "---\nname: demo-skill\ndescription: A skill of the test.\n---\nDo the thing.\n");
    auto packed = Run({"tar", "-czf", (dir_ / "pkg.tgz").string(), "-C", (dir_ / "pkg").string(), "package"});
    ASSERT_TRUE(packed && packed->status.code == 0) << (packed ? packed->err : packed.error().message());
    std::string tarball = *base::ReadFile(dir_ / "pkg.tgz");
    // The handler uses registry itself to build the tarball's URL. That works because it runs only
    // on a request, and npm starts long after the server is constructed.
    fakehttp::Server registry([&](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
      // The suffix is tested first, because the tarball's path is not the exact target that the
      // next line accepts and would get a 404.
      if (req.target.ends_with(".tgz")) return w.Reply(200, tarball, {{"Content-Type", "application/octet-stream"}});
      if (req.target != "/demo-skill") return w.Reply(404, R"({"error":"not found"})");
      base::Json version = {{"name", "demo-skill"},
                            {"version", "1.0.0"},
                            {"dist", {{"tarball", registry.URL() + "/demo-skill/-/demo-skill-1.0.0.tgz"}}}};
      // The latest tag is what turns the bare name demo-skill into version 1.0.0.
      base::Json doc = {{"name", "demo-skill"}, {"dist-tags", {{"latest", "1.0.0"}}}, {"versions", {{"1.0.0", version}}}};
      w.Reply(200, doc.dump(), {{"Content-Type", "application/json"}});
    });
    auto env = Env();
    base::SetEnv(env, "DISPLAY", (*x)->display());
    // The installed npm is the only one: nothing on PATH has it.
    fs::create_directories(dir_ / "no-npm");
    base::SetEnv(env, "PATH", (dir_ / "no-npm").string());
    base::SetEnv(env, "npm_config_registry", registry.URL() + "/");
    auto tarvio =
        serverproc::Process::Start(base::Command{.argv = {(Folder() / "Tarvio").string()}, .env = env, .dir = Folder()});
    ASSERT_TRUE(tarvio) << tarvio.error().message();
    // The pattern also accepts the line that reports a failed start, so a failure ends the wait at
    // once instead of after 60 seconds. The next check tells the two apart.
    auto ready = (*tarvio)->WaitForLine(std::string(kReady) + "|启动失败：", 60s);
    ASSERT_TRUE(ready && ready->contains(kReady)) << "not ready within 60 s:\n" << (*tarvio)->Log();
    // The URL runs from the end of the prefix to the full-width bracket. Positions count bytes,
    // not characters, and kReady.size() does too, so the multi-byte text causes no shift. Without
    // a bracket, the rest of the line is taken.
    size_t start = ready->find(kReady) + kReady.size();
    std::string url = ready->substr(start, ready->find("（", start) - start);
    // Failures are recorded but do not stop the test; the caller then gets an empty Json, which
    // its own check refuses.
    auto get = [&](const std::string& path) {
      auto reply = Run({"curl", "-sS", "--max-time", "60", url + path});
      EXPECT_TRUE(reply && reply->status.code == 0) << path << ": " << (reply ? reply->err : reply.error().message());
      return base::ParseJson(reply ? reply->out : "").value_or(base::Json());
    };
    // Compares the whole object, so an added field fails as well as a missing one.
    EXPECT_EQ(get("/api/health"),
              base::Json({{"ok", true}, {"service", "android-agent-control-plane"}, {"mode", "embedded"}}));
    // Listing models starts the installed Node.js with the installed agent.
    auto models = get("/api/models");
    EXPECT_TRUE(models.contains("models") && models["error"].is_null()) << models.dump();
    auto preview = Run({"curl", "-sS", "--max-time", "60", "-H", "Content-Type: application/json", "--data",
                        R"({"type":"npm","spec":"demo-skill"})", url + "/api/skills/previews"});
    ASSERT_TRUE(preview) << preview.error().message();
    auto previewed = base::ParseJson(preview->out).value_or(base::Json());
    EXPECT_EQ(previewed.value("resolved", ""), "demo-skill@1.0.0") << preview->out << preview->err;

    ASSERT_FALSE((*tarvio)->child().TryWait()) << "the window did not stay open:\n" << (*tarvio)->Log();
    // The signal goes to the program alone, not to its helpers. It must end them itself, which the
    // check for leftover processes after the uninstall relies on.
    auto status = (*tarvio)->Stop(30s, serverproc::Process::Signalled::kProgramAlone);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->code, 0) << (*tarvio)->Log();
  }

  auto removed = Run({(Folder() / "Uninstall").string(), "/S"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->status.code, 0) << removed->err;
  // The uninstaller works from a temporary copy, and the last files may go only after the started
  // program has returned, so this polls instead of checking once.
  EXPECT_TRUE(waits::Eventually([&] { return !fs::exists(Folder()) && NoTemporaryCopy(); }, 30s))
      << "the installation folder or the uninstaller's copy stayed";
  EXPECT_TRUE(NothingRunsFromTheFolder());
  EXPECT_FALSE(fs::exists(data() / "applications" / "Tarvio.desktop"));
  EXPECT_EQ(Registry().find("com.tarvio.desktop"), std::string::npos) << Registry();
  // The user's data is theirs to keep.
  EXPECT_TRUE(fs::exists(home() / ".config" / "Tarvio" / ".desktop.lock"));
}

}  // namespace
}  // namespace tarvio::installer
