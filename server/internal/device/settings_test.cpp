/*
 * Runs DeviceSettings against a fake adb and a ScrcpyHub, and checks the volume commands, control
 * messages and file contents that each switch leaves behind. The fixture adds one phone and gives
 * the settings a ManualClock, so the keepers' five-second periods are counted on that clock.
 * Keepers work on their own threads, so their effects are mostly polled with Eventually, except
 * where a call has already waited for the thread.
 */
#include "server/internal/device/settings.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake-adb/harness.h"
#include "testing/waits/waits.h"

namespace tarvio::device {

// DeviceSettings names this class as a friend, so it has to sit in tarvio::device; inside the
// unnamed namespace it would be a different class.
class DeviceSettingsPeer {
 public:
  static size_t Keepers(DeviceSettings& s) {
    std::lock_guard lock(s.mu_);
    return s.keepers_.size();
  }
  // Calls startKeeper without changing the list, as a start that arrives too late would.
  static void Start(DeviceSettings& s, const std::string& serial) { s.startKeeper(serial); }
  static void Stop(DeviceSettings& s, const std::string& serial) { s.stopKeeper(serial); }
};

namespace {

using namespace std::chrono_literals;
using fakeadb::Json;
namespace fs = std::filesystem;
using Peer = DeviceSettingsPeer;

constexpr const char* kSerial = "R58M";

using waits::Eventually;

base::ContextPtr Ctx() { return base::Context::Background(); }

TEST(ParseVolumes, OnlyTheFirstLevelAfterAHandledHeadingCounts) {
  std::string text =
      "- STREAM_MUSIC:\n   Muted: false\n   streamVolume:7\n   streamVolume:9\n"
      "- STREAM_ALARM:\n   streamVolume:6\n   streamVolume:2\n"
      "- STREAM_RING:\n   Min: 0\n   streamVolume:5\n   streamVolume:1\n";
  // The alarm levels 6 and 2 are dropped because that stream is not handled, and the second
  // levels, 9 and 1, come after one was already stored.
  EXPECT_EQ(parseVolumes(text), (Volumes{{"music", 7}, {"ring", 5}}));
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = fake_.home() / "scrcpy-server.jar";
    std::ofstream(jar_) << "jar";
    path_ = fake_.home() / "state" / "device-settings.json";
    // system starts at 0, so the mute tests can show that a silent stream gets no command and no
    // saved level.
    fake_.AddPhone(kSerial, {{"volumes", {{"music", 7}, {"ring", 5}, {"system", 0}, {"notification", 5}}}});
    hub_ = NewScrcpyHub("", jar_.string());
    settings_ = DeviceSettings::NewDeviceSettings(path_.string(), "", hub_, clock_);
  }
  void TearDown() override {
    // Settings close first: their keepers use leases from the hub and need it to send the final
    // switch-on.
    settings_->Close();
    EXPECT_TRUE(hub_->Close());
    auto unexpected = fake_.Unexpected();
    // front() is evaluated only when the check fails, so it is not called on an empty list.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front().dump();
  }

  Json File() { return Json::parse(std::ifstream(path_)); }
  // The volume commands since the last call, as "stream=level".
  std::vector<std::string> VolumeSets() {
    std::vector<std::string> out;
    auto all = fake_.Commands();
    for (size_t i = seen_; i < all.size(); ++i) {
      const auto& c = all[i];
      // The command has eight words, with the stream number at index 5 and the level at index 7:
      // setting music to 7 gives "3=7".
      if (c.size() == 8 && c[1] == "cmd" && c[2] == "media_session") out.push_back(c[5] + "=" + c[7]);
    }
    // Remembers how far it has read, so the next call returns only newer commands; an empty result
    // means none were sent since.
    seen_ = all.size();
    std::sort(out.begin(), out.end());
    return out;
  }
  // The control messages the fake phone logged, oldest first. The tests count "0a00" for the
  // switch-off and "0a01" for the switch-on.
  std::vector<std::string> Controls(const std::string& serial = kSerial) {
    return fake_.Phone(serial).value("controls", std::vector<std::string>{});
  }
  size_t Count(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), x));
  }

  fakeadb::FakeAdb fake_;
  fs::path jar_, path_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<ScrcpyHub> hub_;
  std::shared_ptr<DeviceSettings> settings_;
  size_t seen_ = 0;
};

