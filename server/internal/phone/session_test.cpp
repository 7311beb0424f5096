/*
 * Drives phone sessions against a fake adb and compares results, error texts and the exact
 * commands the phone received. SessionTest builds a session for the main display, where input and
 * reads both travel through adb. BackgroundTest adds one for display 7, whose touches, keys and
 * pastes go to a recording control sender while screenshots, launches and focus reads stay on adb.
 * Contexts and recorder share one manual clock, so waits cost no real time and their lengths can
 * be asserted. Shells() moves a cursor through the command log, so a test calls it once to discard
 * earlier traffic before checking a step.
 */
#include "server/internal/phone/session.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake-adb/harness.h"

namespace tarvio::phone {
namespace {

using namespace std::chrono_literals;
using fakeadb::FakeAdb;
using fakeadb::Json;
namespace fs = std::filesystem;

// The serial also appears in expected adb error texts, so those are built from this constant
// instead of being spelled out.
constexpr const char* kSerial = "emulator-5554";
using Cmds = std::vector<std::vector<std::string>>;

// Several tests depend on this mix. Two packages contain "notes", which makes that search
// ambiguous; systemui has no launcher, which makes it impossible to start on a background display;
// and the count of five is asserted when all apps are listed.
const Json kPackages = Json::array({
    {{"package", "com.android.settings"}, {"third_party", false}, {"launcher", ".Settings"}},
    {{"package", "com.android.systemui"}, {"third_party", false}, {"launcher", nullptr}},
    {{"package", "com.tencent.mm"}, {"third_party", true}, {"launcher", "com.tencent.mm.ui.LauncherUI"}},
    {{"package", "com.example.notes"}, {"third_party", true}, {"launcher", ".Main"}},
    {{"package", "org.example.notes.pro"}, {"third_party", true}, {"launcher", ".Main"}},
});

// Gives each test a fresh fake phone and a main-display session on it. Members are destroyed in
// reverse order, so the session goes before the fake adb it talks to.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddPhone(kSerial, {{"packages", kPackages}});
    // Creating this session sends no command to the phone: the hierarchy and input tests compare
    // Shells() from the very start with only their own commands.
    auto s = NewSession(kSerial, "", "/srv/scrcpy-server");
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
  }
  void TearDown() override {
    auto unexpected = fake_.Unexpected();
    // The streamed part runs only when the expectation fails, which means the list has an entry,
    // so front() is not reached on an empty list.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front().dump();
  }

  // A context whose waits pass instantly.
  base::ContextPtr Ctx() { return base::Context::Background(clock_); }
  // The shell commands the phone received since the last call.
  Cmds Shells() {
    // Takes whatever was logged after seen_ and then moves seen_ to the end of the log. Calling it
    // and dropping the result is therefore the way to skip commands sent by setup or an earlier
    // case.
    Cmds out;
    auto all = fake_.Commands();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i]);
    seen_ = all.size();
    return out;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  FakeAdb fake_;
  std::unique_ptr<Session> session_;
  size_t seen_ = 0;
};

// Walks the session through the screen and lock states and checks the answer, the commands and the
// time spent together. A locked phone reports NotificationShade as its foreground, while an open
// one reports the launcher.
TEST_F(SessionTest, EnsureReadyWakesAndReadsTheLock) {
  struct Case {
    const char* name;
    Json power;
    bool stays_asleep;
    bool awake, locked, secure;
    std::optional<std::string> package;
  };
  const std::vector<Case> cases = {
      {"awake and open", {{"awake", true}, {"locked", false}}, false, true, false, false, "com.android.launcher3"},
      {"asleep, wakes", {{"awake", false}, {"locked", false}}, false, true, false, false, "com.android.launcher3"},
      {"asleep for good", {{"awake", false}}, true, false, false, false, "com.android.launcher3"},
      {"plain lock", {{"awake", true}, {"locked", true}, {"secure", false}}, false, true, true, false,
       "NotificationShade"},
      {"secure lock", {{"awake", true}, {"locked", true}, {"secure", true}}, false, true, true, true,
       "NotificationShade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are set for every case, so the phone that refused to wake in one case does not
    // stay that way for the next.
    fake_.PatchPhone(kSerial, {{"power", c.power}, {"stays_asleep", c.stays_asleep}});
    Shells();
    auto start = clock_->Now();
    auto r = session_->EnsureReady(Ctx());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Awake, c.awake);
    EXPECT_EQ(r->Locked, c.locked);
    EXPECT_EQ(r->Secure, c.secure);
    ASSERT_TRUE(r->Foreground);
    EXPECT_EQ(r->Foreground->Package, c.package);
    EXPECT_EQ(r->KeyboardWarning, "");
    // The three reads go as one round trip, again after a wake-up.
    const std::vector<std::string> reads = {"shell", "dumpsys", "power", ";", "dumpsys", "window", "policy",
                                            ";", "dumpsys", "window", "windows"};
    // Derived from the state before the call, not from the result. "asleep for good" therefore
    // also expects the wake key and a second read, although its Awake ends up false.
    bool woke = !c.power.value("awake", true);
    Cmds expected = woke ? Cmds{reads, {"shell", "input", "keyevent", "KEYCODE_WAKEUP"}, reads} : Cmds{reads};
    EXPECT_EQ(Shells(), expected);
    if (woke) {
      // Waking costs exactly 700 ms on the manual clock, whether or not the phone then turns on. A
      // changed pause between the wake key and the second read shows up here.
      EXPECT_EQ(clock_->Now() - start, 700ms);
    }
  }
}

