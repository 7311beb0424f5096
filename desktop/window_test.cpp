// The window's roads, in a real WebView under an Xvfb of the test's own,
// against a page from a scripted local server.
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "server/internal/base/random.h"
#include "testing/fakehttp/server.h"
#include "testing/xvfb/xvfb.h"

namespace tarvio::desktop {
namespace {

namespace fs = std::filesystem;
using framework::Navigation;
using framework::WebError;

constexpr const char* kAllowed = "https://auth.openai.com/log-in";

// The server's own page while the interface is not built.
constexpr const char* kChinesePage =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<meta charset=\"utf-8\">\n<title>Tarvio 后端空白页</title>\n"
    "<h1>Tarvio 后端空白页</h1>\n<p>前端尚未构建，请运行 make web。</p>\n</html>";

// The characters of `text` that the font fontconfig picks for `family`
// (a CSS font-family list) in `language` does not hold. A match alone
// always finds some font; only its character set tells whether the text
// is drawn or shown as boxes.
std::string MissingCharacters(const std::string& family, const std::string& language, const std::string& text) {
  std::string names;
  for (char c : family) {
    if (c != '"' && c != '\'') names += c;
  }
  // The page's default font, which WebKit takes from its settings.
  constexpr std::string_view kStandard = "-webkit-standard";
  if (auto at = names.find(kStandard); at != std::string::npos) {
    WebKitSettings* settings = webkit_settings_new();
    names.replace(at, kStandard.size(), webkit_settings_get_default_font_family(settings));
    g_object_unref(settings);
  }
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(names.c_str()));
  FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!font) return text;
  FcCharSet* chars = nullptr;
  std::string missing;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch) chars = nullptr;
  const auto* p = reinterpret_cast<const FcChar8*>(text.data());
  int left = static_cast<int>(text.size());
  while (left > 0) {
    FcChar32 c;
    int n = FcUtf8ToUcs4(p, &c, left);
    if (n <= 0) break;
    if (!chars || !FcCharSetHasChar(chars, c)) missing.append(reinterpret_cast<const char*>(p), n);
    p += n, left -= n;
  }
  FcPatternDestroy(font);
  return missing;
}

std::string Page(const std::string& head, int other_port) {
  return "<!doctype html><html><head>" + head +
         "</head><body>"
         "<a id='same' href='/second'>same</a>"
         "<a id='allowed' href='" + std::string(kAllowed) + "'><span id='inner'>allowed</span></a>"
         "<a id='other' href='https://evil.example/x'>other</a>"
         "<a id='plain' href='http://auth.openai.com/x'>plain</a>"
         "<a id='port' href='http://127.0.0.1:" + std::to_string(other_port) + "/'>port</a>"
         "</body></html>";
}

struct Recorded {
  std::vector<std::string> messages;
  std::vector<std::string> opened;
  std::vector<Navigation> navigations;
  std::vector<WebError> errors;
  std::vector<std::string> loads;
  std::optional<std::string> evaluated;  // what the action returned

  bool Navigated(const std::string& url) const {
    return std::ranges::any_of(navigations, [&](const Navigation& n) { return n.url == url; });
  }
  bool Refused(const std::string& url) const {
    return std::ranges::any_of(errors, [&](const WebError& e) { return e.url == url; });
  }
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = xvfb::Server::Start();
    if (!x) {
      start_error_ = new std::string(x.error().message());
      return;
    }
    xvfb_ = x->release();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    data_ = new fs::path(fs::temp_directory_path() / ("window-test-" + base::HexEncode(*base::RandomBytes(6))));
    ::setenv("XDG_DATA_HOME", (*data_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*data_ / "cache").c_str(), 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    if (data_) fs::remove_all(*data_);
  }
  void SetUp() override {
    if (start_error_) FAIL() << "no X server for the window tests: " << *start_error_;
  }