TEST_F(SettingsTest, MuteSavesLevelsAndUnmutePutsThemBack) {
  auto muted = settings_->Set(Ctx(), kSerial, {{"muted", true}});
  ASSERT_TRUE(muted) << muted.error().message();
  // Three commands for four streams: system was at 0 already.
  EXPECT_EQ(VolumeSets(), (std::vector<std::string>{"2=0", "3=0", "5=0"}));
  EXPECT_EQ((*muted)["muted"], true);
  EXPECT_EQ((*muted)["can_restore"], true);
  const Json saved = Json::parse(R"({"R58M": {"music": 7, "notification": 5, "ring": 5}})");
  EXPECT_EQ(File(), Json({{"screen_off", Json::array()}, {"take_apps", Json::array()}, {"saved_volumes", saved}}));

  // By now every level reads 0, so a second mute sends nothing and must leave the saved 7, 5 and 5
  // alone.
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"muted", true}}));
  EXPECT_TRUE(VolumeSets().empty());
  EXPECT_EQ(File()["saved_volumes"], saved);

  auto unmuted = settings_->Set(Ctx(), kSerial, {{"muted", false}});
  ASSERT_TRUE(unmuted);
  EXPECT_EQ(VolumeSets(), (std::vector<std::string>{"2=5", "3=7", "5=5"}));
  EXPECT_EQ((*unmuted)["can_restore"], false);
  EXPECT_EQ((*unmuted)["muted"], false);
  // system stays at 0, since no level was saved for it.
  EXPECT_EQ((*unmuted)["volumes"], Json::parse(R"({"music": 7, "notification": 5, "ring": 5, "system": 0})"));
  EXPECT_EQ(File()["saved_volumes"], Json::object());
}

TEST_F(SettingsTest, UnmuteWithoutSavedLevels) {
  // The phone can be heard and nothing is saved, so unmuting succeeds without a command.
  fake_.PatchPhone(kSerial, {{"volumes", {{"music", 6}}}});
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"muted", false}}));
  EXPECT_TRUE(VolumeSets().empty());
  // With all levels at 0 and none saved, the call has to fail instead of picking a level.
  fake_.PatchPhone(kSerial, {{"volumes", {{"music", 0}, {"ring", 0}, {"notification", 0}}}});
  auto silent = settings_->Set(Ctx(), kSerial, {{"muted", false}});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "不知道静音前的音量（不是在这里静音的）：请在手机上用音量键调节");
  EXPECT_TRUE(VolumeSets().empty());
}

TEST_F(SettingsTest, RefusalsAndTheTakeAppsList) {
  auto none = settings_->Set(Ctx(), kSerial, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "send screen_off, muted and/or take_apps");
  auto odd = settings_->Set(Ctx(), kSerial, {{"take_apps", true}, {"volume", true}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unsupported device setting \"volume\"");
  // take_apps was valid and sorts before "volume", yet no file exists: the names are all checked
  // before the first change.
  EXPECT_FALSE(fs::exists(path_));

  fake_.AddPhone("S2");
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"take_apps", true}}));
  ASSERT_TRUE(settings_->Set(Ctx(), "S2", {{"take_apps", true}}));
  auto again = settings_->Set(Ctx(), kSerial, {{"take_apps", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["take_apps"], true);
  // Switching R58M on again moved it behind S2 and did not list it twice.
  EXPECT_EQ(File()["take_apps"], Json({"S2", kSerial}));
  ASSERT_TRUE(settings_->Set(Ctx(), "S2", {{"take_apps", false}}));
  EXPECT_EQ(File()["take_apps"], Json({kSerial}));

  // An unreachable phone keeps the flag and reports the volume reading's error.
  fake_.PatchPhone("S2", {{"state", "offline"}});
  auto offline = settings_->Set(Ctx(), "S2", {{"take_apps", true}});
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().message().find("device offline"), std::string::npos) << offline.error().message();
  EXPECT_EQ(File()["take_apps"], Json({kSerial, "S2"}));
}

TEST_F(SettingsTest, AFileWithOnlyScreenOffLoadsAndIsWrittenWhole) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << R"({"screen_off": []})";
  // A null hub is enough here, as no keeper is wanted.
  auto loaded = DeviceSettings::NewDeviceSettings(path_.string(), "", nullptr, clock_);
  // Switching off a phone that was not listed still writes the file, now with all three keys.
  ASSERT_TRUE(loaded->Set(Ctx(), kSerial, {{"take_apps", false}}));
  EXPECT_EQ(File(), Json({{"screen_off", Json::array()}, {"take_apps", Json::array()},
                          {"saved_volumes", Json::object()}}));
}

