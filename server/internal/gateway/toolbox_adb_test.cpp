// The toolbox on the real phone Session, over the fake adb.

#include <gtest/gtest.h>

#include "server/internal/gateway/toolbox.h"
#include "server/internal/phone/session.h"
#include "server/internal/phonebind/phonebind.h"
#include "testing/fake-adb/harness.h"

namespace tarvio::gateway {
namespace {

using base::Json;

// The three calls share one box and one fake phone, and each patch builds on the state before it.
// The refusals therefore show an order: the second patch leaves the foreground at user 10, yet the
// lock is what gets reported.
TEST(ToolboxAdbTest, GuardAndHierarchyOnTheSession) {
  fakeadb::FakeAdb fake;
  // The frame has neither text nor a click flag, so it is missing from the expected nodes. The
  // send button comes first in the XML but second in the result, which is sorted by top: 100
  // before 2200. The password field keeps its flag and bounds and loses its text.
  fake.AddPhone(
      "R58M", {{"ui_xml",
                "<hierarchy><node class='a.Frame' bounds='[0,0][1080,2400]'>"
                "<node text='发送' clickable='true' resource-id='com.example:id/send' bounds='[900,2200][1060,2300]'/>"
                "<node text='123456' password='true' clickable='true' bounds='[0,100][1080,200]'/>"
                "</node></hierarchy>"},
               {"power", {{"awake", true}, {"locked", false}, {"secure", false}}},
               {"focus", {{"package", "com.example.notes"}, {"activity", ".Main"}, {"user", 0}}}});
  auto session = phone::NewSession("R58M", "", "");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto box = NewToolbox("conv-1", phonebind::ForTools(std::move(*session)), nullptr, nullptr, "/tmp", Json::object());
  auto ctx = base::Context::Background(std::make_shared<base::ManualClock>());
  // Without a bound run the calls below would be refused before they reach the guard.
  box->BeginRun(base::Context::WithCancel(ctx));

  ToolOutcome tree = box->Call(ctx, "phone_get_ui_hierarchy", Json::object(), nullptr);
  ASSERT_FALSE(tree.is_error) << tree.result.dump();
  EXPECT_EQ(tree.result["nodes"], Json::parse(R"([
      {"bounds":[0,100,1080,200],"clickable":true,"password":true},
      {"bounds":[900,2200,1060,2300],"clickable":true,"id":"send","text":"发送"}])"));

  fake.PatchPhone("R58M", {{"focus", {{"user", 10}}}});
  EXPECT_EQ(box->Call(ctx, "phone_get_ui_hierarchy", Json::object(), nullptr).result["error"],
            "the foreground app runs as Android user 10, which is not allowed by this conversation policy");

  fake.PatchPhone("R58M", {{"power", {{"locked", true}, {"secure", true}}}});
  EXPECT_EQ(box->Call(ctx, "phone_get_ui_hierarchy", Json::object(), nullptr).result["error"],
            "the phone is locked with a PIN, pattern or password; a human must unlock it");

  // One dump over three calls shows that both refusals came before the hierarchy was read.
  int dumps = 0;
  for (const auto& cmd : fake.Commands()) {
    for (const auto& word : cmd) dumps += word == "uiautomator";
  }
  EXPECT_EQ(dumps, 1);
  EXPECT_TRUE(fake.Unexpected().empty());
  EXPECT_TRUE(box->Close().has_value());
}

}  // namespace
}  // namespace tarvio::gateway