// Separates the one read that is essential from the two that are optional. A failed policy read
// leaves Locked false and a failed windows read leaves Foreground empty, but a failed power read
// fails the whole call.
TEST_F(SessionTest, EnsureReadyFailsOnlyWhenThePowerCannotBeRead) {
  fake_.PatchPhone(kSerial, {{"power", {{"awake", true}, {"locked", true}}}});
  // What a failed read printed does not count.
  fake_.Respond({.cmd = {"shell", "dumpsys", "window", "policy"}, .out = "mShowingLockscreen=true\n", .exit = 1,
                 .times = 1});
  // The phone really is locked and the failing read even prints a lock line, so a false Locked
  // below can only mean that output with a non-zero exit was thrown away.
  auto no_policy = session_->EnsureReady(Ctx());
  ASSERT_TRUE(no_policy) << no_policy.error().message();
  EXPECT_FALSE(no_policy->Locked);
  EXPECT_TRUE(no_policy->Foreground);

  // Same idea for the focus: the text is a perfectly parsable focus line, and only the exit status
  // 1 keeps it out of the result. The policy read works again because its canned answer was good
  // for one use, so Locked is true this time.
  fake_.Respond({.cmd = {"shell", "dumpsys", "window", "windows"},
                 .out = "  mCurrentFocus=Window{4f u0 com.example.app/com.example.app.Main}\n", .exit = 1,
                 .times = 1});
  auto no_front = session_->EnsureReady(Ctx());
  ASSERT_TRUE(no_front) << no_front.error().message();
  EXPECT_TRUE(no_front->Locked);
  EXPECT_FALSE(no_front->Foreground);

  // The failed read's own message, as when it ran alone.
  fake_.Respond({.cmd = {"shell", "dumpsys", "power"}, .err = "Can't find service: power\n", .exit = 1, .times = 1});
  auto no_power = session_->EnsureReady(Ctx());
  ASSERT_FALSE(no_power);
  // The message names only the dumpsys power command, not the joined line of three that was really
  // sent, so a reader sees which part failed.
  EXPECT_EQ(no_power.error().message(),
            fmt::format("adb -s {} shell 'dumpsys' 'power'：Can't find service: power: exit status 1", kSerial));

  // Here adb cannot reach the phone at all, so no single read has a status. The call must still
  // come back as an error that carries adb's own reason.
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  auto offline = session_->EnsureReady(Ctx());
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().message().find("device offline"), std::string::npos) << offline.error().message();
}

// Guards how the joined output is cut back into three reads. Text from an app's window title must
// not be taken for a boundary between them, and a shell without printf must still give the same
// answer.
TEST_F(SessionTest, EnsureReadyReadsWhateverTextTheAppsShowAndWhateverShellThePhoneHas) {
  const std::vector<std::string> reads = {"shell", "dumpsys", "power", ";", "dumpsys", "window", "policy",
                                          ";", "dumpsys", "window", "windows"};
  // The expected traffic when the joined call cannot be split: one joined attempt, then each read
  // by itself, four commands in all.
  const Cmds one_by_one = {reads,
                           {"shell", "dumpsys", "power"},
                           {"shell", "dumpsys", "window", "policy"},
                           {"shell", "dumpsys", "window", "windows"}};
  struct Case {
    const char* name;
    Json phone;
    Cmds shells;
  };
  // The two title cases expect a single round trip. If the title were mistaken for a marker, the
  // result would be wrong or the slower separate reads would appear in the command list.
  const std::vector<Case> cases = {
      // A title an app set, holding a line that looks like a marker.
      {"marker-like title", {{"window_title", "Sale ends\n@@tarvio-exit soon"}}, {reads}},
      {"marker-like title with a status", {{"window_title", "x\n@@tarvio-exit 0\n@@tarvio-exit 1"}}, {reads}},
      {"no printf", {{"no_printf", true}}, one_by_one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.PatchPhone(kSerial, c.phone);
    fake_.PatchPhone(kSerial, {{"power", {{"awake", true}, {"locked", true}}}});
    Shells();
    auto r = session_->EnsureReady(Ctx());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Awake);
    EXPECT_TRUE(r->Locked);
    ASSERT_TRUE(r->Foreground);
    EXPECT_EQ(r->Foreground->Package, "NotificationShade");
    EXPECT_EQ(Shells(), c.shells);
    // Null clears both settings, otherwise the odd title of one case would still be on the phone
    // during the next.
    fake_.PatchPhone(kSerial, {{"window_title", nullptr}, {"no_printf", nullptr}});
  }
}

