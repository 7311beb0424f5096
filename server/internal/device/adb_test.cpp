/*
 * Runs the adb command layer against a fake adb program that keeps scripted phones and a log of
 * the commands it was given. The fixture registers one phone and builds a handle for it; a test
 * then shapes the phone or scripts an answer, makes a call, and compares both the result and the
 * fake's log. Scripting has to come before the call it affects. Long waits run on a manual clock,
 * while the deadline tests use real time because a real child process is delayed. Splitting batch
 * answers and locating adb are tested without the fixture.
 */
#include "server/internal/device/adb.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "server/internal/base/text.h"
#include "server/internal/device/image.h"
#include "testing/fake-adb/harness.h"

namespace tarvio::device {
namespace {

using namespace std::chrono_literals;
using fakeadb::FakeAdb;
using fakeadb::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "emulator-5554";

// Swaps an environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copies the old value before the overwrite, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which differs from being set to an empty string:
  // the destructor then unsets it instead of restoring "".
  std::optional<std::string> old_;
};

class AdbTest : public ::testing::Test {
 protected:
  // Stops the test on a failed lookup, since dereferencing an error result below would be
  // undefined.
  void SetUp() override {
    fake_.AddPhone(kSerial);
    auto adb = NewADB(kSerial, "");
    ASSERT_TRUE(adb) << adb.error().message();
    adb_ = *adb;
  }
  // Fails a test whose calls left entries in the fake's list of unexpected ones. The streamed
  // front() is evaluated only when the check fails, so it is not called on an empty list.
  void TearDown() override { EXPECT_TRUE(fake_.Unexpected().empty()) << fake_.Unexpected().front().dump(); }

  // For waits that should pass on the clock object instead of in real time; a test that measures
  // the wait makes its own clock to keep hold of it.
  base::ContextPtr Manual() { return base::Context::Background(std::make_shared<base::ManualClock>()); }

  FakeAdb fake_;
  ADB adb_;
};

TEST_F(AdbTest, ShellQuotesEveryWordForThePhone) {
  auto out = adb_.Shell(base::Context::Background(), {"echo", "it's", "", "$HOME; *", "a b"});
  ASSERT_TRUE(out) << out.error().message();
  // The two spaces after "it's" are the empty word, which survives because it is sent as ''. $HOME
  // and * come back unexpanded.
  EXPECT_EQ(*out, "it's  $HOME; * a b\n");
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  // A quote inside a word closes the quoting, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  EXPECT_EQ(log[0]["line"], "'echo' 'it'\\''s' '' '$HOME; *' 'a b'");
  EXPECT_EQ(log[0]["argv"][0], "-s");
  EXPECT_EQ(log[0]["argv"][1], kSerial);
  // The four are -s, the serial, "shell" and the quoted line.
  EXPECT_EQ(log[0]["argv"].size(), 4u);  // the whole line is one adb argument
}

TEST_F(AdbTest, UnquotedShellFormsRefuseSpecialCharacters) {
  // Passing words unquoted is only safe for plain words; anything else fails
  // before adb runs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"shell", "ls", "/sdcard;rm -rf /"}, {"shell", "ls", ""}, {"exec-out", "cat", "$x"}}) {
    auto out = adb_.Run(base::Context::Background(), args);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(base::ErrorKind::kInvalidInput));
  }
  // Each special character on its own, with no space or $ beside it.
  for (const char* word : {"a;b", "a|b", "a&b", "*", "a>b", "a<b", "a`b", "a'b", "a\"b", "a\\b", "(a)", "a?", "[a]",
                           "{a,b}", "#a", "!a", "~", "a\tb", "a\nb"}) {
    // Run passes shell words on unquoted, so each of these would mean something to the phone's
    // shell. The error has to name the offending word.
    auto out = adb_.Run(base::Context::Background(), {"shell", "ls", word});
    ASSERT_FALSE(out) << word;
    EXPECT_TRUE(out.error().message().ends_with(
        fmt::format("：拒绝把含特殊字符的参数 {} 不加引号交给手机 shell", base::Quote(word))))
        << out.error().message();
  }
  auto exec = adb_.ExecOut(base::Context::Background(), {"cat", "/sdcard/a b"});
  ASSERT_FALSE(exec);
  // An empty log shows that the refusals above came before adb was started. This must precede the
  // next Run, which does add to the log.
  EXPECT_TRUE(fake_.Log().empty());
  EXPECT_TRUE(adb_.Run(base::Context::Background(), {"shell", "ls", "/sdcard"}));
  // Every character a plain word may hold.
  fake_.WritePhoneFile(kSerial, "/sdcard/a_b@c%d+e=f:g,h.i-9Z", "x");
  // The file is created first, so that a failing ls could only mean the name was refused.
  auto plain = adb_.Run(base::Context::Background(), {"shell", "ls", "/sdcard/a_b@c%d+e=f:g,h.i-9Z"});
  EXPECT_TRUE(plain) << plain.error().message();
}