TEST_F(SettingsTest, ScreenOffKeepsTheDisplayDarkUntilSwitchedBack) {
  // A viewer keeps the session up, so the last event reaches the phone.
  auto viewer = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", true}}));
  // The second call finds a keeper in the map and starts no other.
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", true}}));
  EXPECT_EQ(Peer::Keepers(*settings_), 1u);
  ASSERT_TRUE(Eventually([&] { return Count(Controls(), "0a00") == 1; }));
  EXPECT_EQ((*settings_->Get(Ctx(), kSerial))["screen_off_active"], true);
  EXPECT_EQ(File()["screen_off"], Json({kSerial}));
  // Ends the keeper's current wait, so the switch-off goes out a second time.
  clock_->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return Count(Controls(), "0a00") == 2; }));

  auto back = settings_->Set(Ctx(), kSerial, {{"screen_off", false}});
  ASSERT_TRUE(back);
  // Needs no polling: Set waits for the keeper, which clears its active flag before it ends.
  EXPECT_EQ((*back)["screen_off_active"], false);
  EXPECT_EQ(Peer::Keepers(*settings_), 0u);
  ASSERT_TRUE(Eventually([&] { return !Controls().empty() && Controls().back() == "0a01"; }));
  // The stand-in applies a message after it logged it.
  EXPECT_TRUE(Eventually([&] { return fake_.Phone(kSerial).value("display_power", false); }));
}

// No viewer this time, so the keeper's lease alone holds the session. The switch-on has to be sent
// before that lease closes, or the display would stay dark.
TEST_F(SettingsTest, TheScreenComesBackOnWhenTheKeeperWasTheSessionsOnlyHolder) {
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", true}}));
  ASSERT_TRUE(Eventually([&] { return Count(Controls(), "0a00") == 1; }));
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", false}}));
  // The keeper has ended and its session with it.
  EXPECT_EQ(Count(Controls(), "0a01"), 1u);
  EXPECT_TRUE(fake_.Phone(kSerial).value("display_power", false));
}

TEST_F(SettingsTest, TheKeeperFollowsTheList) {
  Peer::Start(*settings_, kSerial);  // the list says off: nothing starts
  EXPECT_EQ(Peer::Keepers(*settings_), 0u);
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", true}}));
  Peer::Stop(*settings_, kSerial);  // the list says on: the keeper stays
  EXPECT_EQ(Peer::Keepers(*settings_), 1u);
}

TEST_F(SettingsTest, AKeeperAttachesAgainAfterItsSessionEnded) {
  // The fake ends the session after its frames, which raises the lease's Done signal and sends the
  // keeper back to attaching.
  fake_.PatchPhone(kSerial, {{"scrcpy", {{"after_frames", "close"}}}});
  ASSERT_TRUE(settings_->Set(Ctx(), kSerial, {{"screen_off", true}}));
  ASSERT_TRUE(Eventually([&] {
    Json phone = fake_.Phone(kSerial);
    // Three runs mean that the keeper attached again at least twice.
    return phone.is_object() && phone.value("scrcpy_runs", Json::array()).size() >= 3;
  }));
}

TEST_F(SettingsTest, AKeeperRetriesFiveSecondsAfterAFailedAttach) {
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  auto start = clock_->Now();
  // The call fails only in the closing Get; by then both lists are saved and the keeper is
  // running.
  EXPECT_FALSE(settings_->Set(Ctx(), kSerial, {{"take_apps", true}, {"screen_off", true}}));  // no volumes to read
  // Counts adb push commands, which stand for the attach attempts here.
  auto pushes = [&] {
    size_t n = 0;
    for (const auto& c : fake_.Commands()) n += !c.empty() && c[0] == "push";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return pushes() >= 3; }));
  settings_->Close();
  // n attempts have n-1 waits between them, so three pushes need at least 10 s on the manual
  // clock. The keeper is closed first, so the count no longer grows.
  EXPECT_GE(clock_->Now() - start, 5s * static_cast<int>(pushes() - 1));
  // Close stops the keeper but leaves the list, which lets a later Resume start it again.
  EXPECT_EQ(File()["screen_off"], Json({kSerial}));
}

TEST_F(SettingsTest, ResumeStartsEveryKeeperAndCloseWaitsForThem) {
  fake_.AddPhone("S2");
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << Json({{"screen_off", {kSerial, "S2"}}}).dump();
  // A second object is needed because the fixture's own one was built before this file existed.
  auto resumed = DeviceSettings::NewDeviceSettings(path_.string(), "", hub_, clock_);
  // The viewers keep both sessions up after the keepers' leases close, so the final switch-on can
  // still be seen.
  auto v1 = hub_->SubscribeVideo(Ctx(), kSerial);
  auto v2 = hub_->SubscribeVideo(Ctx(), "S2");
  ASSERT_TRUE(v1 && v2);
  resumed->Resume();
  EXPECT_EQ(Peer::Keepers(*resumed), 2u);
  ASSERT_TRUE(Eventually([&] { return Count(Controls(), "0a00") == 1 && Count(Controls("S2"), "0a00") == 1; }));
  resumed->Close();
  // Close empties the map itself, so the count is 0 as soon as it returns.
  EXPECT_EQ(Peer::Keepers(*resumed), 0u);
  ASSERT_TRUE(Eventually([&] { return Count(Controls(), "0a01") == 1 && Count(Controls("S2"), "0a01") == 1; }));
}

}  // namespace
}  // namespace tarvio::device