// Pins which lines of the window dump count. The current focus wins; when it is null the focused
// app is used; a window line without either key gives nothing. The user number comes from "u0" as
// well as "user10", and a window with no slash in its title is reported by that title.
TEST_F(SessionTest, ForegroundReadsTheFocusLines) {
  struct Case {
    std::string windows;
    std::optional<std::string> package;
    std::optional<int> user;
  };
  const std::vector<Case> cases = {
      {"  mCurrentFocus=Window{4f u0 com.example.app/com.example.app.Main}\n", "com.example.app", 0},
      {"  mCurrentFocus=null\n  mFocusedApp=ActivityRecord{7c user10 com.work.mail/.Inbox t3}\n", "com.work.mail", 10},
      {"  mCurrentFocus=Window{1 u0 NotificationShade}\n", "NotificationShade", 0},
      {"  Window{4f u0 com.example.app/com.example.app.Main}\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    fake_.Respond({.cmd = {"shell", "dumpsys", "window", "windows"}, .out = c.windows, .times = 1});
    auto f = session_->Foreground(Ctx());
    // After this check both sides agree on having a value, which makes it valid to dereference the
    // expected package below. Every case with a package also has a user.
    ASSERT_EQ(f.has_value(), c.package.has_value());
    if (f) {
      EXPECT_EQ(f->Package, *c.package);
      EXPECT_EQ(f->User, c.user);
      EXPECT_EQ(base::DumpJson(ToJson(*f)), fmt::format("{{\"package\":\"{}\",\"user\":{}}}", *c.package, *c.user));
    }
  }
  // A failing dump gives the same empty result as one without focus lines, so a caller of
  // Foreground cannot tell the two apart.
  fake_.Respond({.cmd = {"shell", "dumpsys", "window", "windows"}, .exit = 1, .times = 1});
  EXPECT_FALSE(session_->Foreground(Ctx()));
}

// Feeds the parser a dump with one node that has no bounds and one node inside a foreign element.
// Four nodes must survive, in document order, with Index being the position in that list and
// Parent an index into it.
TEST(HierarchyTest, ParseKeepsDepthsParentsAndHidesPasswords) {
  const std::string xml = R"(<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>
<hierarchy rotation="0">
  <node index="0" text="" class="android.widget.FrameLayout" package="com.example" bounds="[0,0][1080,2400]">
    <node text="no bounds" class="android.widget.LinearLayout" bounds="">
      <node text="Sign in" resource-id="com.example:id/ok" content-desc="ok" clickable="true" enabled="FALSE" bounds="[10,20][-30,40]"/>
      <node text="hunter2" password="true" focused="true" enabled="false" bounds="[1,2][3,4]"/>
    </node>
    <other><node text="inside other" checked="true" scrollable="true" bounds="[5,5][6,6]"/></other>
  </node>
</hierarchy>)";
  auto nodes = ParseHierarchy(xml);
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 4u);
  const auto& root = (*nodes)[0];
  EXPECT_EQ(root.Depth, 0);
  EXPECT_FALSE(root.Parent);
  EXPECT_EQ(root.Bounds.Right, 1080);
  EXPECT_EQ(root.Bounds.Bottom, 2400);
  EXPECT_TRUE(root.Enabled);  // absent counts as enabled
  // The node above this one is dropped for its empty bounds but still counts as level 1, so the
  // depth is 2 while Parent skips to the nearest kept ancestor, index 0.
  const auto& ok = (*nodes)[1];
  EXPECT_EQ(ok.Index, 1);
  EXPECT_EQ(ok.Depth, 2);  // the dropped node still deepens
  EXPECT_EQ(ok.Parent, 0);
  EXPECT_EQ(ok.ResourceID, "com.example:id/ok");
  EXPECT_EQ(ok.Desc, "ok");
  EXPECT_TRUE(ok.Clickable);
  EXPECT_TRUE(ok.Enabled);  // only exactly "false" disables
  // Negative coordinates are kept as they are, not clamped to the screen or rejected as bad
  // bounds.
  EXPECT_EQ(ok.Bounds.Right, -30);
  // The typed password is blanked, but the node and its flags stay, so a caller can still see that
  // a password field is there and where it is.
  const auto& password = (*nodes)[2];
  EXPECT_EQ(password.Text, "");
  EXPECT_TRUE(password.Password);
  EXPECT_FALSE(password.Enabled);
  // The wrapping element adds no depth, yet the root is still the parent. Depth is thus not always
  // the parent's depth plus one, and code that rebuilds the tree should follow Parent.
  const auto& inside = (*nodes)[3];
  EXPECT_EQ(inside.Depth, 0);  // only node-in-node nesting deepens
  EXPECT_EQ(inside.Parent, 0);
  // Fixes key names and order of the JSON. The resource id appears as "id", bounds as left, top,
  // right, bottom, and absent attributes as empty strings.
  EXPECT_EQ(base::DumpJson(ToJson(ok)),
            R"({"index":1,"depth":2,"parent":0,"class":"","package":"","text":"Sign in","desc":"ok",)"
            R"("id":"com.example:id/ok","bounds":[10,20,-30,40],"clickable":true,"enabled":true,)"
            R"("scrollable":false,"focused":false,"checked":false,"password":false})");
  // An element left open is a parse error for the whole dump; the node already read is not
  // returned as a partial result.
  auto broken = ParseHierarchy("<hierarchy><node bounds='[0,0][1,1]'>");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("解析 UI 层级："));

  // Deep nesting is read level by level; past the cap it fails instead of
  // overflowing the stack.
  auto nested = [](int depth) {
    // Builds a chain in which each node is the only child of the one before, so node i has depth i
    // and parent i-1. With 5000 levels the last one has depth 4999 and parent 4998.
    std::string xml = "<hierarchy>";
    for (int i = 0; i < depth; ++i) xml += "<node bounds='[0,0][1,1]'>";
    for (int i = 0; i < depth; ++i) xml += "</node>";
    return xml + "</hierarchy>";
  };
  auto deep = ParseHierarchy(nested(5000));
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(deep->back().Depth, 4999);
  EXPECT_EQ(deep->back().Parent, 4998);
  auto too_deep = ParseHierarchy(nested(200000));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "解析 UI 层级：exceeded max depth");
}

// Follows the dump file through success, a file that vanishes, a dump that fails and an
// unreachable phone. The three steps are joined with ";" and not "&&", so the removal runs
// whatever happened before it.
TEST_F(SessionTest, HierarchyDumpsReadsAndRemovesTheFile) {
  fake_.PatchPhone(kSerial, {{"ui_xml", "<hierarchy><node text='hi' bounds='[0,0][10,10]'/></hierarchy>"}});
  auto nodes = session_->Hierarchy(Ctx());
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Text, "hi");
  // Dump, read and clean-up in one round trip.
  const Cmds one_trip = {{"shell", "uiautomator", "dump", "/sdcard/window.xml", ";", "cat", "/sdcard/window.xml", ";",
                          "rm", "-f", "/sdcard/window.xml"}};
  EXPECT_EQ(Shells(), one_trip);
  EXPECT_FALSE(fake_.PhoneFileExists(kSerial, "/sdcard/window.xml"));

  // A dump file gone before it is read: the read's error, and still the clean-up.
  fake_.Respond({.cmd = {"shell", "uiautomator", "dump", "/sdcard/window.xml"}, .out = "dumped\n", .times = 1});
  auto missing = session_->Hierarchy(Ctx());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("cat: /sdcard/window.xml: No such file or directory"), std::string::npos);
  EXPECT_EQ(Shells(), one_trip);

  fake_.PatchPhone(kSerial, {{"ui_dump_fails", true}});
  auto failed = session_->Hierarchy(Ctx());
  ASSERT_FALSE(failed);
  // When the dump itself fails, its error is reported with a hint about device support, even
  // though the cat that follows in the same line has nothing to read either.
  EXPECT_EQ(failed.error().message(),
            fmt::format("读取 UI 层级失败（设备可能不支持 uiautomator dump）：adb -s {} shell 'uiautomator' 'dump' "
                        "'/sdcard/window.xml'：ERROR: could not get idle state.: exit status 1",
                        kSerial));
  EXPECT_EQ(Shells(), one_trip);

  // adb itself failing is the dump's failure too.
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  auto offline = session_->Hierarchy(Ctx());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().message().starts_with("读取 UI 层级失败（设备可能不支持 uiautomator dump）：adb -s "));
}