  // Opens the window on `path`, runs `action` (JavaScript) once the first
  // page has loaded, and closes it once `finished` holds, or after 30 s.
  Recorded Run(const std::string& path, const std::string& action, std::function<bool(const Recorded&)> finished) {
    Recorded rec;
    framework::Application app(
        kIdentity, [&](const std::string& url, std::function<void(bool)> done) {
          rec.opened.push_back(url);
          done(true);
        });
    framework::Scope* scope = nullptr;
    auto root = rootComponent(server_.URL());
    auto recording = [&](framework::Scope& s) {
      scope = &s;
      auto options = root(s);
      auto on_message = options->on_message;
      auto on_error = options->on_error;
      options->source = server_.URL() + path;
      options->on_message = [&rec, on_message](const std::string& text) {
        rec.messages.push_back(text);
        on_message(text);
      };
      options->on_error = [&rec, on_error](const WebError& error) {
        rec.errors.push_back(error);
        on_error(error);
      };
      options->on_navigation = [&rec](const Navigation& n) { rec.navigations.push_back(n); };
      options->on_load_finished = [&rec, &scope, action](const std::string& url) {
        rec.loads.push_back(url);
        if (rec.loads.size() != 1) return;
        scope->EvaluateScript(action, [&rec](base::Result<std::string> value) {
          rec.evaluated = value ? *value : "error: " + value.error().message();
        });
      };
      return options;
    };
    struct Watch {
      std::function<bool(const Recorded&)> finished;
      Recorded* rec;
      framework::Scope** scope;
      gint64 until;
    } watch{finished, &rec, &scope, g_get_monotonic_time() + 30 * G_USEC_PER_SEC};
    g_timeout_add(20, [](gpointer data) -> gboolean {
      auto* w = static_cast<Watch*>(data);
      if (!*w->scope) return G_SOURCE_CONTINUE;
      bool timed_out = g_get_monotonic_time() > w->until;
      if (!timed_out && !(w->rec->loads.size() > 0 && w->finished(*w->rec))) return G_SOURCE_CONTINUE;
      (*w->scope)->Quit();
      return G_SOURCE_REMOVE;
    }, &watch);
    auto ran = app.Run({"Tarvio"}, recording, framework::WindowOptions{});
    EXPECT_TRUE(ran) << ran.error().message();
    return rec;
  }

  fakehttp::Server other_{[](const fakehttp::Request&, fakehttp::ResponseWriter& w) { w.Reply(200, "other"); }};
  fakehttp::Server server_{[this](const fakehttp::Request& r, fakehttp::ResponseWriter& w) {
    fakehttp::Headers html = {{"Content-Type", "text/html"}};
    if (r.target == "/") return w.Reply(200, Page("", other_.port()), html);
    if (r.target == "/nobridge") return w.Reply(200, Page("<script>delete window.velk;</script>", other_.port()), html);
    if (r.target == "/zh") return w.Reply(200, kChinesePage, html);
    if (r.target == "/second") return w.Reply(200, "<!doctype html><p>second</p>", html);
    w.Reply(404, "not found");
  }};

  static inline xvfb::Server* xvfb_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  static inline fs::path* data_ = nullptr;
};

TEST_F(WindowTest, TheAllowedLinkOpensInTheBrowserAndOthersAreDropped) {
  // The other host's message is handled before the allowed one's.
  auto rec = Run("/", "document.getElementById('other').click(); document.getElementById('inner').click();",
                 [](const Recorded& r) { return !r.opened.empty(); });
  EXPECT_EQ(rec.opened, std::vector<std::string>{kAllowed});
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[0], R"({"type":"tarvio:open-external","url":"https://evil.example/x"})");
  EXPECT_EQ(rec.messages[1], R"({"type":"tarvio:open-external","url":"https://auth.openai.com/log-in"})");
  // The page never went anywhere.
  EXPECT_FALSE(rec.Navigated(kAllowed));
  EXPECT_FALSE(rec.Navigated("https://evil.example/x"));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.loads.size(), 1u);
}

