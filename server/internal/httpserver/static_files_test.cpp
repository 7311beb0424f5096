/*
 * Exercises the file handlers over a temporary tree on disk. The fixture builds a served folder
 * with a file beside it that must stay out of reach, and mounts FileServer behind a Router under
 * /assets/. The tests then send requests through httptest::Serve, mostly from tables, and compare
 * status, headers and body. ServeFile is called directly, without the router.
 */
#include "server/internal/httpserver/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "server/internal/httpserver/router.h"
#include "testing/httptest/httptest.h"

namespace tarvio::httpserver {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree for each test. base_ holds everything, and root_ inside it is the only part
// FileServer is given.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart, and the removal
    // below clears what an aborted run may have left.
    base_ = fs::temp_directory_path() / ("tarvio-static-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "assets";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "list" / "b dir");
    Write(root_ / "app.js", "console.log(1);\n");
    Write(root_ / "sub" / "index.html", "<!doctype html><p>sub</p>");
    Write(root_ / "list" / "a<b>.txt", "a");
    // The explicit length is needed because the text starts with a zero byte and would otherwise
    // be read as empty. With no extension in its name, the file also makes the server sniff the
    // type.
    Write(root_ / "blob", std::string("\x00\x01\x02", 3));
    // Lies beside root_, so a reply containing its text proves that the server left its folder.
    Write(base_ / "secret.txt", "secret");
    fs::create_symlink("../secret.txt", root_ / "leak");
    // An absolute link is a separate case from the relative one above, which climbs out through
    // "..".
    fs::create_symlink(base_ / "secret.txt", root_ / "absolute-leak");
    fs::create_symlink("app.js", root_ / "alias.js");
    // A fixed modification time for the conditional requests.
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((root_ / "app.js").c_str(), times);
    auto r = std::make_shared<Router>();
    r->Handle("/assets/", StripPrefix("/assets/", FileServer(root_)));
    handler_ = AsHandler(r);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Sends one request through the router. Headers are taken by value because a Host is added to
  // them.
  httptest::Reply Get(const std::string& target, httptest::HeaderList headers = {}, std::string method = "GET") {
    headers.emplace_back("Host", "127.0.0.1:8091");
    return httptest::Serve(handler_, method, target, "", headers);
  }

  fs::path base_, root_;
  Handler handler_;
};

// Covers types, redirects, listings and attempts to leave the folder.
TEST_F(StaticFilesTest, ServesFilesFoldersAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string body_part;
    std::string header, value;
  };
  // A row with an empty body_part or header skips that check. The encoded slashes and backslashes
  // expect 400, since they are decoded before FileServer looks for ".." and '\\'. The row with
  // encoded dots expects a redirect to a path outside /assets/.
  const std::vector<Case> cases = {
      {"/assets/app.js", 200, "console.log(1);", "Content-Type", "text/javascript; charset=utf-8"},
      {"/assets/alias.js", 200, "console.log(1);", "", ""},  // a link that stays inside
      {"/assets/blob", 200, "", "Content-Type", "application/octet-stream"},
      {"/assets/sub/", 200, "<p>sub</p>", "Content-Type", "text/html; charset=utf-8"},
      {"/assets/sub", 301, "", "Location", "sub/"},
      {"/assets/sub/index.html", 301, "", "Location", "./"},
      {"/assets/app.js/", 301, "", "Location", "../app.js"},
      {"/assets/list/", 200, "<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>", "", ""},
      {"/assets/list/", 200, "<a href=\"b%20dir/\">b dir/</a>", "", ""},
      {"/assets/missing.js", 404, "404 page not found", "", ""},
      // Nothing outside the folder, whatever the spelling.
      {"/assets/leak", 404, "", "", ""},
      {"/assets/absolute-leak", 404, "", "", ""},
      {"/assets/..%2fsecret.txt", 400, "", "", ""},
      {"/assets/sub/..%2F..%2Fsecret.txt", 400, "", "", ""},
      {"/assets/%2e%2e/secret.txt", 301, "", "Location", "/secret.txt"},
      {"/assets/sub%5c..%5c..%5csecret.txt", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body_part.empty()) {
      EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(reply.headers.Get(c.header), c.value);
    }
    // The redirect to /secret.txt may repeat its target in the body, so only the other replies are
    // searched for the word.
    if (reply.status != 301) {
      EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
  }
}

// Covers the date conditions and ranges against app.js, whose modification time the fixture fixes.
TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
  auto full = Get("/assets/app.js");
  EXPECT_EQ(full.headers.Get("Last-Modified"), modified);
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");

  struct Case {
    httptest::HeaderList headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string text = "console.log(1);\n";  // 16 bytes
  // The rows sit on the edges. An If-Modified-Since equal to the file's time gives 304, one second
  // earlier gives the whole file. "16-" starts just past the last byte, 15, and gives 416, while
  // an end of 100 is cut to 15. Two ranges at once give the full text with 200.
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, text, ""},
      {{{"If-Modified-Since", "not a date"}}, 200, text, ""},
      {{{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, "", ""},
      {{{"Range", "bytes=0-6"}}, 206, "console", "bytes 0-6/16"},
      {{{"Range", "bytes=8-"}}, 206, "log(1);\n", "bytes 8-15/16"},
      {{{"Range", "bytes=-2"}}, 206, ";\n", "bytes 14-15/16"},
      {{{"Range", "bytes=10-100"}}, 206, "g(1);\n", "bytes 10-15/16"},
      {{{"Range", "bytes=16-"}}, 416, "", "bytes */16"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, text, ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", modified}}, 206, "cons", "bytes 0-3/16"},
      {{{"Range", "bytes=0-3"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    auto reply = Get("/assets/app.js", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // A 416 carries a short message as its body, which the table leaves out.
    if (c.status != 416) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.headers.Get("Content-Range"), c.content_range);
  }

  // HEAD must announce the length GET would send, with no body.
  auto head = Get("/assets/app.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "16");
}

// The request path "/" plays no part here, as the lambda names the file itself.
TEST_F(StaticFilesTest, ServeFileServesOneTrustedFile) {
  auto serve = [&](Request& req, Response& resp) { ServeFile(req, resp, root_ / "sub" / "index.html"); };
  auto reply = httptest::Serve(serve, "GET", "/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<!doctype html><p>sub</p>");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(reply.headers.Get("Last-Modified").empty());
  auto missing = [&](Request& req, Response& resp) { ServeFile(req, resp, root_ / "none.html"); };
  EXPECT_EQ(httptest::Serve(missing, "GET", "/").status, 404);
}

}  // namespace
}  // namespace tarvio::httpserver
