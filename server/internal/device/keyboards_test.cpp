/*
 * Runs SilentKeyboards against a fake adb and checks three things: the phone's input method, the
 * commands it was sent and the record on disk. The fixture gives each test its own fake with one
 * phone, a package file and a record path. Tests shape the phone with PatchPhone, call Quiet,
 * Restore or RestoreLeftovers, then read the fake's state back. A second SilentKeyboards on the
 * same record path plays the part of a later run.
 */
#include "server/internal/device/keyboards.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/fake-adb/harness.h"

namespace tarvio::device {
namespace {

using fakeadb::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "R58M";
// Written out again instead of using kSilentIME, so a changed constant in the header shows up as a
// failure here.
constexpr const char* kSilent = "dev.selvane.ime/.SilentInputMethod";
constexpr const char* kStock = "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME";
constexpr const char* kTail = "；后台屏幕的输入框获得焦点时，键盘可能显示在手机主屏上";
// Phone state with the silent package already present, for tests where Quiet or Restore should
// need no install.
const Json kSilentPackage = Json::array({{{"package", "dev.selvane.ime"}, {"third_party", true}}});

base::ContextPtr Ctx() { return base::Context::Background(); }

class KeyboardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apk_ = fake_.home() / "selvane-ime.apk";
    std::ofstream(apk_) << "package:dev.selvane.ime\n";
    record_ = fake_.home() / "state" / "keyboards.json";
    fake_.AddPhone(kSerial);
  }
  // The class holds a mutex and cannot be moved, so this return works only because the object is
  // built directly in the caller.
  SilentKeyboards Make(const std::string& record) { return SilentKeyboards("", apk_.string(), record); }
  // A phone whose state names no input method counts as being on the stock one.
  std::string IME() { return fake_.Phone(kSerial).value("input_method", kStock); }
  std::vector<std::vector<std::string>> ImeCommands() {
    std::vector<std::vector<std::string>> out;
    for (const auto& cmd : fake_.Commands()) {
      if (cmd.size() > 1 && cmd[0] == "shell" && cmd[1] == "ime") out.push_back(cmd);
    }
    return out;
  }
  // Parses the file anew on each call, so it shows what was saved and not what the object
  // remembers.
  Json Record() { return Json::parse(std::ifstream(record_)); }

  fakeadb::FakeAdb fake_;
  fs::path apk_, record_;
};

TEST_F(KeyboardsTest, OnlyAndroid10And11AreSwitched) {
  auto k = Make(record_.string());
  // 28 and 31 are the nearest values on either side of the accepted 29 and 30.
  for (int sdk : {28, 31}) EXPECT_EQ(k.Quiet(Ctx(), kSerial, sdk), "");
  EXPECT_TRUE(fake_.Commands().empty());
}

TEST_F(KeyboardsTest, SwitchesInstallsAndRecordsThenRestores) {
  auto k = Make(record_.string());
  EXPECT_EQ(k.Quiet(Ctx(), kSerial, 29), "");
  EXPECT_EQ(IME(), kSilent);
  // The phone starts without the package, so Quiet has to install it once.
  EXPECT_EQ(fake_.Phone(kSerial)["installs"].size(), 1u);
  EXPECT_EQ(Record(), Json({{kSerial, kStock}}));
  struct stat st;
  ASSERT_EQ(::stat(record_.c_str(), &st), 0);
  // The record is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Already silent: nothing changes, the entry stays.
  EXPECT_EQ(k.Quiet(Ctx(), kSerial, 30), "");
  EXPECT_EQ(Record(), Json({{kSerial, kStock}}));
  // A new run reads the record.
  auto later = Make(record_.string());
  EXPECT_EQ(later.Previous(), (std::map<std::string, std::string>{{kSerial, kStock}}));
  ASSERT_TRUE(later.Restore(Ctx(), kSerial));
  EXPECT_EQ(IME(), kStock);
  // Restoring the last phone leaves an empty object in the file, not a missing file.
  EXPECT_EQ(Record(), Json::object());
  for (const auto& e : fs::directory_iterator(record_.parent_path())) {
    EXPECT_EQ(e.path().filename(), "keyboards.json");  // no temporary file left
  }
}

