/*
 * Calls the app, element and media tools by name against a fake phone, clock and gate, then checks
 * the JSON reply together with the phone's log or call counts. A test first sets the phone's state
 * or an on_push callback, because the tool reads both during the call. The fake clock normally
 * moves itself forward when a tool sleeps, so waits come out as exact numbers; one test turns that
 * off to catch a pause while it is still running. Media files are real files in a temporary
 * workspace, and the name cleaner is tested directly, without the fixture.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/tools.h"
#include "testing/toolfakes/tools_fixture.h"

namespace tarvio::gateway {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Adds two helpers to the shared tools fixture, which supplies the phone, gate, clock, run and
// workspace used below.
class AppToolsTest : public toolfakes::ToolsTest {
 protected:
  void SetApps(std::vector<AppEntry> apps) {
    // Takes the whole state, changes one field and puts it back, so readiness, nodes and the rest
    // stay as the test left them.
    auto state = phone_->Get();
    state.apps = std::move(apps);
    phone_->Set(state);
  }
  fs::path WriteFile(const fs::path& path, uintmax_t size) {
    // Parent folders are made first because ofstream does not create them. The stream has its own
    // scope so that it is closed before the file is resized.
    fs::create_directories(path.parent_path());
    { std::ofstream(path) << ""; }
    fs::resize_file(path, size);  // sparse: no real bytes written
    return path;
  }
};

// The phone is asleep, locked and held by a human at once, which would stop a guarded tool. Both
// lookups must still answer.
TEST_F(AppToolsTest, FindAndListAppsWorkWhileThePhoneIsLockedOrHeld) {
  // Only com.evil is on the deny list, so the other flagged apps below must be caught by a rule
  // that needs no entry here.
  MakeBox(Json{{"deny", {"com.evil"}}});
  SetApps({{"com.android.chrome", "com.android.chrome", false},
           {"com.evil", "com.evil", true},
           {"com.tencent.mm", "com.tencent.mm", true},
           {"com.whatsapp", "com.whatsapp", true}});
  SetReadiness([](Readiness& r) {
    r.awake = false;
    r.locked = true;
  });
  gate_->SetBlockedBy("human");

  ToolOutcome none = Call("phone_find_app", {{"query", "telegram"}});
  EXPECT_EQ(none.result, Json({{"apps", Json::array()},
                               {"count", 0},
                               {"hint", "no installed app matches that name; use an installed third-party package "
                                        "name or find its icon on the home screen"}}));
  ToolOutcome found = Call("phone_find_app", {{"query", "chrome"}});
  EXPECT_EQ(found.result, Json({{"apps", {{{"package", "com.android.chrome"}, {"name", "com.android.chrome"}}}}, {"count", 1}}));

  ToolOutcome listed = Call("phone_list_apps", {{"include_without_icon", true}});
  ASSERT_FALSE(listed.is_error) << listed.result.dump();
  EXPECT_EQ(listed.result["count"], 4);
  EXPECT_EQ(listed.result["note"], "app labels are package names unless a known alias is available");
  const Json& apps = listed.result["apps"];
  EXPECT_EQ(apps[0], Json({{"package", "com.android.chrome"}, {"name", "com.android.chrome"}, {"third_party", false}}));
  // Chrome is compared in full above and has no "allowed" key; the other three must carry it as
  // false.
  for (int i : {1, 2, 3}) EXPECT_EQ(apps[i]["allowed"], false) << apps[i].dump();
  EXPECT_EQ(phone_->Log().back(), "Apps true");
  // The guard asks the phone for EnsureReady, so a count of zero shows that neither lookup went
  // through it.
  EXPECT_EQ(phone_->Count("EnsureReady"), 0);
  EXPECT_FALSE(none.result.contains("step"));
}

// The launch has to succeed first. The list must then still say false, so the flag does not follow
// from whether the app could be opened.
TEST_F(AppToolsTest, AnApprovedSensitiveAppIsStillListedAsNotAllowed) {
  SetApps({{"com.tencent.mm", "com.tencent.mm", true}});
  phone_->SetScreen(100, 100);
  ASSERT_FALSE(Call("phone_launch", {{"app", "com.tencent.mm"}, {"screenshot", false}}).is_error);
  EXPECT_EQ(Call("phone_list_apps").result["apps"][0]["allowed"], false);
}

// --- element checks ---

Node Labelled(std::string text, std::string id = {}, std::array<int, 4> bounds = {0, 2280, 1080, 2400}) {
  Node n;
  n.text = std::move(text);
  n.resource_id = std::move(id);
  // The order is left, top, right, bottom. The default strip has its centre at (0 + 1080) / 2 =
  // 540 and (2280 + 2400) / 2 = 2340.
  for (int i = 0; i < 4; ++i) n.bounds[i] = bounds[i];
  return n;
}

TEST_F(AppToolsTest, AssertVisibleFindsAnExactMatchAndReportsItsCentre) {
  // Two nodes share the text "Send" and differ by id, and "Sending" contains it, so this one list
  // serves the exact, combined and partial checks.
  phone_->SetNodes({Labelled("Send", "com.app:id/other"), Labelled("Send", "com.app:id/send"), Labelled("Sending")});
  std::vector<std::string> progress;
  ToolOutcome before = Call("phone_assert_visible", {{"text", "Send"}}, [&](const std::string& t) { progress.push_back(t); });
  // "matches" is 1 although two nodes fit, because the search stops at the first. waited_ms is 0
  // because the first look finds it, before any sleep.
  EXPECT_EQ(before.result, Json({{"visible", true}, {"matches", 1}, {"waited_ms", 0}, {"center", {540, 2340}}, {"step", 1}}));
  EXPECT_EQ(progress, std::vector<std::string>{"正在检查手机界面"});

  // From here the box has a screenshot, so the same bounds give a centre in its pixels: 231, 998
  // instead of 540, 2340.
  SeeScreen();
  ToolOutcome after = Call("phone_assert_visible", {{"text", "Send"}, {"id", "com.app:id/send"}});
  EXPECT_EQ(after.result["center"], Json({231, 998}));
  EXPECT_EQ(after.result["step"], 2);
  // Compared in full: a part of a text is no match.
  EXPECT_EQ(Call("phone_assert_visible", {{"text", "Sen"}, {"timeout_ms", -1}}).result["visible"], false);
  // Text and id both exist, but on different nodes, and a match needs both on one. The timeout of
  // -1 makes it a single look.
  EXPECT_EQ(Call("phone_assert_visible", {{"text", "Sending"}, {"id", "com.app:id/send"}, {"timeout_ms", -1}})
                .result["visible"],
            false);
  EXPECT_EQ(Error("phone_assert_visible"), "give text, desc, or id to check");
}

// Looks happen at 0, 350, 700 ms and so on, and the first one at or past the limit is the last.
// For 3000 that takes 9 sleeps, so 3150 ms and 10 reads; for 5000 it takes 15, so 5250 and 16. The
// 60000 is capped to 20000, which takes 58 sleeps, so 20300 and 59.
TEST_F(AppToolsTest, SelectorWaitsPollUntilTheirLimit) {
  struct Case {
    const char* tool;
    Json timeout;
    int64_t waited;  // the clock moves 350 ms per poll
    int reads;
  } cases[] = {
      {"phone_assert_visible", nullptr, 3150, 10},
      {"phone_assert_visible", -1, 0, 1},
      {"phone_wait_until", nullptr, 5250, 16},
      {"phone_wait_until", 60000, 20300, 59},
  };
  for (const Case& c : cases) {
    // Each case expects step 1 and an absolute number of reads, so it needs a fresh box.
    MakeBox(Json::object());
    Json args = {{"desc", "Done"}};
    // A null in the table means the argument is left out, which brings in the tool's own default.
    if (!c.timeout.is_null()) args["timeout_ms"] = c.timeout;
    auto start = clock_->Now();
    ToolOutcome out = Call(c.tool, args);
    EXPECT_EQ(out.result, Json({{"visible", false}, {"matches", 0}, {"waited_ms", c.waited}, {"center", nullptr}, {"step", 1}}))
        << c.tool << " " << c.timeout;
    // Checks the reported wait against the clock itself, so a wrong waited_ms cannot pass
    // unnoticed.
    EXPECT_EQ(ElapsedMs(start), c.waited);
    EXPECT_EQ(phone_->Count("Hierarchy"), c.reads) << c.tool << " " << c.timeout;
  }
}

TEST_F(AppToolsTest, AnElementThatAppearsEndsTheWait) {
  auto start = clock_->Now();
  // The callback fires while the tool sleeps between its looks at 350 and 700 ms, so the element
  // is there only for the third look.
  clock_->Schedule(start + std::chrono::milliseconds(600), [this] { phone_->SetNodes({Labelled("OK")}); });
  ToolOutcome out = Call("phone_wait_until", {{"text", "OK"}});
  EXPECT_EQ(out.result["visible"], true);
  EXPECT_EQ(out.result["waited_ms"], 700);  // the poll after 600 ms
  EXPECT_EQ(ElapsedMs(start), 700);
}

TEST_F(AppToolsTest, ElementChecksAreGuardedOnEveryPoll) {
  SetReadiness([](Readiness& r) { r.locked = true; });
  EXPECT_EQ(Error("phone_wait_until", {{"text", "x"}}), "the phone is on the lock screen; a human must unlock it");
  // Unlocks the phone and makes the hierarchy read fail in the same step. The second call then
  // gets past the guard, and the phone's own message must reach the caller unchanged.
  auto state = phone_->Get();
  state.readiness.locked = false;
  state.hierarchy_error = base::Error(base::ErrorKind::kUnavailable,
                                      "UI hierarchy is not available on a background screen; use the screenshot");
  phone_->Set(state);
  EXPECT_EQ(Error("phone_assert_visible", {{"text", "x"}}),
            "UI hierarchy is not available on a background screen; use the screenshot");
}

TEST_F(AppToolsTest, WaitWithoutASelectorIsAPlainPause) {
  // Covers each branch of the pause: left out and over the cap both give 5000, a value in range is
  // kept, and a negative one returns at once.
  struct Case {
    Json timeout;
    int64_t waited;
  } cases[] = {{nullptr, 5000}, {8000, 5000}, {1200, 1200}, {-100, 0}};
  for (const Case& c : cases) {
    Json args = Json::object();
    if (!c.timeout.is_null()) args["timeout_ms"] = c.timeout;
    auto start = clock_->Now();
    // The phone is shared by all the cases here and its count keeps growing, so each case compares
    // with the value before its call.
    int ready = phone_->Count("EnsureReady");
    EXPECT_EQ(Call("phone_wait_until", args).result, Json({{"waited_ms", c.waited}})) << c.timeout;
    EXPECT_EQ(ElapsedMs(start), c.waited);
    EXPECT_EQ(phone_->Count("EnsureReady"), ready + 1);  // only the call's own guard
  }
  // Without a selector there is nothing to look for, so the UI tree must not be read.
  EXPECT_EQ(phone_->Count("Hierarchy"), 0);
}

TEST_F(AppToolsTest, APauseEndsWithTheRun) {
  // With automatic advance off, the fake sleep cannot finish by itself, and only the cancel can
  // end the call.
  clock_->SetAutoAdvance(false);
  ToolOutcome out;
  // Read before the thread starts; otherwise its sleep could already be counted and the loop below
  // would wait forever.
  uint64_t sleeps = clock_->Sleeps();
  std::thread call([&] { out = Call("phone_wait_until", Json::object()); });
  while (clock_->Sleeps() == sleeps) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent only once the sleep has begun, so this tests a pause that is interrupted and not a call
  // that was cancelled beforehand.
  run_->Cancel();
  // The other thread writes the outcome, so it must be joined before the result is read.
  call.join();
  EXPECT_EQ(out.result, Json({{"error", "cancelled: this conversation run has stopped"}}));
}

// --- media ---

TEST_F(AppToolsTest, PushMediaSendsAnIndexedFileWithItsDetails) {
  WriteFile(workspace_ / "out" / "Urlaub Foto.JPG", 3 * 1048576 + 200000);
  // Plays the phone's answer. It says "video" for a .JPG on purpose or not, and the tool passes
  // the kind on without comparing it with the extension.
  phone_->on_push = [](const std::string&, const std::string& folder, const std::string& name) -> base::Result<Json> {
    return Json{{"file", name}, {"folder", folder}, {"path", "/sdcard/" + folder + "/" + name}, {"indexed", true},
                {"kind", "video"}, {"width", 1920}, {"height", 1080}, {"size", 3 * 1048576 + 200000},
                {"duration_ms", 3725450}, {"newer", 2}};
  };
  std::vector<std::string> progress;
  ToolOutcome out = Call("phone_push_media", {{"path", "out/Urlaub Foto.JPG"}}, [&](const std::string& t) { progress.push_back(t); });
  ASSERT_FALSE(out.is_error) << out.result.dump();
  EXPECT_EQ(progress, std::vector<std::string>{"正在复制媒体到手机"});
  // The duration of 3725450 ms is 3725 whole seconds, or 1:02:05. In tenths it is 37254.5, which
  // rounds away from zero to 37255 and gives 3725.5.
  EXPECT_EQ(out.result, Json({{"file", "tarvio_Urlaub_Foto.JPG"},
                              {"folder", "DCIM/Camera"},
                              {"indexed", true},
                              {"kind", "video"},
                              {"dimensions", "1920x1080"},
                              {"size_mb", 3.2},
                              {"duration", "1:02:05"},
                              {"duration_seconds", 3725.5},
                              {"newer_items", 2},
                              {"note", "the media store confirmed the file is indexed; verify the preview and "
                                       "placement in the target app before relying on it"}}));
  // The tool sends the resolved source path, so the expectation resolves the workspace too. Only
  // the name on the phone is cleaned; the source keeps its space.
  EXPECT_EQ(phone_->Log().back(), "PushMedia " + (fs::canonical(workspace_) / "out" / "Urlaub Foto.JPG").string() +
                                      " DCIM/Camera tarvio_Urlaub_Foto.JPG");

  // Short clips, unknown details and a file already named for the phone.
  WriteFile(workspace_ / "tarvio_x.png", 10);
  // Gives a width without a height, and no size or newer count. The first two details must then be
  // left out, while newer_items stays as null.
  phone_->on_push = [](const std::string&, const std::string& folder, const std::string& name) -> base::Result<Json> {
    return Json{{"file", name}, {"folder", folder}, {"indexed", true}, {"kind", "image"}, {"width", 10}, {"duration_ms", 59999}};
  };
  // An absolute path is accepted as long as it lies inside the workspace.
  Json small = Call("phone_push_media", {{"path", (workspace_ / "tarvio_x.png").string()}, {"folder", "Pictures/x"}}).result;
  EXPECT_EQ(small["file"], "tarvio_x.png");
  EXPECT_EQ(small["folder"], "Pictures/x");
  EXPECT_EQ(small["duration"], "0:59");
  EXPECT_EQ(small["duration_seconds"], 60.0);
  EXPECT_EQ(small["newer_items"], nullptr);
  EXPECT_FALSE(small.contains("dimensions"));
  EXPECT_FALSE(small.contains("size_mb"));
  EXPECT_FALSE(small.contains("step"));
}

TEST_F(AppToolsTest, PushMediaReportsAFileTheAlbumDoesNotListYet) {
  WriteFile(workspace_ / "a.mp4", 100);
  // No on_push is set, and the fake's default reply does not confirm indexing.
  ToolOutcome out = Call("phone_push_media", {{"path", "a.mp4"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.result, Json({{"error", "the file is on the phone but the album does not list it yet; do not rely on "
                                        "it, and tell the user"},
                              {"pushed", "/sdcard/DCIM/Camera/tarvio_a.mp4"}}));

  // When the phone itself refuses the copy, its message follows the tool's own prefix, and no
  // "pushed" path is expected.
  phone_->on_push = [](const std::string&, const std::string&, const std::string&) -> base::Result<Json> {
    return base::Fail(base::ErrorKind::kInvalidInput, "相册文件夹只能位于 DCIM、Pictures 或 Movies 中");
  };
  EXPECT_EQ(Error("phone_push_media", {{"path", "a.mp4"}, {"folder", "Download"}}),
            "could not put the file on the phone: 相册文件夹只能位于 DCIM、Pictures 或 Movies 中");
}

TEST_F(AppToolsTest, PushMediaTakesOnlyMediaFilesOfTheWorkingFolder) {
  // This file lies one level above the workspace, so "../secret.jpg" finds a real file and fails
  // for its place, not for being missing.
  fs::path outside = WriteFile(dir_ / "secret.jpg", 10);
  // This pair sits on both sides of the limit: exactly 524288000 bytes is accepted, one more is
  // not.
  WriteFile(workspace_ / "limit.mp4", 524288000);
  WriteFile(workspace_ / "over.mp4", 524288001);
  WriteFile(workspace_ / "empty.png", 0);
  WriteFile(workspace_ / "notes.txt", 10);
  WriteFile(workspace_ / "noext", 10);
  // A folder with a picture's extension shows that the file type is checked apart from the name.
  fs::create_directories(workspace_ / "album.jpg");
  fs::create_directories(workspace_ / "sub");
  // The first link points to a file outside and the second to a folder outside; both must be
  // refused by their target. The third stays inside and is accepted below.
  fs::create_symlink(outside, workspace_ / "link.jpg");
  fs::create_directory_symlink(dir_, workspace_ / "up");
  fs::create_symlink(workspace_ / "limit.mp4", workspace_ / "inner.jpg");

  const char* const outside_text = "only files inside this conversation's working directory can be pushed to the phone";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {outside.string(), outside_text},
      {"../secret.jpg", outside_text},
      {"sub/../../secret.jpg", outside_text},
      {"link.jpg", outside_text},
      {"up/secret.jpg", outside_text},
      {"missing.jpg", "no file \"missing.jpg\" in this conversation's working directory"},
      {"tab\t.jpg", "no file \"tab\\t.jpg\" in this conversation's working directory"},
      {"over.mp4", "the file exceeds the 500 MiB media limit"},
      {"empty.png", "the file is empty"},
      {"notes.txt", "only pictures and videos can be copied into the phone album"},
      {"noext", "only pictures and videos can be copied into the phone album"},
      {"album.jpg", "the requested path is not a regular file"},
      {"", "the requested path is not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error("phone_push_media", {{"path", c.path}}), c.error) << c.path;
  // None of the refusals may reach the phone, so the count is taken before the two accepted
  // pushes.
  EXPECT_EQ(phone_->Count("PushMedia"), 0);

  // The default reply is still the not-indexed error, but its "pushed" path shows that the copy
  // went ahead and under which name.
  EXPECT_EQ(Call("phone_push_media", {{"path", "limit.mp4"}}).result["pushed"], "/sdcard/DCIM/Camera/tarvio_limit.mp4");
  // The file's real name decides: a link named .jpg to an .mp4 sends the .mp4.
  EXPECT_EQ(Call("phone_push_media", {{"path", "inner.jpg"}}).result["pushed"], "/sdcard/DCIM/Camera/tarvio_limit.mp4");
}

TEST_F(AppToolsTest, PushMediaIsGuarded) {
  WriteFile(workspace_ / "a.png", 10);
  // The file itself is acceptable, so human control is the only reason left for the refusal.
  gate_->SetBlockedBy("human");
  EXPECT_EQ(Error("phone_push_media", {{"path", "a.png"}}),
            "the screen is under human control right now; wait for them to hand it back");
  EXPECT_EQ(phone_->Count("PushMedia"), 0);
}

TEST(SafeNameTest, KeepsSafeCharactersOnly) {
  // Each invalid byte becomes one underscore, and so does each whole Chinese character. Leading
  // dots go last: "..\..\evil.png" first becomes ".._.._evil.png" and then "_.._evil.png", with
  // the inner dots kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Urlaub Foto.JPG", "Urlaub_Foto.JPG"},
      {".hidden", "hidden"},
      {"...", "file"},
      {"", "file"},
      {"中文字.png", "___.png"},
      {"a\xff\xfe.png", "a__.png"},
      {"x-y_z.1.mp4", "x-y_z.1.mp4"},
      {"..\\..\\evil.png", "_.._evil.png"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(SafeName(name), safe) << name;
}

}  // namespace
}  // namespace tarvio::gateway
