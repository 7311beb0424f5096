/*
 * Runs both adapters over a real Session that talks to a fake adb, and checks that field values
 * survive the conversion. SetUp registers one phone with a screen, power state, focus and app
 * list; Open then builds a session on it, which each test wraps in the adapter it is about.
 */
#include "server/internal/phonebind/phonebind.h"

#include <gtest/gtest.h>

#include "testing/fake-adb/harness.h"

namespace tarvio::phonebind {
namespace {

constexpr const char* kSerial = "R58M";
// A frame holding one password field. The four bounds of the inner node all differ, so a mixed-up
// edge shows in the checks.
constexpr const char* kXml =
    "<hierarchy><node class='a.Frame' bounds='[0,0][1080,2400]'>"
    "<node text='secret' password='true' clickable='true' resource-id='x:id/pw' bounds='[1,2][3,4]'/>"
    "</node></hierarchy>";

class PhoneBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddPhone(kSerial, {{"ui_xml", kXml},
                             {"power", {{"awake", true}, {"locked", true}, {"secure", true}}},
                             {"focus", {{"package", "com.tencent.mm"}, {"activity", ".ui.LauncherUI"}, {"user", 10}}},
                             {"packages", {{{"package", "com.tencent.mm"}, {"third_party", true}}}}});
  }
  std::unique_ptr<phone::Session> Open() {
    auto s = phone::NewSession(kSerial, "", "");
    EXPECT_TRUE(s);
    // The session is a unique_ptr inside the result and so has to be moved out.
    return std::move(*s);
  }
  base::ContextPtr ctx_ = base::Context::Background(std::make_shared<base::ManualClock>());
  fakeadb::FakeAdb fake_;
};

TEST_F(PhoneBindTest, ToolsSeeTheSessionsRecords) {
  auto tools = ForTools(Open());
  EXPECT_EQ(tools->Serial(), kSerial);
  auto ready = tools->EnsureReady(ctx_);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(ready->awake && ready->locked && ready->secure);
  auto nodes = tools->Hierarchy(ctx_);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  const auto& pw = (*nodes)[1];
  EXPECT_EQ(pw.parent, 0);
  EXPECT_EQ(pw.depth, 1);
  // The XML says 'secret', yet the text arrives blank. The adapter copies text unchanged, so the
  // blanking happens below it.
  EXPECT_EQ(pw.text, "");
  // The XML gives no enabled attribute, so this also pins that a node without one counts as
  // enabled.
  EXPECT_TRUE(pw.password && pw.clickable && pw.enabled);
  EXPECT_EQ(pw.resource_id, "x:id/pw");
  EXPECT_EQ(std::vector<int>(pw.bounds, pw.bounds + 4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ((*nodes)[0].class_name, "a.Frame");
  auto apps = tools->Apps(ctx_, true);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_TRUE((*apps)[0].third_party);
  auto shot = tools->Screenshot(ctx_);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1080);
  EXPECT_TRUE(tools->Close(ctx_));
}

TEST_F(PhoneBindTest, FlowsSeeTheSessionsRecords) {
  fake_.PatchPhone(kSerial, {{"power", {{"locked", false}}}});
  auto flows = ForFlows(std::shared_ptr<phone::Session>(Open()));
  auto fg = flows->Foreground(ctx_);
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->Package, "com.tencent.mm");
  EXPECT_EQ(fg->User, 10);
  auto nodes = flows->Hierarchy(ctx_);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].Bounds.Right, 3);
  EXPECT_EQ((*nodes)[1].ResourceID, "x:id/pw");
  EXPECT_TRUE((*nodes)[1].Clickable);
  // An error becomes "" here and so fails the comparison instead of being read as a value.
  EXPECT_EQ(flows->ResolveApp(ctx_, "wechat").value_or(""), "com.tencent.mm");
  EXPECT_TRUE(flows->Tap(ctx_, 5, 5));
  // The tap must be the last command adb received, with its coordinates as separate arguments.
  EXPECT_EQ(fake_.Commands().back(), (std::vector<std::string>{"shell", "input", "tap", "5", "5"}));
}

}  // namespace
}  // namespace tarvio::phonebind