TEST_F(AdbTest, FailuresNameCommandOutputAndCause) {
  auto shell = adb_.Shell(base::Context::Background(), {"ls", "/nope"});
  ASSERT_FALSE(shell);
  // Message layout: the command, a full-width colon, the trimmed output, then the cause. Shell
  // shows its words quoted, as they were sent; Run and ExecOut below show them plain.
  EXPECT_EQ(shell.error().message(),
            "adb -s emulator-5554 shell 'ls' '/nope'：ls: /nope: No such file or directory: exit status 1");
  EXPECT_TRUE(shell.error().Is(base::ErrorKind::kDeviceFailure));

  // The partial stdout must stay out of the message, and the spaces and newline around the stderr
  // text are trimmed.
  fake_.Respond({.cmd = {"exec-out", "screencap", "-p"}, .out = "partial", .err = "  screencap failed\n", .exit = 1});
  auto exec = adb_.ExecOut(base::Context::Background(), {"screencap", "-p"});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "adb exec-out screencap -p：screencap failed: exit status 1");

  // This serial was not added to the fake. Building a handle still succeeds, as the serial is not
  // looked up until a command runs.
  auto other = NewADB("other-phone", "");
  ASSERT_TRUE(other);
  auto missing = other->Run(base::Context::Background(), {"shell", "true"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "adb -s other-phone shell true：adb: device 'other-phone' not found: exit status 1");
}

TEST_F(AdbTest, ShellBatchRunsFixedCommandsInOneRoundTrip) {
  // The middle command fails on purpose: the third still runs and keeps its own outcome, so one
  // failure does not end the batch.
  auto outcomes = adb_.ShellBatch(base::Context::Background(), {{"echo", "it's"}, {"ls", "/nope"}, {"echo", ""}});
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_EQ((*outcomes)[0].Output, "it's\n");
  EXPECT_EQ((*outcomes)[0].ExitCode, 0);
  EXPECT_EQ((*outcomes)[1].ExitCode, 1);
  EXPECT_EQ((*outcomes)[2].Output, "\n");
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"].size(), 4u);  // one adb shell argument
  // The logged words show just the three commands, with ";" between them; the marker is looked for
  // in the raw "line" further down.
  EXPECT_EQ(log[0]["cmd"], Json::array({"shell", "echo", "it's", ";", "ls", "/nope", ";", "echo", ""}));
  // A failed command reads as Shell would have reported it alone.
  auto alone = adb_.Shell(base::Context::Background(), {"ls", "/nope"});
  ASSERT_FALSE(alone);
  // ShellFailure turns a batch outcome into the error Shell gives, so callers can switch between
  // the two without changing messages.
  EXPECT_EQ(adb_.ShellFailure({"ls", "/nope"}, (*outcomes)[1]).message(), alone.error().message());

  // Each batch has a marker of its own.
  ASSERT_TRUE(adb_.ShellBatch(base::Context::Background(), {{"echo", "x"}}));
  std::string first, second;
  // The "%d" is matched literally: the logged line holds the printf format, before the phone's
  // shell fills in the exit status.
  const RE2 marker("(@@tarvio-exit-[0-9a-f]{16}) %d");
  ASSERT_TRUE(RE2::PartialMatch(log[0]["line"].get<std::string>(), marker, &first)) << log[0]["line"];
  // back() is the second batch; the single Shell call made in between is also in the log, so index
  // 1 would be the wrong entry.
  ASSERT_TRUE(RE2::PartialMatch(fake_.Log().back()["line"].get<std::string>(), marker, &second));
  EXPECT_NE(first, second);

  // An offline phone: each command fails as it would alone.
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  // adb's failure text holds no marker, yet the batch succeeds as a call and carries the failure
  // inside its one outcome.
  auto offline = adb_.ShellBatch(base::Context::Background(), {{"echo", "x"}});
  ASSERT_TRUE(offline) << offline.error().message();
  auto offline_alone = adb_.Shell(base::Context::Background(), {"echo", "x"});
  ASSERT_FALSE(offline_alone);
  EXPECT_EQ(adb_.ShellFailure({"echo", "x"}, (*offline)[0]).message(), offline_alone.error().message());
}

