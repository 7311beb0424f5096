/*
 * Checks where the registration is stored and that Application::Run handles the flags before it
 * needs a display. The environment comes from maps, so the user's real data folder is not touched.
 */
#include "desktop/internal/framework/maintenance.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/internal/framework/application.h"
#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::framework {
namespace {

namespace fs = std::filesystem;

TEST(MaintenanceTest, TheRegistrationLivesInTheDataFolder) {
  EXPECT_EQ(*RegistrationPath("com.x", base::MapEnv({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})),
            "/d/com.x/notification-shortcut");
  // A relative XDG_DATA_HOME counts as unset, so the path starts from HOME.
  EXPECT_EQ(*RegistrationPath("com.x", base::MapEnv({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/com.x/notification-shortcut");
  EXPECT_FALSE(RegistrationPath("com.x", base::MapEnv({})));
}

// The flags need no display: the run is over before GTK would start.
TEST(MaintenanceTest, RegisterAndUnregisterWithoutAWindow) {
  auto dir = fs::temp_directory_path() / ("framework-" + base::HexEncode(*base::RandomBytes(6)));
  auto env = base::MapEnv({{"XDG_DATA_HOME", dir.string()}, {"DISPLAY", ":9999"}});
  // The null opener is acceptable because nothing in these runs opens a URL.
  Application app({"com.tarvio.desktop", "Tarvio", "0.1.5", "0.1.5"}, nullptr, env);
  auto file = dir / "com.tarvio.desktop" / "notification-shortcut";

  ASSERT_TRUE(app.Run({"Tarvio", "--velk-register-toast=/menu/Tarvio"}, EmptyRoot, std::nullopt));
  EXPECT_EQ(*base::ReadFile(file), "/menu/Tarvio\n");
  // The single dash is deliberate: both spellings have to work.
  ASSERT_TRUE(app.Run({"Tarvio", "-velk-unregister-toast"}, EmptyRoot, std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  // Removing what is not there is no failure.
  EXPECT_TRUE(app.Run({"Tarvio", "--velk-unregister-toast"}, EmptyRoot, std::nullopt));
  fs::remove_all(dir);
}

TEST(MaintenanceTest, AnOrdinaryStartWithoutADisplayFails) {
  // The map supplies the DISPLAY shown in the message, while GTK looks at the process environment,
  // so both must lack a display.
  Application app({"com.tarvio.desktop", "Tarvio", "0.1.5", "0.1.5"}, nullptr, base::MapEnv({}));
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // A register flag without a path is no maintenance run; Run logs it and goes on to open the
  // display, which fails.
  auto run = app.Run({"Tarvio", "--velk-register-toast="}, EmptyRoot, WindowOptions{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "cannot open display (DISPLAY is not set)");
}

}  // namespace
}  // namespace tarvio::framework