// Checks the exact input commands first and the refusals second. The accepted calls sit on the
// limits: coordinate 0, and durations of 1 and 60000 ms, whose neighbours 0 and 60001 are refused
// further down.
TEST_F(SessionTest, MainDisplayInputCommands) {
  auto ctx = Ctx();
  EXPECT_TRUE(session_->Tap(ctx, 0, 0));
  // A long press is a swipe that starts and ends on the same point, held for the given time.
  EXPECT_TRUE(session_->LongPress(ctx, 5, 6, 1));
  EXPECT_TRUE(session_->Swipe(ctx, 1, 2, 3, 4, 60000));
  // The input tool reads %s as a space, so "a b" is sent as "a%sb". Quotes, dollar signs, tabs and
  // stars pass through unchanged.
  EXPECT_TRUE(session_->TypeText(ctx, "a b"));
  EXPECT_TRUE(session_->TypeText(ctx, "it's \"x\" $HOME;\t*"));
  EXPECT_TRUE(session_->PressKey(ctx, "  Back "));
  // Clearing takes two commands, select all with Ctrl+A and then delete, so the first one must
  // work for the second to remove more than one character.
  EXPECT_TRUE(session_->ClearText(ctx));
  EXPECT_EQ(Shells(), (Cmds{{"shell", "input", "tap", "0", "0"},
                            {"shell", "input", "swipe", "5", "6", "5", "6", "1"},
                            {"shell", "input", "swipe", "1", "2", "3", "4", "60000"},
                            {"shell", "input", "text", "a%sb"},
                            {"shell", "input", "text", "it's%s\"x\"%s$HOME;\t*"},
                            {"shell", "input", "keyevent", "KEYCODE_BACK"},
                            {"shell", "input", "keycombination", "KEYCODE_CTRL_LEFT", "KEYCODE_A"},
                            {"shell", "input", "keyevent", "KEYCODE_DEL"}}));
  // Looks at the raw line, where each word is in single quotes. That quoting keeps the phone's
  // shell from expanding text such as $HOME. Index 3 is the fourth command, the first TypeText.
  EXPECT_EQ(fake_.Log()[3]["line"], "'input' 'text' 'a%sb'");

  struct Refused {
    const char* name;
    std::function<base::Status()> call;
    std::string message;
  };
  // The calls are stored as lambdas and run in the loop below. The text with a NUL is built with
  // an explicit length, because a plain literal would end at the NUL and pass as "a".
  const std::vector<Refused> refused = {
      {"tap", [&] { return session_->Tap(ctx, -1, 5); }, "坐标不能小于 0"},
      {"press 0", [&] { return session_->LongPress(ctx, 1, 1, 0); }, "坐标或按压时长无效"},
      {"press long", [&] { return session_->LongPress(ctx, 1, 1, 60001); }, "坐标或按压时长无效"},
      {"swipe 0", [&] { return session_->Swipe(ctx, 1, 1, 2, 2, 0); }, "坐标或滑动时长无效"},
      {"swipe neg", [&] { return session_->Swipe(ctx, 1, 1, -2, 2, 100); }, "坐标或滑动时长无效"},
      {"line feed", [&] { return session_->TypeText(ctx, "a\nb"); }, "暂不支持包含换行或控制字符的输入"},
      {"return", [&] { return session_->TypeText(ctx, "a\rb"); }, "暂不支持包含换行或控制字符的输入"},
      {"nul", [&] { return session_->TypeText(ctx, std::string("a\0b", 3)); }, "暂不支持包含换行或控制字符的输入"},
      {"menu", [&] { return session_->PressKey(ctx, "menu"); },
       "不支持按键 \"menu\"，可选：back、home、recents、enter、delete、tab、search"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto s = r.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), r.message);
  }
  EXPECT_TRUE(Shells().empty());  // refused before anything reached the phone

  // With select-all unavailable the call must report failure, with a message that says the device
  // is the reason and then gives adb's error.
  fake_.PatchPhone(kSerial, {{"keycombination_unsupported", true}});
  auto clear = session_->ClearText(ctx);
  ASSERT_FALSE(clear);
  EXPECT_TRUE(clear.error().message().starts_with("当前设备不支持通过 ADB 清空输入框：adb -s "));
}

// The size comes from the picture itself. Output that is not a PNG is an error even though the
// command succeeded, because adb's exit status says nothing about the bytes.
TEST_F(SessionTest, ScreenshotGivesPngAndSize) {
  auto shot = session_->Screenshot(Ctx());
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->Width, 1080);
  EXPECT_EQ(shot->Height, 2400);
  EXPECT_TRUE(shot->Png.starts_with("\x89PNG"));
  fake_.Respond({.cmd = {"exec-out", "screencap", "-p"}, .out = "garbage"});
  auto bad = session_->Screenshot(Ctx());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("设备截图不是有效 PNG："));
}

TEST_F(SessionTest, AppsListsLaunchableAndThirdParty) {
  // Lists one app that is not installed and leaves out org.example.notes.pro, which is. The
  // expected names thus show that an app needs to be in both the query answer and the installed
  // packages.
  fake_.Respond({.cmd = {"shell", "cmd", "package", "query-activities"},
                 .prefix = true,
                 .out = "4 activities found:\n  com.android.settings/.Settings\n  com.tencent.mm/.ui.LauncherUI\n"
                        "  com.ghost.app/.Main\n  com.example.notes/com.example.notes.Main\n"});
  auto apps = session_->Apps(Ctx(), false);
  ASSERT_TRUE(apps) << apps.error().message();
  std::vector<std::string> names;
  for (const auto& a : *apps) names.push_back(a.Package + (a.ThirdParty ? "+" : ""));
  // Sorted by package name: the query answer has tencent before notes, the result has them the
  // other way round.
  EXPECT_EQ(names, (std::vector<std::string>{"com.android.settings", "com.example.notes+", "com.tencent.mm+"}));
  EXPECT_EQ(base::DumpJson(ToJson(apps->front())),
            R"({"package":"com.android.settings","name":"com.android.settings","third_party":false})");
  // With true, apps that cannot be launched are included, so systemui and the unlisted notes app
  // bring the count to five. A blank search in FindApps returns the same number.
  auto all = session_->Apps(Ctx(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  auto every = session_->FindApps(Ctx(), "  ");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 5u);
}

// Names are tried from cheap to costly. A known alias or something shaped like a package name is
// answered without asking the phone; anything else is searched among the installed packages.
TEST_F(SessionTest, ResolveAppByAliasPackageOrPart) {
  Shells();
  EXPECT_EQ(session_->ResolveApp(Ctx(), "微信").value_or(""), "com.tencent.mm");
  EXPECT_EQ(session_->ResolveApp(Ctx(), "  WeChat ").value_or(""), "com.tencent.mm");
  // A full package name is returned as given even when it is not installed, so a successful
  // resolve is no proof that the app exists. Launch reports that later.
  EXPECT_EQ(session_->ResolveApp(Ctx(), "com.not.installed").value_or(""), "com.not.installed");
  EXPECT_TRUE(Shells().empty());
  EXPECT_EQ(session_->ResolveApp(Ctx(), "Settings").value_or(""), "com.android.settings");
  // Two matches are an error that lists both packages instead of a silent choice of the first,
  // because acting on the wrong app would be hard to notice.
  auto several = session_->ResolveApp(Ctx(), "notes");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message(),
            "应用 \"notes\" 有多个匹配项，请传包名：com.example.notes, org.example.notes.pro");
  auto none = session_->ResolveApp(Ctx(), "支付");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "找不到应用 \"支付\"；使用 phone_find_app 查询包名");
}