TEST_F(AdbTest, ShellBatchOnAShellWithoutPrintfRunsOneCommandAtATime) {
  fake_.PatchPhone(kSerial, {{"no_printf", true}});
  auto outcomes = adb_.ShellBatch(base::Context::Background(), {{"echo", "it's"}, {"ls", "/nope"}});
  ASSERT_TRUE(outcomes) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0].Output, "it's\n");
  EXPECT_EQ((*outcomes)[0].ExitCode, 0);
  EXPECT_NE((*outcomes)[1].ExitCode, 0);
  // Three round trips: the batch, whose answer cannot be split, then each command alone. The
  // commands may therefore run twice, so a batch must hold only ones that can be repeated.
  EXPECT_EQ(fake_.Commands(), (std::vector<std::vector<std::string>>{
                                  {"shell", "echo", "it's", ";", "ls", "/nope"}, {"shell", "echo", "it's"}, {"shell", "ls", "/nope"}}));
}

TEST(SplitBatchAnswerTest, SplitsAtTheMarkersOnly) {
  const std::string m = "@@tarvio-exit-0123456789abcdef";
  struct Case {
    std::string answer;
    // How many commands were sent; an answer with more or fewer parts is refused.
    size_t count;
    std::vector<std::pair<int, std::string>> outcomes;  // empty: refused
  };
  // The line break before a marker belongs to the batch and is removed, as the first case shows:
  // "a\n\n" before the marker gives "a\n", and "b\n" gives "b" with exit status 3. With "\r\n"
  // line ends the whole pair is removed.
  const std::vector<Case> cases = {
      {"a\n\n" + m + " 0\nb\n" + m + " 3\n", 2, {{0, "a\n"}, {3, "b"}}},
      {"\n" + m + " 0\n\n" + m + " 1\n", 2, {{0, ""}, {1, ""}}},
      {"a\r\n\r\n" + m + " 0\r\n", 1, {{0, "a\r\n"}}},                         // a phone without the v2 shell
      {"x " + m + " 0\n\n" + m + " 0\n", 1, {{0, "x " + m + " 0\n"}}},             // not on its own line
      {"Sale ends\n@@tarvio-exit soon\n@@tarvio-exit 0\n\n" + m + " 0\n", 1,   // another batch's marker
       {{0, "Sale ends\n@@tarvio-exit soon\n@@tarvio-exit 0\n"}}},
      {"a\n" + m + "0 0\n", 1, {}},                                               // a longer marker
      {"a\n" + m + " 0\n", 2, {}},                                                // a command missing
      {"a\n" + m + " 0\nmore", 1, {}},                                            // text after the last marker
      {"a\n" + m + " x\n", 1, {}},
      {"a\n" + m + " 0", 1, {}},
      {"a\n/system/bin/sh: printf: inaccessible or not found\n", 1, {}},
      {"error: device offline\n", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto split = SplitBatchAnswer(c.answer, m, c.count);
    if (c.outcomes.empty()) {
      EXPECT_FALSE(split);
      continue;
    }
    ASSERT_TRUE(split) << split.error().message();
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(split->size(), c.outcomes.size());
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ((*split)[i].ExitCode, c.outcomes[i].first);
      EXPECT_EQ((*split)[i].Output, c.outcomes[i].second);
    }
  }
}

