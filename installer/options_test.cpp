/*
 * Checks the parser with split arguments and, where quoting matters, the raw line they came from.
 * Rows with an expected error compare the message and the silent flag, and the others compare the
 * options field by field. A second test calls the raw-line search directly to fix where "/D=" may
 * begin.
 */
#include "installer/options.h"

#include <gtest/gtest.h>

namespace tarvio::installer {
namespace {

TEST(OptionsTest, ArgumentsTable) {
  const std::string lang_error = "/LANG needs a Windows UI language ID, such as 2052";
  struct Case {
    std::vector<std::string> args;
    std::string raw;
    // Values follow the field order of Options: silent, relaunch, directory, uninstallFrom,
    // language. Reordering that struct would silently change what these rows mean.
    Options want;
    std::string error;
  } cases[] = {
      {{"/s", "/ReLaunch", "/lang=0X804"}, "", {true, true, "", "", 0x804}, ""},
      {{"/LANG=2052", "/Lang=1033"}, "", {false, false, "", "", 1033}, ""},
      {{"/LANG=0"}, "", {}, lang_error},
      {{"/LANG=65536"}, "", {}, lang_error},
      {{"/LANG=zh"}, "", {}, lang_error},
      {{"/LANG=0x"}, "", {}, lang_error},
      {{"/LANG=+9"}, "", {}, lang_error},
      {{"--velk-uninstall-from=/opt/t", "/S"}, "", {true, false, "", "/opt/t", 0}, ""},
      {{"--velk-uninstall-from="}, "", {}, ""},
      {{"--VELK-uninstall-from=/x"}, "", {}, "unknown installer argument \"--VELK-uninstall-from=/x\""},
      {{"/S", ""}, "", {true, false, "", "", 0}, "unknown installer argument \"\""},
      {{"a\"b\\\n"}, "", {}, "unknown installer argument \"a\\\"b\\\\\\n\""},
      {{"/d=/opt/My", "Apps", "/S"}, "", {false, false, "/opt/My Apps /S", "", 0}, ""},
      {{"/D="}, "", {}, "/D needs an installation directory"},
      // The three quotings of a Windows line give one folder.
      {{"/S", "/D=C:\\Program", "Files\\Tarvio"}, R"("C:\setup.exe" /S /D=C:\Program Files\Tarvio)",
       {true, false, R"(C:\Program Files\Tarvio)", "", 0}, ""},
      {{"/D=C:\\Program Files\\Tarvio"}, R"("C:\setup.exe" "/D=C:\Program Files\Tarvio")",
       {false, false, R"(C:\Program Files\Tarvio)", "", 0}, ""},
      {{"/D=C:\\Program Files\\Tarvio"}, R"("C:\setup.exe" /D="C:\Program Files\Tarvio"  )",
       {false, false, R"(C:\Program Files\Tarvio)", "", 0}, ""},
  };
  for (const auto& c : cases) {
    auto got = arguments(c.args, c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.status) << c.error;
      EXPECT_EQ(got.status.error().message(), c.error);
      // Silent must survive a later failure: "/S" followed by an empty argument fails, yet the
      // flag stays true. The other wanted options aren't compared on an error row.
      EXPECT_EQ(got.options.silent, c.want.silent) << c.error;
      continue;
    }
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.options.silent, c.want.silent) << c.raw;
    EXPECT_EQ(got.options.relaunch, c.want.relaunch);
    EXPECT_EQ(got.options.directory, c.want.directory);
    EXPECT_EQ(got.options.uninstallFrom, c.want.uninstallFrom);
    EXPECT_EQ(got.options.language, c.want.language);
  }
}

TEST(OptionsTest, RawDirectoryNeedsAStartOfWord) {
  // The slash in "/X/D=no" follows a letter, so it doesn't start a word. The next line has the
  // switch at index 0, where there is no previous character to look at, and the last lacks the
  // "=".
  EXPECT_EQ(rawDirectory(R"(setup.exe /X/D=no)"), std::nullopt);
  EXPECT_EQ(rawDirectory(R"(/d=C:\a)"), R"(C:\a)");
  EXPECT_EQ(rawDirectory(R"(setup.exe /D)"), std::nullopt);
}

}  // namespace
}  // namespace tarvio::installer
