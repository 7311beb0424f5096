/*
 * Runs the screen-reading phone tools against a fake phone and checks both the tool's reply and
 * what is left behind: stored artifacts, files in the workspace and the latest shot. Calls go
 * through the fixture, which supplies the phone, store, gate and toolbox shared by the steps of
 * one test. The latest shot ties the tests together: a screen capture sets it, and zoom, crop and
 * hierarchy bounds are then measured against it. Order inside a test therefore matters, since a
 * region sent before the first capture is refused and a changed resolution makes the old shot
 * unusable.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/gateway/images.h"
#include "server/internal/gateway/tools.h"
#include "testing/toolfakes/tools_fixture.h"

namespace tarvio::gateway {
namespace {

using base::Json;
namespace fs = std::filesystem;

class ScreenToolsTest : public toolfakes::ToolsTest {
 protected:
  // Looks up a stored row in two layers: the outer result is the query, the inner one says whether
  // the row exists. ASSERT macros cannot be used in a function that returns a value, so a miss is
  // recorded as a failure and a null Json comes back instead of a bad dereference.
  Json Artifact(const std::string& id) {
    auto row = store_->GetArtifact(id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : Json();
  }
  // Keeps only the permission bits, dropping the file type. The struct starts zeroed, so a failed
  // stat reads as mode 0 and cannot match an expected 0700 or 0600.
  static int Mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(ScreenToolsTest, GetScreenStoresThePngAndKeepsAPreviewAsTheLatestShot) {
  phone_->SetScreen(1080, 2400);
  std::vector<std::string> progress;
  ToolOutcome out = Call("phone_get_screen", Json::object(), [&](const std::string& t) { progress.push_back(t); });
  ASSERT_FALSE(out.is_error) << out.result.dump();
  // The long side is brought to 1024: 1080 * 1024 / 2400 = 460.8, which rounds to 461.
  EXPECT_EQ(out.result["screenshot"], Json({{"width", 461}, {"height", 1024}}));
  EXPECT_EQ(out.result["foreground"], Json({{"package", "com.example.notes"}, {"user", 0}}));
  EXPECT_EQ(out.result["note"], "x/y for tap, long_press and swipe are pixels of this image, origin top-left");
  EXPECT_EQ(out.mime, "image/jpeg");
  EXPECT_EQ(progress, std::vector<std::string>{"正在截取手机屏幕"});

  std::string id = out.result["artifact_id"];
  Json row = Artifact(id);
  EXPECT_EQ(row["kind"], "screenshot");
  EXPECT_EQ(row["mime"], "image/png");
  // The meta column holds JSON as text, so it is parsed before comparing; that way key order and
  // spacing do not matter.
  EXPECT_EQ(Json::parse(row["meta"].get<std::string>()), Json({{"native", {1080, 2400}}, {"size", {461, 1024}}}));
  // The store keeps the phone's PNG byte for byte, while the caller is handed a JPEG preview.
  EXPECT_EQ(store_->ArtifactBytes(id)->data, phone_->Get().screen.png);

  auto shot = box_->CurrentShot();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 461);
  EXPECT_EQ(shot->native_h, 2400);
  EXPECT_EQ(shot->artifact, id);
  // The shot holds the same preview bytes that were returned, so its coordinates refer to exactly
  // the picture the caller saw.
  EXPECT_EQ(shot->image, out.image);

  // A foreground app without a user leaves "user" out; none gives null.
  SetReadiness([](Readiness& r) { r.foreground = Foreground{"com.example.maps", std::nullopt}; });
  EXPECT_EQ(Call("phone_get_screen").result["foreground"], Json({{"package", "com.example.maps"}}));
}

TEST_F(ScreenToolsTest, AFailedScreenshotLeavesTheLatestShotAlone) {
  SeeScreen();
  auto before = box_->CurrentShot();
  auto state = phone_->Get();
  state.screen.png = "garbage";
  phone_->Set(state);
  EXPECT_THAT(Error("phone_get_screen"), ::testing::StartsWith("png: "));
  // CurrentShot returns a shared pointer, so this compares identity: even an equal shot built anew
  // would fail.
  EXPECT_EQ(box_->CurrentShot(), before);

  // A screenshot the store cannot keep does not become the latest either.
  phone_->SetScreen(1080, 2400);
  // The screen is valid again by now, so the closed store is the one thing left that can make the
  // call fail.
  ASSERT_TRUE(store_->Close());
  EXPECT_THAT(Error("phone_get_screen"), ::testing::HasSubstr("database is closed"));
  EXPECT_EQ(box_->CurrentShot(), before);
}

// The three tools are called without arguments, yet the answer is the lock message: Guard runs
// before the handler looks at a region or a file name. The zero capture count shows that no
// picture of the locked phone was requested.
TEST_F(ScreenToolsTest, ScreenToolsAreGuarded) {
  SetReadiness([](Readiness& r) { r.locked = true; });
  for (const char* tool : {"phone_get_screen", "phone_zoom", "phone_screenshot"}) {
    EXPECT_EQ(Error(tool), "the phone is on the lock screen; a human must unlock it") << tool;
  }
  EXPECT_EQ(phone_->Count("Screenshot"), 0);
}

TEST_F(ScreenToolsTest, ZoomCutsTheDeviceRectangleOfAPreviewRegion) {
  EXPECT_EQ(Error("phone_zoom", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}),
            "no screenshot yet: call phone_get_screen first; coordinates are pixels of the latest screenshot");
  SeeScreen();
  auto shot = box_->CurrentShot();
  // Preview pixels are scaled by 1080/461 across and 2400/1024 down: x 100 becomes 234.3, y 200
  // becomes 468.75, width 200 becomes 468.5 and height 100 becomes 234.4.
  ToolOutcome out = Call("phone_zoom", {{"x", 100}, {"y", 200}, {"width", 200}, {"height", 100}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  // Device rectangle (234, 469) of 469x234, small enough to be shown whole.
  EXPECT_EQ(out.result["image"], Json({{"width", 469}, {"height", 234}}));
  EXPECT_EQ(out.result["region"], Json({{"x", 100}, {"y", 200}, {"width", 200}, {"height", 100}}));
  EXPECT_EQ(out.result["to_full_screenshot"]["x_offset"], 100);
  // The scale leads from zoomed pixels back to preview pixels: zoomed x 469 times 200/469, plus
  // the offset 100, gives 300, the right edge of the region asked for.
  EXPECT_DOUBLE_EQ(out.result["to_full_screenshot"]["x_scale"].get<double>(), 200.0 / 469);
  EXPECT_DOUBLE_EQ(out.result["to_full_screenshot"]["y_scale"].get<double>(), 100.0 / 234);
  EXPECT_EQ(out.result["note"], "this is a zoomed view only; tap using full-screenshot coordinates");
  EXPECT_EQ(out.mime, "image/jpeg");
  EXPECT_EQ(box_->CurrentShot(), shot);  // no new latest shot, no artifact

  // The right edge: x + width equal to the preview width is inside.
  EXPECT_FALSE(Call("phone_zoom", {{"x", 361}, {"y", 0}, {"width", 100}, {"height", 1024}}).is_error);
  // The cases are one pixel too wide (361 + 101 = 462), a start on the first row below the
  // picture, a negative start, zero width, a missing width, and a width of 1e300. Number would cap
  // that last one at the int64 maximum, where adding x = 5 no longer fits, so the bounds check has
  // to hold for such values too.
  const Json outside[] = {
      {{"x", 361}, {"y", 0}, {"width", 101}, {"height", 10}},
      {{"x", 0}, {"y", 1024}, {"width", 1}, {"height", 1}},
      {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}},
      {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}},
      {{"x", 0}, {"y", 0}, {"height", 10}},
      {{"x", 5}, {"y", 0}, {"width", 1e300}, {"height", 10}},
  };
  for (const Json& args : outside) {
    EXPECT_EQ(Error("phone_zoom", args), "the region is outside the latest screenshot") << args.dump();
  }
}

TEST_F(ScreenToolsTest, ARotatedPhoneMustBeLookedAtAgainBeforeZoomOrCrop) {
  SeeScreen();
  // Swapping the sides keeps the pixel count but changes the native size recorded in the shot, so
  // old preview coordinates would land elsewhere on the screen.
  phone_->SetScreen(2400, 1080);
  Json region = {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
  EXPECT_EQ(Error("phone_zoom", region), "the phone resolution changed; call phone_get_screen before zooming");
  EXPECT_EQ(Error("phone_screenshot", region), "the phone resolution changed; call phone_get_screen before cropping");
  // The new capture replaces the shot, after which the very same region is accepted.
  ASSERT_FALSE(Call("phone_get_screen").is_error);
  EXPECT_FALSE(Call("phone_zoom", region).is_error);
}

TEST_F(ScreenToolsTest, SaveScreenshotWritesFullPngsUnderFreeNames) {
  phone_->SetScreen(1080, 2400);
  std::vector<std::string> progress;
  ToolOutcome first =
      Call("phone_screenshot", {{"filename", "shot.png"}}, [&](const std::string& t) { progress.push_back(t); });
  ASSERT_FALSE(first.is_error) << first.result.dump();
  EXPECT_EQ(progress, std::vector<std::string>{"正在保存手机截图"});
  // The reported path is compared as text, so symlinks in the temporary directory's own path must
  // be resolved first.
  fs::path folder = fs::canonical(workspace_) / "screenshots";
  EXPECT_EQ(first.result["saved"]["file"], "screenshots/shot.png");
  EXPECT_EQ(first.result["saved"]["path"], (folder / "shot.png").string());
  EXPECT_EQ(first.result["saved"]["width"], 1080);
  EXPECT_EQ(first.result["saved"]["height"], 2400);
  // This preview is limited to 512 on the long side: 1080 * 512 / 2400 = 230.4, giving 230.
  EXPECT_EQ(first.result["image"], Json({{"width", 230}, {"height", 512}}));
  // With no crop requested the region keys are still present, each holding null.
  EXPECT_EQ(first.result["region"], Json({{"x", nullptr}, {"y", nullptr}, {"width", nullptr}, {"height", nullptr}}));
  EXPECT_EQ(first.result["note"], "this is a preview scaled to 230x512; the saved PNG keeps the full resolution");
  EXPECT_EQ(*base::ReadFile(folder / "shot.png"), phone_->Get().screen.png);
  EXPECT_EQ(first.result["saved"]["bytes"], phone_->Get().screen.png.size());
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(Mode(folder / "shot.png"), 0600);
  Json row = Artifact(first.result["artifact_id"]);
  EXPECT_EQ(row["kind"], "crop");
  EXPECT_EQ(Json::parse(row["meta"].get<std::string>()), Json({{"native", {1080, 2400}}, {"cropped", false}}));
  EXPECT_FALSE(box_->CurrentShot());  // saving does not give coordinates

  // A taken name is not overwritten; the counter goes before the extension and starts at 2.
  EXPECT_EQ(Call("phone_screenshot", {{"filename", "shot.png"}}).result["saved"]["file"], "screenshots/shot-2.png");
  EXPECT_EQ(Call("phone_screenshot", {{"filename", "shot.png"}}).result["saved"]["file"], "screenshots/shot-3.png");

  // The suffix test is case-sensitive, a slash is refused with or without dots, and the trailing
  // newline checks that the pattern covers the whole string and not just its first line.
  for (const char* bad : {"photo.PNG", "a b.png", "../x.png", "shot", "x/y.png", "bild.png\n"}) {
    EXPECT_EQ(Error("phone_screenshot", {{"filename", bad}}),
              "filename may contain only letters, digits, dot, underscore and hyphen, and must end in .png")
        << bad;
  }
}

TEST_F(ScreenToolsTest, SaveScreenshotNamesByLocalTimeWithoutAFileName) {
  // The name is built from local time, so the zone is pinned to make the expected text the same on
  // any machine. tzset makes the C library read TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  phone_->SetScreen(100, 100);
  ToolOutcome out = Call("phone_screenshot");
  ASSERT_FALSE(out.is_error) << out.result.dump();
  // The manual clock starts at 1700000000 (2023-11-14 22:13:20 UTC).
  EXPECT_EQ(out.result["saved"]["file"], "screenshots/screenshot-20231114-221320.png");
}

TEST_F(ScreenToolsTest, SaveScreenshotCropsAPreviewRegionClampedAtTheEdge) {
  phone_->SetScreen(1080, 2400);
  EXPECT_EQ(Error("phone_screenshot", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}),
            "no screenshot yet: call phone_get_screen before cropping");
  SeeScreen();
  // SeeScreen has already captured once or more, so the later check counts from here instead of
  // from zero.
  int shots = phone_->Count("Screenshot");
  EXPECT_EQ(Error("phone_screenshot", {{"x", 10}, {"y", 10}}), "crop requires x, y, width, and height");
  EXPECT_EQ(phone_->Count("Screenshot"), shots + 1);  // refused after the capture
  // An explicit null counts as a missing side, not as zero; zero would give the message about a
  // crop outside the screenshot.
  EXPECT_EQ(Error("phone_screenshot", {{"x", 10}, {"y", 10}, {"width", 5}, {"height", nullptr}}),
            "crop requires x, y, width, and height");

  // From preview x 400 to past the right edge: device x 937 to 1080.
  ToolOutcome out = Call("phone_screenshot", {{"x", 400}, {"y", 0}, {"width", 100}, {"height", 512}, {"filename", "c.png"}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  RgbaImage saved = *DecodePng(*base::ReadFile(workspace_ / "screenshots" / "c.png"));
  // The right edge, preview x 500, maps to about 1171 and is cut to 1080, leaving 143 columns.
  // Down the page, 512 * 2400 / 1024 is exactly 1200.
  EXPECT_EQ(saved.width, 1080 - 937);
  EXPECT_EQ(saved.height, 1200);
  EXPECT_EQ(saved.pixels[0], 937 % 256);  // the crop starts at device x 937
  EXPECT_EQ(out.result["saved"]["width"], 1080);  // the phone's full size
  EXPECT_EQ(out.result["region"], Json({{"x", 400}, {"y", 0}, {"width", 100}, {"height", 512}}));
  EXPECT_EQ(Json::parse(Artifact(out.result["artifact_id"])["meta"].get<std::string>())["cropped"], true);

  // Clamping helps only a crop that starts inside the picture. A start at x 461 or y 1024 is
  // already past the last pixel, and a zero width leaves nothing to save.
  for (const Json& args : {Json{{"x", 461}, {"y", 0}, {"width", 1}, {"height", 1}},
                           Json{{"x", 0}, {"y", 1024}, {"width", 1}, {"height", 1}},
                           Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}}) {
    EXPECT_EQ(Error("phone_screenshot", args), "the crop is outside the latest screenshot") << args.dump();
  }
}

TEST_F(ScreenToolsTest, SaveScreenshotNeverWritesThroughALinkOutOfTheWorkspace) {
  phone_->SetScreen(100, 100);
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The folder name the tool would create is already taken by a link leading out of the workspace.
  fs::create_directory_symlink(outside, workspace_ / "screenshots");
  EXPECT_EQ(Error("phone_screenshot", {{"filename", "x.png"}}),
            "screenshots is not a folder inside this conversation's working directory");
  EXPECT_TRUE(fs::is_empty(outside));

  // A link planted under the chosen name is taken as a used name, not followed.
  fs::remove(workspace_ / "screenshots");
  fs::create_directory(workspace_ / "screenshots");
  // The link dangles, since its target does not exist. A check that follows links would report the
  // name as free, and a plain open for writing would create the outside file.
  fs::create_symlink(outside / "stolen.png", workspace_ / "screenshots" / "x.png");
  EXPECT_EQ(Call("phone_screenshot", {{"filename", "x.png"}}).result["saved"]["file"], "screenshots/x-2.png");
  EXPECT_FALSE(fs::exists(outside / "stolen.png"));
}

TEST_F(ScreenToolsTest, ViewScreenshotFindsOnlyThisConversationsScreenshots) {
  SeeScreen();
  std::string own = box_->CurrentShot()->artifact;
  ToolOutcome out = Call("phone_view_screenshot", {{"artifact_id", own}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  EXPECT_EQ(out.result, Json({{"artifact_id", own},
                              {"image", {{"width", 461}, {"height", 1024}}},
                              {"note", "an earlier screen, for reference only; tap coordinates still refer to the "
                                       "latest screenshot"}}));
  EXPECT_EQ(out.mime, "image/jpeg");

  // It touches no phone: it works while a person holds the screen.
  gate_->SetBlockedBy("human");
  EXPECT_FALSE(Call("phone_view_screenshot", {{"artifact_id", own}}).is_error);
  // The block must be lifted first, because phone_screenshot is guarded and would be refused while
  // a person holds the screen.
  gate_->SetBlockedBy("");

  std::string crop = Call("phone_screenshot").result["artifact_id"];
  std::string other = *store_->SaveArtifact("conv-2", "screenshot", "image/png", std::nullopt, phone_->Get().screen.png);
  std::string deleted = *store_->SaveArtifact("conv-1", "screenshot", "image/png", std::nullopt, phone_->Get().screen.png);
  // The database row stays while its file is gone, so this id fails at a later stage than an
  // unknown one.
  fs::remove(Artifact(deleted)["path"].get<std::string>());
  // A crop, another conversation's shot, a lost file, an unknown id and an empty id all get the
  // same message, so the reply does not reveal that an id exists elsewhere.
  for (const std::string& id : {crop, other, deleted, std::string("art-missing"), std::string()}) {
    EXPECT_EQ(Error("phone_view_screenshot", {{"artifact_id", id}}), "screenshot artifact not found") << id;
  }
}

TEST_F(ScreenToolsTest, HierarchyBoundsFollowTheLatestShot) {
  Node bar;
  bar.bounds[0] = 0, bar.bounds[1] = 2280, bar.bounds[2] = 1080, bar.bounds[3] = 2400;
  bar.text = "Send";
  bar.clickable = true;
  phone_->SetNodes({bar});
  Json before = Call("phone_get_ui_hierarchy").result;
  EXPECT_EQ(before["nodes"][0]["bounds"], Json({0, 2280, 1080, 2400}));
  EXPECT_EQ(before["note"], "bounds are device pixels (no screenshot taken yet)");
  // Without a shot the centre stays in device pixels: 1080 / 2 = 540 and (2280 + 2400) / 2 = 2340.
  EXPECT_EQ((NodeCenter(bar, nullptr)), (std::array<int64_t, 2>{540, 2340}));

  SeeScreen();
  EXPECT_EQ(Call("phone_get_ui_hierarchy").result["nodes"][0]["bounds"], Json({0, 973, 461, 1024}));
  // The centre is taken in device pixels and scaled afterwards: 540 * 461 / 1080 = 230.5 rounds to
  // 231, and 2340 * 1024 / 2400 = 998.4 rounds to 998. Averaging the rounded bounds would give
  // 998.5 for y.
  EXPECT_EQ((NodeCenter(bar, box_->CurrentShot().get())), (std::array<int64_t, 2>{231, 998}));
}

}  // namespace
}  // namespace tarvio::gateway