TEST_F(AdbTest, CallerDeadlineReplacesTheOperationLimit) {
  // The prefix match lets this answer serve "sleep 1" as well, and it is used by both calls below.
  fake_.Respond({.cmd = {"shell", "sleep"}, .prefix = true, .out = "slept\n", .delay_ms = 500});
  // No deadline of its own: the operation's limit cuts the command.
  auto start = std::chrono::steady_clock::now();
  auto cut = adb_.RunWithTimeout(base::Context::Background(), 100ms, {"shell", "sleep", "1"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrorKind::kDeadlineExceeded));
  // Under the scripted 500 ms delay, so the command was cut off and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
  // A caller's deadline, even a farther one, replaces the limit.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
  // The 500 ms command outlasts the 100 ms limit but not the 5 s deadline. It would fail if the
  // shorter of the two were applied.
  auto ran = adb_.RunWithTimeout(ctx, 100ms, {"shell", "sleep", "1"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "slept\n");
}

TEST_F(AdbTest, DeadlineKillsASlowAdbAndLeavesNothingBehind) {
  fake_.Respond({.cmd = {"shell", "dumpsys", "power"}, .out = "late\n", .delay_ms = 5000});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1s);
  auto start = std::chrono::steady_clock::now();
  auto out = adb_.Shell(ctx, {"dumpsys", "power"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::ErrorKind::kDeadlineExceeded));
  // Well short of the scripted 5 s, so the call returned on its 1 s deadline.
  EXPECT_LT(took, 2s);
  EXPECT_NE(out.error().message().find("adb -s emulator-5554 shell 'dumpsys' 'power'："), std::string::npos);
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that was not
  // yet reaped would still be found, so this checks the reaping too.
  EXPECT_NE(::kill(log[0]["pid"].get<pid_t>(), 0), 0);
}

TEST_F(AdbTest, StateReadsTheDeviceList) {
  fake_.AddPhone("offline-1", {{"state", "offline"}});
  auto ctx = base::Context::Background();
  // value_or("error") turns a failed call into a word that matches none of the expected states.
  EXPECT_EQ(adb_.State(ctx).value_or("error"), "device");
  EXPECT_EQ(NewADB("offline-1", "")->State(ctx).value_or("error"), "offline");
  EXPECT_EQ(NewADB("gone", "")->State(ctx).value_or("error"), "absent");
  // The first line has a serial and no state. The second differs from the fixture's serial by one
  // trailing letter, which a prefix comparison would accept.
  fake_.Respond({.cmd = {"devices"}, .out = "List of devices attached\nbare-serial\nemulator-5554x\tdevice\n\n"});
  EXPECT_EQ(NewADB("bare-serial", "")->State(ctx).value_or("error"), "unknown");
  EXPECT_EQ(adb_.State(ctx).value_or("error"), "absent");  // names must match exactly
}

TEST_F(AdbTest, ListDevicesParsesLongListing) {
  fake_.Respond({.cmd = {"devices", "-l"},
                 .out = "List of devices attached\n"
                        "emulator-5554          device product:sdk model:Pixel_7 transport_id:1\n"
                        "0123456789ABCDEF       no permissions (missing udev rules?); see [http://x] usb:1-1 "
                        ":odd empty:\n"
                        "lonely\n"
                        "\n"});
  auto devices = ListDevices(base::Context::Background(), "", false);
  ASSERT_TRUE(devices) << devices.error().message();
  // The heading, the blank line and "lonely", which has a serial but no state, are left out.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0], (Device{{"serial", "emulator-5554"},
                                   {"state", "device"},
                                   {"product", "sdk"},
                                   {"model", "Pixel_7"},
                                   {"transport_id", "1"}}));
  // The second word is taken as the state, so "no permissions" is recorded as "no".
  EXPECT_EQ((*devices)[1].at("state"), "no");
  EXPECT_EQ((*devices)[1].at("usb"), "1-1");
  EXPECT_EQ((*devices)[1].at("empty"), "");
  // ":odd" has nothing before its colon and adds no field, while "empty:" is kept with an empty
  // value.
  EXPECT_FALSE((*devices)[1].contains(""));
  EXPECT_EQ(fake_.Commands(), (std::vector<std::vector<std::string>>{{"start-server"}, {"devices", "-l"}}));
}