TEST_F(WindowTest, HttpLinksAndOtherLocalPortsAreRefused) {
  std::string port = "http://127.0.0.1:" + std::to_string(other_.port()) + "/";
  auto rec = Run("/", "document.getElementById('plain').click(); document.getElementById('port').click();",
                 [&](const Recorded& r) { return r.Refused("http://auth.openai.com/x") && r.Refused(port); });
  EXPECT_TRUE(rec.Refused("http://auth.openai.com/x"));
  EXPECT_TRUE(rec.Refused(port));
  for (const auto& e : rec.errors) {
    EXPECT_EQ(e.domain, "");
    EXPECT_EQ(e.code, 0);
  }
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_TRUE(other_.Requests().empty());
}

TEST_F(WindowTest, SameOriginLinksNavigateInsideTheWindow) {
  auto rec = Run("/", "document.getElementById('same').click();", [](const Recorded& r) { return r.loads.size() == 2; });
  ASSERT_EQ(rec.loads.size(), 2u);
  EXPECT_EQ(rec.loads[1], server_.URL() + "/second");
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(WindowTest, WindowOpenOfAnythingButAnExternalHttpsPageFallsThrough) {
  auto rec = Run("/",
                 "window.open(); window.open('http://auth.openai.com/x'); window.open('/second');"
                 "window.open('https://auth.openai.com/popup');",
                 [](const Recorded& r) { return r.loads.size() == 2 && !r.opened.empty(); });
  // Refused by the access policy, not handed over by the script.
  EXPECT_TRUE(rec.Refused("http://auth.openai.com/x"));
  ASSERT_TRUE(rec.Navigated(server_.URL() + "/second"));
  EXPECT_TRUE(std::ranges::any_of(rec.navigations, [](const Navigation& n) { return n.new_window && n.admitted; }));
  EXPECT_EQ(rec.opened, std::vector<std::string>{"https://auth.openai.com/popup"});
  // window.open() asks for an empty window, which the policy refuses.
  EXPECT_TRUE(std::ranges::any_of(rec.navigations, [](const Navigation& n) { return n.new_window && n.url.empty(); }));
  EXPECT_EQ(rec.messages.size(), 1u);
}

TEST_F(WindowTest, WithoutThePageBridgeTheRefusedNavigationStillOpensTheAllowedHost) {
  auto rec = Run("/nobridge", "document.getElementById('other').click(); document.getElementById('allowed').click();",
                 [](const Recorded& r) { return !r.opened.empty(); });
  EXPECT_EQ(rec.opened, std::vector<std::string>{kAllowed});
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_TRUE(rec.Refused("https://evil.example/x"));
  EXPECT_TRUE(rec.Refused(kAllowed));
}

TEST_F(WindowTest, AProxyOfTheEnvironmentDoesNotStandBetweenTheWindowAndItsServer) {
  // Nothing listens on port 9 of the loopback.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy"), ::unsetenv("NO_PROXY");
  auto rec = Run("/", "document.getElementById('same').click();", [](const Recorded& r) { return r.loads.size() == 2; });
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(rec.loads.size(), 2u);
  for (const auto& e : rec.errors) ADD_FAILURE() << e.url << ": " << e.message;
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(WindowTest, ChineseTextIsDrawnInAFontThatHoldsIt) {
  auto rec = Run("/zh",
                 "var h = document.querySelector('h1');"
                 "document.documentElement.lang + '\\n' + getComputedStyle(h).fontFamily + '\\n' + h.textContent",
                 [](const Recorded& r) { return r.evaluated.has_value(); });
  ASSERT_TRUE(rec.evaluated);
  std::istringstream lines(*rec.evaluated);
  std::string language, family, heading;
  std::getline(lines, language), std::getline(lines, family), std::getline(lines, heading);
  ASSERT_EQ(language, "zh-CN") << *rec.evaluated;
  ASSERT_EQ(heading, "Tarvio 后端空白页");
  EXPECT_EQ(MissingCharacters(family, language, heading), "")
      << "no font for " << family << " in " << language << " (scripts/setup installs one)";
}

}  // namespace
}  // namespace tarvio::desktop
