/*
 * Sends requests through the full web handler and checks status, headers and bodies, along with
 * what lands on disk. Each test gets its own temporary folder with a state and a web directory,
 * and the paths in services_ point into it. NewHandler turns services_ into handler_, which Call
 * then uses, so a test that changes services_ has to call Rebuild before its next request. Changes
 * to the files themselves need no rebuild.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/internal/web/api.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;

class FrameRoutesTest : public ::testing::Test {
 protected:
  // Neither the settings file nor index.html is created here, so a test starts with no language
  // saved and with the fallback page. Rebuild comes last because it needs the finished paths.
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders; remove_all clears what an earlier run under the same name left behind.
    dir_ = fs::temp_directory_path() / ("tarvio-web-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "web" / "assets");
    services_.mode = "embedded";
    services_.paths.InterfaceSettingsPath = dir_ / "state" / "interface-settings.json";
    services_.paths.StaticIndexPath = dir_ / "web" / "index.html";
    services_.paths.StaticAssetsDir = dir_ / "web" / "assets";
    Rebuild();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path settings_path() const { return services_.paths.InterfaceSettingsPath; }
  void Rebuild() { handler_ = httpserver::AsHandler(NewHandler(services_)); }

  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }

  // Binary mode keeps the bytes as they are for an exact comparison; a file that cannot be opened
  // reads as "".
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  Services services_;
  httpserver::Handler handler_;
};

TEST_F(FrameRoutesTest, HealthAnswersGetAndHead) {
  auto get = Call("GET", "/api/health");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(get.body, "{\"ok\":true,\"service\":\"android-agent-control-plane\",\"mode\":\"embedded\"}\n");
  auto head = Call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD has to announce the length of the body that GET would send, while sending none itself.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(get.body.size()));
}

// The steps build on each other: "en" is saved first, must survive the refused PUTs, and is then
// cleared.
TEST_F(FrameRoutesTest, InterfaceSettings) {
  EXPECT_EQ(Call("GET", "/api/settings/interface").body, "{\"language\":null}\n");

  // The capital L checks that member names match without regard to case.
  auto put = Call("PUT", "/api/settings/interface", R"({"Language": "en"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"language\":\"en\"}\n");
  EXPECT_EQ(Slurp(settings_path()), "{\n  \"language\": \"en\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("GET", "/api/settings/interface").body, "{\"language\":\"en\"}\n");

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The two messages separate the stages: a string that is not a known language passes decoding
  // and fails the language check, while a number, broken JSON or a second document after the
  // first, as in {}{}, fails decoding.
  const std::vector<Case> refused = {
      {R"({"language": ""})", 400, "{\"detail\":\"language must be en, zh, or null\"}\n"},
      {R"({"language": "fr"})", 400, "{\"detail\":\"language must be en, zh, or null\"}\n"},
      {R"({"language": 5})", 400, "{\"detail\":\"invalid interface settings\"}\n"},
      {"not json", 400, "{\"detail\":\"invalid interface settings\"}\n"},
      {"{}{}", 400, "{\"detail\":\"invalid interface settings\"}\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto reply = Call("PUT", "/api/settings/interface", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(Call("GET", "/api/settings/interface").body, "{\"language\":\"en\"}\n");  // unchanged

  // Leaving the member out does not keep the old value: {} resets the language just as null does.
  for (std::string body : {"{}", R"({"language": null})"}) {
    SCOPED_TRACE(body);
    auto reply = Call("PUT", "/api/settings/interface", body);
    EXPECT_EQ(reply.body, "{\"language\":null}\n");
    EXPECT_EQ(Slurp(settings_path()), "{\n  \"language\": null\n}\n");
  }
}

TEST_F(FrameRoutesTest, DamagedInterfaceSettingsFileAnswers500) {
  // The texts stop at different checks: "fr" is well-formed but unknown, {broken does not parse,
  // and the number and the array do not decode into the settings.
  for (std::string text : {R"({"language": "fr"})", "{broken", R"({"language": 1})", "[]"}) {
    SCOPED_TRACE(text);
    std::ofstream(settings_path()) << text;
    auto reply = Call("GET", "/api/settings/interface");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"detail\":\"failed to read interface settings\"}\n");
  }
  // A folder where the file belongs cannot be replaced.
  fs::remove(settings_path());
  // The child x keeps the folder from being removed as an empty one.
  fs::create_directories(settings_path() / "x");
  auto reply = Call("PUT", "/api/settings/interface", R"({"language": "zh"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"detail\":\"failed to save interface settings\"}\n");
}

TEST_F(FrameRoutesTest, IndexPageAndAssets) {
  auto fallback = Call("GET", "/");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // size() counts UTF-8 bytes, in which each Chinese character of the page takes three.
  EXPECT_EQ(fallback.body.size(), 186u);
  EXPECT_NE(fallback.body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(fallback.body.find("<p>前端尚未构建，请运行 make web。</p>"), std::string::npos);

  // No Rebuild follows, so the next requests show that index and assets are found at request time.
  std::ofstream(fs::path(services_.paths.StaticIndexPath)) << "<!doctype html><title>Tarvio</title>";
  std::ofstream(fs::path(services_.paths.StaticAssetsDir) / "app-1a2b.js") << "export {};";
  auto index = Call("GET", "/");
  EXPECT_EQ(index.body, "<!doctype html><title>Tarvio</title>");
  EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(index.headers.Get("Last-Modified").empty());
  EXPECT_EQ(Call("HEAD", "/").body, "");

  // The index is served at "/" and not under its file name.
  EXPECT_EQ(Call("GET", "/index.html").status, 404);
  EXPECT_EQ(Call("GET", "/index.html").body, "404 page not found\n");
  auto redirect = Call("GET", "/assets");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/assets/");
  auto asset = Call("GET", "/assets/app-1a2b.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "export {};");
  EXPECT_EQ(asset.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  // Plain dot segments are answered with a redirect; with the slashes encoded as %2F the request
  // gets 400. Neither is answered with the settings file and a 200.
  EXPECT_EQ(Call("GET", "/assets/../state/interface-settings.json").status, 301);
  EXPECT_EQ(Call("GET", "/assets/..%2F..%2Fstate/interface-settings.json").status, 400);
}

// The gateway is optional: while it is unset its path is a 404; once it is set, and after Rebuild,
// the path takes POST and DELETE alike.
TEST_F(FrameRoutesTest, ToolEndpointIsMountedOnlyWhenGiven) {
  EXPECT_EQ(Call("POST", "/gw/mcp", "{}").status, 404);
  services_.gateway = [](httpserver::Request& req, httpserver::Response& resp) {
    (void)resp.Write("mcp " + req.method());
  };
  Rebuild();
  EXPECT_EQ(Call("POST", "/gw/mcp", "{}").body, "mcp POST");
  EXPECT_EQ(Call("DELETE", "/gw/mcp").body, "mcp DELETE");
}

}  // namespace
}  // namespace tarvio::web