TEST_F(AdbTest, ListDevicesRestartsAndReportsServerFailure) {
  fake_.SetServerRunning(false);
  fake_.AddPhone("R58M", {{"fields", {{"model", "SM_G973F"}}}});
  auto devices = ListDevices(base::Context::Background(), "", true);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1].at("serial"), "R58M");
  EXPECT_EQ((*devices)[1].at("model"), "SM_G973F");
  // With restart set, kill-server has to come before everything else; in the previous test,
  // without it, start-server came first.
  EXPECT_EQ(fake_.Commands().front(), std::vector<std::string>{"kill-server"});

  fake_.Respond({.cmd = {"start-server"}, .err = "cannot bind\n", .exit = 1});
  auto failed = ListDevices(base::Context::Background(), "", false);
  ASSERT_FALSE(failed);
  // The failing step is named in front of the usual command, output and exit status.
  EXPECT_EQ(failed.error().message(), "启动 ADB 服务：adb start-server：cannot bind: exit status 1");
}

TEST_F(AdbTest, WaitForDeviceFollowsTheStates) {
  struct Case {
    const char* name;
    Json phone;
    base::Duration limit;
    bool ok;
    base::Duration at_least, at_most;
  };
  // A phone that stays "device" is accepted only after 30 to 36 s, while one seen offline twice is
  // accepted at exactly 6 s. A failed wait ends at the limit or at most 3 s after it.
  const std::vector<Case> cases = {
      {"stays online", Json::object(), 240s, true, 30s, 36s},
      {"back after offline", {{"state_queue", {"offline", "offline", "device"}}}, 240s, true, 6s, 6s},
      {"never back", {{"state", "offline"}}, 240s, false, 240s, 243s},
      {"gone for good", {{"state", "absent"}}, 45s, false, 45s, 48s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The phone is shared by the cases, so a state or queue left by the previous one must be
    // cleared before this case's changes go on top.
    fake_.PatchPhone(kSerial, Json{{"state", "device"}, {"state_queue", Json::array()}});
    fake_.PatchPhone(kSerial, c.phone);
    auto clock = std::make_shared<base::ManualClock>();
    auto start = clock->Now();
    auto waited = WaitForDevice(base::Context::Background(clock), kSerial, "", c.limit);
    EXPECT_EQ(waited.has_value(), c.ok);
    auto took = clock->Now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (!c.ok) {
      // The limit is worded in minutes and seconds once it passes a minute: 240 s reads "4m0s", 45
      // s reads "45s".
      std::string want = c.limit == 240s ? "手机 emulator-5554 在 4m0s 内没有重新上线" : "手机 emulator-5554 在 45s 内没有重新上线";
      EXPECT_EQ(waited.error().message(), want);
    }
  }
}

TEST_F(AdbTest, SystemScreenshotTakesTheGreatestNewPicture) {
  fake_.WritePhoneFile(kSerial, "/sdcard/DCIM/Screenshots/Screenshot_old.png", "x");
  // Of these four, the .txt file is no picture and the one with a leading dot is skipped although
  // 99 is the highest number. Screenshot_2.PNG then beats Screenshot_1.png, with the extension's
  // case ignored.
  fake_.PatchPhone(kSerial, {{"sysrq_files", {"Screenshot_2.PNG", "Screenshot_1.png", "Screenshot_9.txt",
                                              ".Screenshot_99.png"}}});
  auto shot = CaptureSystemScreenshot(Manual(), kSerial, "");
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(*shot, (GalleryShot{{"how", "system"}, {"folder", "DCIM/Screenshots"}, {"file", "Screenshot_2.PNG"}}));

  // The pictures from before are still in the folder and must not be reported as the new one.
  fake_.PatchPhone(kSerial, {{"screenshot_blocked", true}});
  auto clock = std::make_shared<base::ManualClock>();
  auto start = clock->Now();
  auto none = CaptureSystemScreenshot(base::Context::Background(clock), kSerial, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "手机没有截屏：屏幕可能熄屏或锁屏了，或者当前页面不允许截屏（支付、银行类页面）");
  // The failure comes only after at least 4 s on the manual clock, which gives a slow phone time
  // to save its picture.
  EXPECT_GE(clock->Now() - start, 4s);
}

TEST_F(AdbTest, DisplayScreenshotLandsInTheGalleryAndCleansUp) {
  // A folder of this process's own, so that the emptiness checks below see no other program's
  // files.
  auto tmp = fs::temp_directory_path() / ("adb-test-tmp-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  fake_.SetScreen(kSerial, 3, fakeadb::MakePng(320, 200, 0x00ff00));

  auto shot = CaptureDisplayScreenshot(Manual(), kSerial, "", 3);
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->at("how"), "frame");
  const std::string& file = shot->at("file");
  EXPECT_TRUE(file.starts_with("Screenshot_") && file.ends_with("_tarvio.jpg")) << file;
  // Compares lengths alone, as the time stamp in the name changes from run to run.
  EXPECT_EQ(file.size(), std::string("Screenshot_2025-03-07-14-05-09_tarvio.jpg").size());
  auto pushed = fake_.Phone(kSerial)["pushed"];
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["remote"], "/sdcard/DCIM/Screenshots/" + file);
  std::ifstream in(fake_.PhoneFile(kSerial, "/sdcard/DCIM/Screenshots/" + file), std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto size = DecodeImageSize(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320);
  EXPECT_EQ(fake_.Phone(kSerial)["broadcasts"][0]["data"], "file:///sdcard/DCIM/Screenshots/" + file);
  EXPECT_TRUE(fs::is_empty(tmp));

  // The local copy has to go after a failed push as well, not just after a successful one.
  fake_.Respond({.cmd = {"push"}, .prefix = true, .err = "adb: error: failed to copy\n", .exit = 1});
  auto failed = CaptureDisplayScreenshot(Manual(), kSerial, "", 3);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("failed to copy"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));

  // No screen was set for display 7, so the capture itself fails; display 4 below gets past that
  // step and fails at decoding.
  auto bad_display = CaptureDisplayScreenshot(Manual(), kSerial, "", 7);
  ASSERT_FALSE(bad_display);
  EXPECT_TRUE(bad_display.error().message().starts_with("读取后台屏幕截图失败：adb exec-out screencap -d 7 -p："));
  fake_.SetScreen(kSerial, 4, "not an image");
  auto garbage = CaptureDisplayScreenshot(Manual(), kSerial, "", 4);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("后台屏幕截图不是有效图片：")) << garbage.error().message();
  fs::remove_all(tmp);
}