TEST_F(KeyboardsTest, NullInputMethodIsNotRecordedAndRestoreChoosesOne) {
  // The first two listed input methods carry refused prefixes, so Replacement passes over them and
  // takes "org.example.keys/.Keys", ahead of the equally acceptable "z.other/.Ime".
  fake_.PatchPhone(kSerial, {{"input_method", "null"},
                             {"packages", kSilentPackage},
                             {"input_methods", {"com.github.uiautomator/.FastInputIME", "com.rosan.ruto/.Ime",
                                                "org.example.keys/.Keys", "z.other/.Ime"}}});
  auto k = Make(record_.string());
  EXPECT_EQ(k.Quiet(Ctx(), kSerial, 30), "");
  EXPECT_EQ(IME(), kSilent);
  // The text "null" must not end up in the record as if it were an input method.
  EXPECT_TRUE(k.Previous().empty());
  ASSERT_TRUE(k.Restore(Ctx(), kSerial));
  EXPECT_EQ(IME(), "org.example.keys/.Keys");
}

TEST_F(KeyboardsTest, AFailedInstallIsNotTriedAgain) {
  fake_.PatchPhone(kSerial, {{"install_result", "Failure [INSTALL_FAILED_TEST_ONLY]"}});
  auto k = Make("");
  std::string first = k.Quiet(Ctx(), kSerial, 30);
  EXPECT_TRUE(first.starts_with("安装静默输入法失败：")) << first;
  EXPECT_TRUE(first.ends_with(kTail));
  // The second call finds the serial in installTried_, looks for the package, and gives a
  // different warning without running another install.
  EXPECT_EQ(k.Quiet(Ctx(), kSerial, 30), std::string("静默输入法没有安装") + kTail);
  EXPECT_EQ(fake_.Phone(kSerial)["installs"].size(), 1u);
  EXPECT_EQ(IME(), kStock);
  // With an empty record path nothing is written.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(KeyboardsTest, MissingApkWarns) {
  SilentKeyboards none("", "", "");
  EXPECT_EQ(none.Quiet(Ctx(), kSerial, 30), std::string("找不到静默输入法安装包（selvane-ime.apk）") + kTail);
  // A fresh object is needed, because the attempts are remembered per object and the same one
  // would answer that the package is not installed.
  SilentKeyboards gone("", (fake_.home() / "nope.apk").string(), "");
  EXPECT_EQ(gone.Quiet(Ctx(), kSerial, 30),
            "找不到静默输入法安装包 " + (fake_.home() / "nope.apk").string() + kTail);
}

TEST_F(KeyboardsTest, RestoreAfterTheUserChangedKeyboardsSendsNoImeCommand) {
  auto k = Make(record_.string());
  ASSERT_EQ(k.Quiet(Ctx(), kSerial, 30), "");
  fake_.PatchPhone(kSerial, {{"input_method", "org.example.keys/.Keys"}});
  size_t before = ImeCommands().size();
  ASSERT_TRUE(k.Restore(Ctx(), kSerial));
  // Restore may read the setting, but it must send no ime command once the phone is off the silent
  // input method.
  EXPECT_EQ(ImeCommands().size(), before);
  EXPECT_EQ(Record(), Json::object());
}

TEST_F(KeyboardsTest, RestoreForgetsThePhoneEvenWhenThePhoneFails) {
  auto k = Make(record_.string());
  ASSERT_EQ(k.Quiet(Ctx(), kSerial, 30), "");
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  // The phone's failure is reported, yet the entry is already gone because the record is saved
  // before the phone is asked.
  EXPECT_FALSE(k.Restore(Ctx(), kSerial));
  EXPECT_EQ(Record(), Json::object());
}

TEST_F(KeyboardsTest, LeftoversOfAFormerRunAreRestored) {
  fake_.AddPhone("S2", {{"input_method", kSilent}, {"packages", kSilentPackage}});  // no record entry
  fake_.AddPhone("S3");                                                           // nothing to do
  // This phone is silent and has an entry, S2 is silent without one, and S3 is neither, which
  // covers the cases RestoreLeftovers tells apart here.
  fake_.PatchPhone(kSerial, {{"input_method", kSilent}, {"packages", kSilentPackage}});
  fs::create_directories(record_.parent_path());
  std::ofstream(record_) << Json({{kSerial, "org.example.keys/.Keys"}}).dump();
  // The stock keyboard is listed first, so ending on "org.example.keys/.Keys" proves that the
  // record was used and not the list.
  fake_.PatchPhone(kSerial, {{"input_methods", {kStock, "org.example.keys/.Keys"}}});
  auto k = Make(record_.string());
  k.RestoreLeftovers(Ctx(), {kSerial, "S2", "S3"});
  EXPECT_EQ(IME(), "org.example.keys/.Keys");
  EXPECT_EQ(fake_.Phone("S2").value("input_method", ""), kStock);
  EXPECT_EQ(Record(), Json::object());
}

}  // namespace
}  // namespace tarvio::device