// Uses the fake phone's focus to show that the commands had an effect, then checks refusals.
// Launch and StopApp both reject malformed names, each with its own wording.
TEST_F(SessionTest, LaunchAndStopChangeTheForeground) {
  ASSERT_TRUE(session_->Launch(Ctx(), "com.tencent.mm"));
  EXPECT_EQ(session_->Foreground(Ctx())->Package, "com.tencent.mm");
  ASSERT_TRUE(session_->StopApp(Ctx(), "com.tencent.mm"));
  EXPECT_EQ(session_->Foreground(Ctx())->Package, "com.android.launcher3");
  EXPECT_EQ(session_->Launch(Ctx(), "com.x; reboot").error().message(), "无效的 Android 包名 \"com.x; reboot\"");
  EXPECT_EQ(session_->StopApp(Ctx(), "nodots").error().message(), "invalid app package: \"nodots\"");
  auto missing = session_->Launch(Ctx(), "com.not.installed");
  ASSERT_FALSE(missing);  // monkey's own refusal
}

// Shows the cleaning rules by example. Surrounding spaces and leading dots go, and other unwanted
// characters become one underscore each: four Chinese characters and a space give five
// underscores, not one per byte. A stray invalid byte also becomes one, and the extension keeps
// its case.
TEST(SafeNameTest, CleansNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"我的 照片.JPG", "_____.JPG"}, {".hidden.png", "hidden.png"}, {"  a-b_c.1.mp4 ", "a-b_c.1.mp4"},
      {"..x", "x"},                  {"bad\xff.png", "bad_.png"},   {"a'b.png", "a_b.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
}

// Adds a scratch folder and a real 64 by 48 PNG for the uploads. The process id in the folder name
// keeps test processes running side by side from deleting each other's files.
class PushMediaTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    dir_ = fs::temp_directory_path() / ("push-media-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    png_ = Local("photo.png", fakeadb::MakePng(64, 48));
  }
  void TearDown() override {
    SessionTest::TearDown();
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of its statement, so the data is on disk before the
  // path is returned.
  std::string Local(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return (dir_ / name).string();
  }

  fs::path dir_;
  std::string png_;
};

// Each case breaks one rule for the file, the folder or the target name. Folder roots are
// case-sensitive, and "..", empty parts and spaces are refused within the path.
TEST_F(PushMediaTest, RefusesBadFilesAndFolders) {
  std::string big = (dir_ / "big.mp4").string();
  { std::ofstream(big, std::ios::binary); }
  struct Case {
    std::string path, folder, name, message;
  };
  const std::vector<Case> cases = {
      {Local("empty.png", ""), "DCIM", "a.png", "文件为空、是目录或超过 500 MiB"},
      {dir_.string(), "DCIM", "a.png", "文件为空、是目录或超过 500 MiB"},
      {Local("notes.txt", "x"), "DCIM", "a.png", "只支持图片和视频文件"},
      {png_, "dcim", "a.png", "相册文件夹只能位于 DCIM、Pictures 或 Movies 中"},
      {png_, "DCIM/../x", "a.png", "相册路径无效"},
      {png_, "DCIM//x", "a.png", "相册路径无效"},
      {png_, "DCIM/a b", "a.png", "相册路径无效"},
      {png_, "DCIM", "noext", "媒体文件名必须保留扩展名"},
      {big, "Movies", "big.mp4", "文件为空、是目录或超过 500 MiB"},
  };
  // One byte over the limit, since 500 * 1024 * 1024 = 524,288,000. Resizing avoids writing that
  // much data, and it has to happen before the loop because the last case expects this file to be
  // too large.
  fs::resize_file(big, 524'288'001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.path);
    auto r = session_->PushMedia(Ctx(), c.path, c.folder, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Every refusal above happened before a command was sent, so a bad request leaves nothing behind
  // on the phone.
  EXPECT_TRUE(Shells().empty());
  fs::resize_file(big, 524'288'000);  // exactly the limit passes
  auto r = session_->PushMedia(Ctx(), big, "Movies", "big.mp4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fake_.Phone(kSerial)["pushed"][0]["size"], 524'288'000);
}

// With photo.png and photo-2.png taken, the upload must land on photo-3.png. Backslashes in the
// folder become slashes and the trailing one is dropped, so the result names "DCIM/Camera".
TEST_F(PushMediaTest, PicksAFreeNameAndWaitsForTheIndex) {
  fake_.PatchPhone(kSerial, {{"media_taken_ms", 1700000000000}});
  fake_.WritePhoneFile(kSerial, "/sdcard/DCIM/Camera/photo.png", "old");
  fake_.WritePhoneFile(kSerial, "/sdcard/DCIM/Camera/photo-2.png", "old");
  auto r = session_->PushMedia(Ctx(), png_, "DCIM\\Camera\\", "photo.png");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::DumpJson(*r),
            R"({"file":"photo-3.png","folder":"DCIM/Camera","path":"/sdcard/DCIM/Camera/photo-3.png","indexed":true,)"
            R"("kind":"image","width":64,"height":48,"size":)" +
                std::to_string(fs::file_size(png_)) + R"(,"taken_ms":1700000000000,"newer":0})");
  EXPECT_EQ(fake_.Phone(kSerial)["pushed"][0]["remote"], "/sdcard/DCIM/Camera/photo-3.png");
  // The old pictures are untouched.
  std::ifstream old(fake_.PhoneFile(kSerial, "/sdcard/DCIM/Camera/photo.png"));
  std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
}

// "test -e" exits with 1 for a missing file, which normally means the name is free. Here the same
// status comes with an error text, so the question was not answered; taking it as free could
// replace the old picture.
TEST_F(PushMediaTest, FailedNameProbeNeverOverwrites) {
  fake_.WritePhoneFile(kSerial, "/sdcard/Pictures/photo.png", "old");
  fake_.Respond({.cmd = {"shell", "test", "-e", "/sdcard/Pictures/photo.png"},
                 .err = "error: closed\n",
                 .exit = 1});
  auto r = session_->PushMedia(Ctx(), png_, "Pictures", "photo.png");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fake_.Phone(kSerial).contains("pushed"));
  // A status other than 0 or 1 is no answer either, even without any error text, so this push is
  // refused as well.
  fake_.Respond({.cmd = {"shell", "test", "-e", "/sdcard/Pictures/photo.png"}, .exit = 255});
  EXPECT_FALSE(session_->PushMedia(Ctx(), png_, "Pictures", "photo.png"));
  EXPECT_FALSE(fake_.Phone(kSerial).contains("pushed"));
}

