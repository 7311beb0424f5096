/*
 * Pins down which command lines count as maintenance launches, and runs the check once on the
 * test's own process.
 */
#include "desktop/installer_launch.h"

#include <gtest/gtest.h>

namespace tarvio::desktop {
namespace {

// The register flag needs a non-empty value and the unregister flag takes none. One or two dashes
// work, three do not, and a bare "--" ends the search, while plain or unknown arguments before the
// flag do not.
TEST(InstallerLaunchTest, MaintenanceFlags) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"Tarvio"}, false},
      {{"Tarvio", "--velk-register-toast=/menu/Tarvio.lnk"}, true},
      {{"Tarvio", "--velk-unregister-toast"}, true},
      {{"Tarvio", "-velk-unregister-toast"}, true},
      {{"Tarvio", "plain", "--velk-register-toast=/menu/Tarvio.lnk"}, true},
      {{"Tarvio", "--other", "--velk-unregister-toast"}, true},
      {{"Tarvio", "--velk-register-toast="}, false},
      {{"Tarvio", "--velk-register-toast"}, false},
      {{"Tarvio", "--", "--velk-unregister-toast"}, false},
      {{"Tarvio", "---velk-unregister-toast"}, false},
      {{"Tarvio", "--velk-unregister-toast=x"}, false},
      {{"Tarvio", "--VELK-unregister-toast"}, false},
      {{"Tarvio", "velk-unregister-toast"}, false},
      {{"--velk-unregister-toast"}, false},  // the program's own name is not looked at
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(installerMaintenanceArgs(c.args), c.want) << shown;
  }
}

// Goes through the real /proc/self/cmdline, which the table bypasses.
TEST(InstallerLaunchTest, ThisTestIsNoMaintenanceLaunch) { EXPECT_FALSE(installerMaintenanceLaunch()); }

}  // namespace
}  // namespace tarvio::desktop
