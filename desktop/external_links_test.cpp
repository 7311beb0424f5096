/*
 * Checks both roads out of the window, page messages and refused navigations, and the gate they
 * share. Each table pairs an input with the URL expected back, or nullopt for a refusal. The
 * gate's own table covers the URL forms, so the other two concentrate on what surrounds the URL:
 * the message's shape and the error's domain and code.
 */
#include "desktop/external_links.h"

#include <gtest/gtest.h>

namespace tarvio::desktop {
namespace {

const std::string kAt8192 = "https://auth.openai.com/" + std::string(8192 - 24, 'a');

TEST(ExternalLinksTest, OnlyHttpsPagesOfTheSignInHostLeave) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"https://auth.openai.com/log-in?x=1", "https://auth.openai.com/log-in?x=1"},
      {"https://AUTH.OpenAI.com/Path", "https://AUTH.OpenAI.com/Path"},
      {"HTTPS://auth.openai.com/a", "https://auth.openai.com/a"},
      {"https://auth.openai.com", "https://auth.openai.com/"},
      {"https://auth.openai.com:443/a", "https://auth.openai.com:443/a"},
      {"https://auth.openai.com:8443/a", std::nullopt},
      {"http://auth.openai.com/a", std::nullopt},
      {"https://user@auth.openai.com/a", std::nullopt},
      {"https://user:pw@auth.openai.com/a", std::nullopt},
      {"https://auth.openai.com@evil.example/a", std::nullopt},
      {"https://auth.openai.com\\@evil.example/a", std::nullopt},
      {"https:auth.openai.com", std::nullopt},
      {"https:/auth.openai.com", std::nullopt},
      {"https://evil.example/auth.openai.com", std::nullopt},
      {"https://auth.openai.com.evil.example/", std::nullopt},
      {"https://openai.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"auth.openai.com", std::nullopt},
      {"", std::nullopt},
      {kAt8192, kAt8192},
      {kAt8192 + "a", std::nullopt},
  };
  // Guards the two boundary rows: if the prefix changed length, they would no longer sit at 8192
  // and 8193.
  ASSERT_EQ(kAt8192.size(), 8192u);
  for (const auto& c : cases) {
    // Cut to 80 characters, so that a failing boundary row does not print 8 KB.
    EXPECT_EQ(allowedExternalURL(c.text), c.want) << c.text.substr(0, 80);
  }
}

// Key order and extra members do not matter, but the type must match exactly, case included. A
// bare URL is not JSON and is refused although the gate would take it.
TEST(ExternalLinksTest, PageMessages) {
  struct Case {
    std::string message;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"type":"tarvio:open-external","url":"https://auth.openai.com/x"})", "https://auth.openai.com/x"},
      {R"({"url":"https://auth.openai.com/x","type":"tarvio:open-external","extra":1})", "https://auth.openai.com/x"},
      {R"({"type":"tarvio:open-external","url":"https://evil.example/x"})", std::nullopt},
      {R"({"type":"Tarvio:open-external","url":"https://auth.openai.com/x"})", std::nullopt},
      {R"({"type":"tarvio:open","url":"https://auth.openai.com/x"})", std::nullopt},
      {R"({"type":"tarvio:open-external","url":7})", std::nullopt},
      {R"({"type":"tarvio:open-external"})", std::nullopt},
      {R"(["tarvio:open-external","https://auth.openai.com/x"])", std::nullopt},
      {"null", std::nullopt},
      {"https://auth.openai.com/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(externalURLFromMessage(c.message), c.want) << c.message;
}

// The last two rows carry an allowed URL and differ from a refusal only in domain or code, which
// alone must keep them from opening.
TEST(ExternalLinksTest, RefusedNavigations) {
  struct Case {
    framework::WebError error;
    std::optional<std::string> want;
  } cases[] = {
      {{"https://auth.openai.com/x", "", 0, "refused"}, "https://auth.openai.com/x"},
      {{"https://evil.example/x", "", 0, "refused"}, std::nullopt},
      {{"http://auth.openai.com/x", "", 0, "refused"}, std::nullopt},
      {{"https://auth.openai.com/x", "WebKitNetworkError", 0, "failed"}, std::nullopt},
      {{"https://auth.openai.com/x", "", 302, "failed"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedExternalNavigation(c.error), c.want) << c.error.url;
}

TEST(ExternalLinksTest, TheWindowBelongsToTheServerAlone) {
  localAccess access("http://127.0.0.1:4321");
  // The origin is passed on as given, without a trailing slash.
  EXPECT_EQ(access.WebOrigins(), std::vector<std::string>{"http://127.0.0.1:4321"});
  EXPECT_TRUE(access.Allows({"notification", "http://127.0.0.1:4321/", ""}));
}

}  // namespace
}  // namespace tarvio::desktop