// The file is already on the phone when the wait for the media index runs out, so the call
// succeeds with indexed set to false and leaves out details such as kind. The wait is bounded at
// 10 to 11 s of manual time.
TEST_F(PushMediaTest, UnindexedFileIsNoFailure) {
  fake_.PatchPhone(kSerial, {{"media_index", "never"}});
  auto start = clock_->Now();
  auto r = session_->PushMedia(Ctx(), png_, "Pictures/Shared", "shot.png");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["indexed"], false);
  EXPECT_FALSE(r->contains("kind"));
  EXPECT_GE(clock_->Now() - start, 10s);
  EXPECT_LE(clock_->Now() - start, 11s);
  // The second attempt asks for a whole-volume scan.
  bool scanned = false;
  // The size check comes first because shorter commands are in the log too, and c[2] would be out
  // of range for them.
  for (const auto& c : fake_.Commands()) scanned |= c.size() > 2 && c[1] == "content" && c[2] == "call";
  EXPECT_TRUE(scanned);
}

// A pending row carries unfinished values, here a width of 1. The result must show 64 from the
// finished row, and the two pending answers cost 1 s of waiting in all.
TEST_F(PushMediaTest, WaitsPastRowsTheIndexStillHasPending) {
  // The first two queries see the row while the phone still writes it.
  fake_.Respond({.cmd = {"shell", "content", "query"},
                 .prefix = true,
                 .out = "Row: 0 _id=9, media_type=1, is_pending=1, width=1, height=1, duration=NULL, _size=1, "
                        "datetaken=1\n",
                 .times = 2});
  auto start = clock_->Now();
  auto r = session_->PushMedia(Ctx(), png_, "Pictures", "photo.png");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["width"], 64);
  EXPECT_EQ(clock_->Now() - start, 1s);
}

// Brackets the limit of 600 s from both sides: at 599 s the push may still finish, at 601 s it
// must be cut off.
TEST_F(PushMediaTest, ThePushHasTenMinutes) {
  // The push stays in flight on the phone side until the test lets it end,
  // so the clock certainly moves while it runs; the one that must be cut off
  // is never let go.
  clock_->SetAutoAdvance(false);
  // Polls the log for pushes in real time, because the manual clock stands still here. The log
  // keeps earlier rounds, so the caller passes a running total: 1 in the first round and 2 in the
  // second.
  auto push_in_flight = [&](int pushes) {
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      int n = 0;
      for (const auto& c : fake_.Commands()) n += !c.empty() && c[0] == "push";
      if (n >= pushes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  struct Case {
    base::Duration advance;
    bool pushed;
  };
  int pushes = 0;
  for (const Case& c : {Case{599s, true}, Case{601s, false}}) {
    SCOPED_TRACE(c.advance.count());
    const fs::path release = dir_ / ("release-" + std::to_string(pushes));
    fake_.Respond({.cmd = {"push"}, .prefix = true, .delay_ms = 120'000, .release_file = release.string(), .times = 1});
    // Runs on its own thread because PushMedia blocks until the push ends, while this thread has
    // to move the clock in the meantime.
    auto pushing = std::async(std::launch::async, [&] { return session_->PushMedia(Ctx(), png_, "Movies", "a.png"); });
    // Declared after the future: whatever fails, the push is let go before
    // the future's end waits for it.
    struct LetGo {
      fs::path file;
      ~LetGo() { std::ofstream{file}; }
    } let_go{release};
    ASSERT_TRUE(push_in_flight(++pushes));
    // Only valid once the push is known to be in flight. Moving the clock earlier could happen
    // before the time limit starts, and the 601 s would then not count against it.
    clock_->Advance(c.advance);
    clock_->SetAutoAdvance(true);  // the index wait after the push
    if (c.pushed) std::ofstream{release};
    // A real-time limit, so a push that is not cut off fails the test instead of hanging it. On
    // that early return let_go ends the push.
    ASSERT_EQ(pushing.wait_for(60s), std::future_status::ready);
    auto r = pushing.get();
    // Freezes the clock again, otherwise the next round's time limit could run out by itself.
    clock_->SetAutoAdvance(false);
    EXPECT_EQ(r.has_value(), c.pushed) << (r ? "" : r.error().message());
  }
}

// --- background screens ------------------------------------------------

struct Sent {
  base::Json event;
  // Taken from the manual clock at the moment of sending, which lets tests compare gaps between
  // events exactly.
  base::TimePoint at;
};

// Stands in for the control channel of a background screen. It writes through plain pointers into
// the hub that made it, so the hub has to outlive every session holding a sender.
class RecordingSender : public ControlSender {
 public:
  RecordingSender(std::shared_ptr<base::ManualClock> clock, std::mutex* mu, std::vector<Sent>* sent, int* closes)
      : clock_(std::move(clock)), mu_(mu), sent_(sent), closes_(closes) {}
  base::Status Send(const base::ContextPtr& ctx, const base::Json& event) override {
    // Tested before recording, so a failed event leaves no entry in the list. Paste events have no
    // action and fall back to an empty string.
    if (fail_action && event.value("action", "") == *fail_action) return base::Fail(base::ErrorKind::kOther, "broken");
    size_t n = 0;
    {
      std::lock_guard lock(*mu_);
      sent_->push_back({event, clock_->Now()});
      n = sent_->size();
    }
    // Called after the lock is released, because a callback may ask the hub for its count, which
    // takes the same mutex and would deadlock. The count is copied under the lock for that reason.
    if (on_send) on_send(ctx, n);
    return base::Ok();
  }
  void Close() override { ++*closes_; }

  std::optional<std::string> fail_action;
  // Runs inside Send with the number of events recorded so far, which lets a test cancel or start
  // something at an exact point of a gesture.
  std::function<void(const base::ContextPtr&, size_t)> on_send;

 private:
  std::shared_ptr<base::ManualClock> clock_;
  std::mutex* mu_;
  std::vector<Sent>* sent_;
  int* closes_;
};

// Hands a new sender to each attached screen and collects the events of all of them in one list,
// in sending order.
class RecordingHub : public ScreenHub {
 public:
  explicit RecordingHub(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}
  base::Result<std::unique_ptr<ControlSender>> AttachScreenControl(const base::ContextPtr&, const std::string& serial,
                                                                    const std::string& name) override {
    attached = serial + "#" + name;
    auto s = std::make_unique<RecordingSender>(clock_, &mu, &sent, &closes);
    // Kept without ownership, since the session receives the sender. Attaching another screen
    // overwrites it, so a test with two screens has to save the first pointer.
    sender = s.get();
    return std::unique_ptr<ControlSender>(std::move(s));
  }
  std::string QuietKeyboard(const base::ContextPtr&, const std::string&) override { return warning; }

  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::mutex mu;  // senders of two screens record at once
  std::vector<Sent> sent;
  int closes = 0;
  std::string attached;
  std::string warning;
  RecordingSender* sender = nullptr;

 private:
  std::shared_ptr<base::ManualClock> clock_;
};

// Builds the background session after the base fixture has made the phone and clock. The hub is
// declared before the session, so it is destroyed after it and the sender's pointers stay valid to
// the end.
class BackgroundTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    fake_.SetScreen(kSerial, 7, fakeadb::MakePng(720, 1280));
    auto s = NewDisplaySession(Ctx(), kSerial, "work", "", "", &hub_, BackgroundScreen{"work", 7, 720, 1280});
    ASSERT_TRUE(s) << s.error().message();
    bg_ = std::move(*s);
    // Drops whatever opening the display session sent, so that later checks see only the commands
    // of the test.
    Shells();
  }

  // Shortens events to text such as "down@3,4", using the type when there is no action. It reads
  // the list without the lock, so it must not run while another thread is sending.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& s : hub_.sent) {
      out.push_back(s.event.value("action", s.event.value("type", "")) +
                    (s.event.contains("x") ? fmt::format("@{},{}", s.event["x"].get<int>(), s.event["y"].get<int>())
                                           : ""));
    }
    return out;
  }

  RecordingHub hub_{clock_};
  std::unique_ptr<Session> bg_;
};

