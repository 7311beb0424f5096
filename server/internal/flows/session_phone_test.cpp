/*
 * Runs a three-step flow from its YAML text down to the input that a fake adb records. The fake
 * phone gets its app list and one fixed screen, then a session is opened on its serial and adapted
 * for the interpreter. The checks go from the run's own report to what reached the phone.
 */
#include <gtest/gtest.h>

#include "server/internal/flows/interpreter.h"
#include "server/internal/phonebind/phonebind.h"
#include "testing/fake-adb/harness.h"

namespace tarvio::flows {
namespace {

constexpr const char* kSerial = "emulator-5554";

// The real path: interpreter, phone Session, adb (the fake one).
TEST(SessionPhoneTest, FlowRunsOnASession) {
  fakeadb::FakeAdb fake;
  // The screen holds both texts from the start, so the last step does not depend on the tap
  // changing anything. Patterns match whole texts, so 保存 does not also select 已保存.
  fake.AddPhone(kSerial,
                {{"packages", fakeadb::Json::array({{{"package", "com.example.notes"},
                                                     {"third_party", true},
                                                     {"launcher", ".Main"}}})},
                 {"ui_xml",
                  "<hierarchy rotation=\"0\">"
                  "<node index=\"0\" text=\"\" class=\"android.widget.FrameLayout\" package=\"com.example.notes\" "
                  "bounds=\"[0,0][1080,2400]\">"
                  "<node index=\"0\" text=\"保存\" resource-id=\"com.example.notes:id/save\" clickable=\"true\" "
                  "class=\"android.widget.Button\" package=\"com.example.notes\" bounds=\"[100,200][300,260]\"/>"
                  "<node index=\"1\" text=\"已保存\" class=\"android.widget.TextView\" package=\"com.example.notes\" "
                  "bounds=\"[0,300][1080,400]\"/>"
                  "</node></hierarchy>"}});
  auto session = phone::NewSession(kSerial, "", "/srv/scrcpy-server");
  ASSERT_TRUE(session) << session.error().message();
  auto flow_phone = phonebind::ForFlows(std::shared_ptr<phone::Session>(std::move(*session)));
  AllowAll guard;
  auto ctx = base::Context::Background(std::make_shared<base::ManualClock>());

  RunResult r = NewInterpreter(*flow_phone, nullptr, guard)
                    ->Run(ctx,
                          "appId: com.example.notes\n---\n"
                          "- launchApp\n"
                          "- tapOn: 保存\n"
                          "- assertVisible: 已保存\n",
                          {});
  ASSERT_EQ(r.Status, "passed") << r.Message << "\n" << r.Log();
  EXPECT_EQ(r.Steps.size(), 3u);
  EXPECT_EQ(r.Steps[0].Label, "打开 com.example.notes");
  EXPECT_EQ(r.Steps[1].Label, "点击 文字“保存”");
  // The root's empty text is skipped, which leaves the two texts in tree order.
  EXPECT_EQ(r.ScreenText, (std::vector<std::string>{"保存", "已保存"}));
  EXPECT_FALSE(r.FinalShot.empty());

  auto inputs = fake.Phone(kSerial)["inputs"];
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.back()["action"], "tap");
  // The tap lands in the middle of the button's bounds [100,200][300,260]: (100+300)/2 = 200 and
  // (200+260)/2 = 230.
  EXPECT_EQ(inputs.back()["args"], (fakeadb::Json::array({"200", "230"})));
  auto unexpected = fake.Unexpected();
  // The message is evaluated just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front().dump();
}

}  // namespace
}  // namespace tarvio::flows