TEST(FindAdbTest, LocationRules) {
  FakeAdb fake;
  auto bin = fs::temp_directory_path() / ("adb-path-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  // Leaves one empty folder on the search path, so that an adb installed on the host cannot be
  // found. It holds until the end of the test.
  ScopedEnv path("PATH", bin.string());
  {
    // A blank serial is refused before adb is looked for.
    ScopedEnv adb_path("ADB_PATH", "/nonexistent/adb");
    auto blank = NewADB("  \t", "");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "设备序列号不能为空");
    // A missing ADB_PATH is not replaced by the configured location.
    auto missing = NewADB("x", fake.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "找不到 ADB 可执行文件：/nonexistent/adb");
  }
  {
    // ADB_PATH may name a folder, in which case adb is looked for inside it. The link's own path
    // is returned, not its target.
    ScopedEnv adb_path("ADB_PATH", bin.string());  // a folder
    auto none = FindADB("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "找不到 ADB 可执行文件：" + bin.string());
    fs::create_symlink(fake.path(), bin / "adb");
    EXPECT_EQ(FindADB("").value_or(""), (bin / "adb").string());
  }
  {
    // An empty ADB_PATH counts as unset. The link in the search path still exists for the next
    // check, which shows that the configured location goes before the search path.
    ScopedEnv adb_path("ADB_PATH", "");
    EXPECT_EQ(FindADB(fake.path()).value_or(""), fake.path());
    fs::remove(bin / "adb");
    auto nothing = FindADB("");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "找不到 ADB 可执行文件；请安装 Android SDK Platform Tools 并将 adb 放入 PATH");
  }
  auto kept = NewADB(" serial ", fake.path());
  ASSERT_TRUE(kept);
  // Spaces around a serial are kept, although a serial made of nothing else is refused above.
  EXPECT_EQ(kept->Serial, " serial ");
  fs::remove_all(bin);
}

}  // namespace
}  // namespace tarvio::device