// A swipe makes one move per full 16 ms and spreads them evenly: 80 ms gives 5 moves, 100 ms gives
// 6 moves of 16.67 ms each. Positions are rounded, so 5 pixels over 10 moves start with 0.5, sent
// as 1.
TEST_F(BackgroundTest, SwipeSendsDownMovesAndUpOnTime) {
  struct Case {
    int x1, x2, ms;
    size_t moves;
    base::Duration step;
    int first_x;
  };
  for (const Case& c : {Case{0, 100, 80, 5, 16ms, 20}, Case{0, 600, 100, 6, 16'666'666ns, 100},
                        Case{0, 5, 160, 10, 16ms, 1}}) {
    SCOPED_TRACE(c.ms);
    hub_.sent.clear();
    ASSERT_TRUE(bg_->Swipe(Ctx(), c.x1, 10, c.x2, 10, c.ms));
    // The two extra events are the down and the up.
    ASSERT_EQ(hub_.sent.size(), c.moves + 2);
    EXPECT_EQ(hub_.sent.front().event["action"], "down");
    EXPECT_EQ(hub_.sent.back().event["action"], "up");
    EXPECT_EQ(hub_.sent.back().event["x"], c.x2);
    EXPECT_EQ(hub_.sent.back().event["pressure"], 0.0);
    EXPECT_EQ(hub_.sent[1].event["x"], c.first_x);
    EXPECT_EQ(hub_.sent[c.moves].event["x"], c.x2);  // the last move lands on the end
    for (size_t i = 1; i <= c.moves; ++i) {
      EXPECT_EQ(hub_.sent[i].at - hub_.sent[i - 1].at, c.step);
      EXPECT_EQ(hub_.sent[i].event["action"], "move");
    }
  }
  EXPECT_EQ(hub_.sent[0].event,
            (base::Json{{"type", "touch"}, {"action", "down"}, {"pointer_id", 0}, {"x", 0}, {"y", 10},
                        {"pressure", 1.0}, {"screen_width", 720}, {"screen_height", 1280}}));
  EXPECT_TRUE(Shells().empty());  // no adb input on a background screen
}

// Whatever interrupts a gesture after its down, the up must follow, or the phone would go on
// seeing a finger on the screen.
TEST_F(BackgroundTest, CancelledSwipeAndPressStillLiftThePointer) {
  auto ctx = base::Context::WithCancel(Ctx());
  hub_.sender->on_send = [&](const base::ContextPtr&, size_t n) {
    // The third event is the second move. A 1000 ms swipe has 62 moves, so the steps are about
    // 8.06 and 14.52 pixels, which gives 8,15 and 16,29. After the cancel the pointer is lifted at
    // the planned end, not at the last move.
    if (n == 3) ctx->Cancel();
  };
  auto swipe = bg_->Swipe(ctx, 0, 0, 500, 900, 1000);
  ASSERT_FALSE(swipe);
  EXPECT_TRUE(swipe.error().Is(base::ErrorKind::kCancelled));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"down@0,0", "move@8,15", "move@16,29", "up@500,900"}));

  hub_.sent.clear();
  auto press_ctx = base::Context::WithCancel(Ctx());
  hub_.sender->on_send = [&](const base::ContextPtr&, size_t) { press_ctx->Cancel(); };
  EXPECT_FALSE(bg_->LongPress(press_ctx, 3, 4, 2000));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"down@3,4", "up@3,4"}));

  hub_.sent.clear();
  hub_.sender->on_send = nullptr;
  hub_.sender->fail_action = "down";
  // A touch whose down was not accepted gets no up, unlike the key below.
  EXPECT_FALSE(bg_->Tap(Ctx(), 1, 1));
  EXPECT_TRUE(hub_.sent.empty());  // nothing after a failed down

  // A key whose down failed may still have reached the phone: it is let go.
  EXPECT_FALSE(bg_->PressKey(Ctx(), "back"));
  ASSERT_EQ(hub_.sent.size(), 1u);
  EXPECT_EQ(hub_.sent[0].event["type"], "key");
  EXPECT_EQ(hub_.sent[0].event["action"], "up");

  hub_.sent.clear();
  hub_.sender->fail_action = "move";
  auto swipe_failed = bg_->Swipe(Ctx(), 0, 0, 500, 900, 1000);
  ASSERT_FALSE(swipe_failed);
  // The caller gets the error of the failed move, although the up sent afterwards succeeded.
  EXPECT_EQ(swipe_failed.error().message(), "broken");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"down@0,0", "up@500,900"}));
}

// Two sessions on different displays of one phone must share the pause between pastes, so the
// spacing cannot be kept per session.
TEST_F(BackgroundTest, PastesOfOnePhoneAreThreeHundredMillisecondsApart) {
  fake_.SetScreen(kSerial, 8, fakeadb::MakePng(720, 1280));
  // Saved now because creating the second session replaces hub_.sender.
  RecordingSender* first = hub_.sender;
  auto s = NewDisplaySession(Ctx(), kSerial, "side", "", "", &hub_, BackgroundScreen{"side", 8, 720, 1280});
  ASSERT_TRUE(s) << s.error().message();
  std::unique_ptr<Session> side = std::move(*s);
  Shells();

  // While the first paste is on its way, a second screen of the phone pastes;
  // it must wait for the first to be taken up.
  std::future<base::Status> second;
  first->on_send = [&](const base::ContextPtr&, size_t n) {
    if (n != 1) return;
    second = std::async(std::launch::async, [&] { return side->TypeText(Ctx(), "b"); });
    // Gives the second paste 300 ms of real time to slip in too early. The bound is needed because
    // in the correct case nothing arrives while the first paste is still being sent, and the loop
    // would not end.
    auto give_up = std::chrono::steady_clock::now() + 300ms;
    while (hub_.Count() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  };
  ASSERT_TRUE(bg_->TypeText(Ctx(), "a"));
  ASSERT_TRUE(second.get());
  std::lock_guard lock(hub_.mu);
  ASSERT_EQ(hub_.sent.size(), 2u);
  EXPECT_EQ(hub_.sent[0].event["text"], "a");
  EXPECT_GE(hub_.sent[1].at - hub_.sent[0].at, 300ms);
}

// Tap, back, the two keys of ClearText and two pastes give 2 + 2 + 4 + 2 = 10 events, and the
// indexes below follow that order.
TEST_F(BackgroundTest, KeysTextAndClose) {
  auto ctx = Ctx();
  auto start = clock_->Now();
  ASSERT_TRUE(bg_->Tap(ctx, 9, 9));
  EXPECT_EQ(clock_->Now() - start, 50ms);
  ASSERT_TRUE(bg_->PressKey(ctx, " Back"));
  ASSERT_TRUE(bg_->ClearText(ctx));
  ASSERT_TRUE(bg_->TypeText(ctx, "héllo wörld"));
  ASSERT_TRUE(bg_->TypeText(ctx, "again"));
  ASSERT_EQ(hub_.sent.size(), 10u);
  auto key = [&](size_t i) {
    return fmt::format("{}:{}:{}", hub_.sent[i].event["action"].get<std::string>(),
                       hub_.sent[i].event["keycode"].get<int>(), hub_.sent[i].event["meta_state"].get<int>());
  };
  EXPECT_EQ(key(2), "down:4:0");
  EXPECT_EQ(key(3), "up:4:0");
  // Ctrl+A in Android key codes: 29 is A, and 12288 is 0x3000, the general Ctrl flag 0x1000 plus
  // the left Ctrl flag 0x2000. Code 67 below is the delete key.
  EXPECT_EQ(key(4), "down:29:12288");
  EXPECT_EQ(key(6), "down:67:0");
  // Text goes through the clipboard here, accents included, instead of the input command used on
  // the main display. Each paste has the next sequence number, and the second one waits for the
  // 300 ms gap.
  const auto& paste = hub_.sent[8].event;
  EXPECT_EQ(paste["type"], "clipboard");
  EXPECT_EQ(paste["text"], "héllo wörld");
  EXPECT_EQ(paste["paste"], true);
  EXPECT_EQ(hub_.sent[9].event["sequence"].get<uint64_t>(), paste["sequence"].get<uint64_t>() + 1);
  EXPECT_GE(hub_.sent[9].at - hub_.sent[8].at, 300ms);

  // Keys that would act outside this screen are refused, so the list of choices in the next
  // message lacks home and recents.
  EXPECT_EQ(bg_->PressKey(ctx, "HOME").error().message(), "后台屏幕没有 home 键：Android 会把它作用到手机自己的屏幕上");
  EXPECT_EQ(bg_->PressKey(ctx, "menu").error().message(),
            "后台屏幕不支持按键 \"menu\"，可选：back、enter、delete、tab、search");
  EXPECT_EQ(bg_->Hierarchy(ctx).error().message(),
            "UI hierarchy is not available on a background screen; use the screenshot");

  EXPECT_TRUE(bg_->Close(ctx));
  // Closing twice succeeds, but the channel itself is closed once. Afterwards input fails with one
  // common message.
  EXPECT_TRUE(bg_->Close(ctx));
  EXPECT_EQ(hub_.closes, 1);
  EXPECT_EQ(bg_->Tap(ctx, 1, 1).error().message(), "后台屏幕控制通道不可用");
  EXPECT_EQ(bg_->TypeText(ctx, "x").error().message(), "后台屏幕控制通道不可用");
  EXPECT_EQ(bg_->PressKey(ctx, "back").error().message(), "后台屏幕控制通道不可用");
  EXPECT_TRUE(bg_->Screenshot(ctx));  // adb-only operations keep working
}

// Covers the operations that still use adb on a background screen and checks that they are aimed
// at display 7. The keyboard warning is passed on unchanged from the hub.
TEST_F(BackgroundTest, ShellCommandsTakeTheDisplay) {
  hub_.warning = "键盘已切换";
  fake_.PatchPhone(kSerial, {{"display_focus", {{"7", {{"package", "com.example.notes"}, {"activity", ".Main"}}}}}});
  auto ready = bg_->EnsureReady(Ctx());
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->KeyboardWarning, "键盘已切换");
  ASSERT_TRUE(ready->Foreground);
  EXPECT_EQ(ready->Foreground->Package, "com.example.notes");
  EXPECT_EQ(hub_.attached, "emulator-5554#work");

  auto shot = bg_->Screenshot(Ctx());
  ASSERT_TRUE(shot);
  // 720 is the width of display 7; the main screen would have given 1080.
  EXPECT_EQ(shot->Width, 720);

  ASSERT_TRUE(bg_->Launch(Ctx(), "com.tencent.mm"));
  EXPECT_EQ(bg_->Foreground(Ctx())->Package, "com.tencent.mm");
  EXPECT_EQ(session_->Foreground(Ctx())->Package, "com.android.launcher3");  // the main display is untouched
  // Launching on a chosen display names the activity to start, so a package without a launcher
  // entry is refused.
  auto no_entry = bg_->Launch(Ctx(), "com.android.systemui");
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().message(), "找不到应用 com.android.systemui 的启动入口");
  bool started = false;
  for (const auto& c : fake_.Commands()) {
    // The command must match word for word, including the display number and the full activity
    // name from the package list.
    started |= c == std::vector<std::string>{"shell", "am", "start", "--display", "7", "--user", "0", "-n",
                                             "com.tencent.mm/com.tencent.mm.ui.LauncherUI"};
  }
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace tarvio::phone
