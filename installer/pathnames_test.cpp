/*
 * Runs the path functions with the style passed explicitly, so Windows and POSIX rules are both
 * exercised whichever platform builds the tests. Expected results are written out in full,
 * separators included. Environment expansion has no style and uses a fixed map in place of the
 * process environment.
 */
#include "installer/pathnames.h"

#include <gtest/gtest.h>

namespace tarvio::installer {
namespace {

TEST(PathnamesTest, CleanPathInBothStyles) {
  struct Case {
    PathStyle style;
    std::string in, out;
  } cases[] = {
      {PathStyle::kWindows, R"(C:/Users/a\\b\.\c\..\)", R"(C:\Users\a\b)"},
      {PathStyle::kWindows, R"(C:\)", R"(C:\)"},
      {PathStyle::kWindows, R"(C:\..\x)", R"(C:\x)"},
      {PathStyle::kWindows, R"(\\server\share\dir\)", R"(\\server\share\dir)"},
      {PathStyle::kWindows, R"(//server/share)", R"(\\server\share\)"},
      {PathStyle::kWindows, R"(a\..\..\b)", R"(..\b)"},
      {PathStyle::kPosix, "/opt//tarvio/./bin/../", "/opt/tarvio"},
      {PathStyle::kPosix, "/..", "/"},
      {PathStyle::kPosix, R"(/opt/a\b)", R"(/opt/a\b)"},
      {PathStyle::kPosix, "", ""},
  };
  // The UNC row gains a trailing separator because a share is treated as a root, while the
  // backslash in the POSIX row is an ordinary character and survives.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, c.style), c.out) << c.in;
}

TEST(PathnamesTest, SameDirectoryFollowsTheStyleCaseRule) {
  EXPECT_TRUE(sameDirectory(R"(C:\Programs\Tarvio\)", "c:/programs/TARVIO", PathStyle::kWindows));
  EXPECT_FALSE(sameDirectory("/opt/Tarvio", "/opt/tarvio", PathStyle::kPosix));
  EXPECT_TRUE(sameDirectory("/opt/tarvio/", "/opt/./tarvio", PathStyle::kPosix));
  // Two empty paths don't count as the same folder, so an unset directory can't match another
  // unset one.
  EXPECT_FALSE(sameDirectory("", "", PathStyle::kPosix));
}

TEST(PathnamesTest, RelativeInsideStaysInTheFolder) {
  struct Case {
    PathStyle style;
    std::string dir, path;
    std::optional<std::string> rel;
  } cases[] = {
      {PathStyle::kPosix, "/opt/t", "/opt/t/bin/app", "bin/app"},
      {PathStyle::kPosix, "/opt/t", "/opt/t1/app", std::nullopt},
      {PathStyle::kPosix, "/opt/t", "/opt/t", std::nullopt},
      {PathStyle::kPosix, "/opt/t", "/opt/T/app", std::nullopt},
      {PathStyle::kPosix, "/opt/t", "/opt/t/../u/app", std::nullopt},
      {PathStyle::kWindows, R"(C:\P\T)", R"(c:\p\t\Sub\App.exe)", "Sub/App.exe"},
      {PathStyle::kWindows, R"(C:\P\T)", R"(D:\P\T\App.exe)", std::nullopt},
  };
  // "/opt/t1/app" shares the text prefix "/opt/t" but not the element. In the Windows match the
  // result keeps the letter case of the path, not of the folder, and uses "/".
  for (const auto& c : cases) EXPECT_EQ(relativeInside(c.dir, c.path, c.style), c.rel) << c.path;
}

TEST(PathnamesTest, ExpandEnvironmentKeepsUnknownNames) {
  auto env = base::MapEnv({{"HOME", "/home/u"}, {"LOCALAPPDATA", "C:\\L"}});
  EXPECT_EQ(expandEnvironment("%LOCALAPPDATA%\\Programs", env), "C:\\L\\Programs");
  EXPECT_EQ(expandEnvironment("%NOPE%\\x", env), "%NOPE%\\x");
  // The lone "%" after 100 pairs with the one that opens HOME, giving the unknown name ";". That
  // closing "%" must then be reused as an opening one for HOME to expand.
  EXPECT_EQ(expandEnvironment("100%;%HOME%", env), "100%;/home/u");
  EXPECT_EQ(expandEnvironment("%NOPE%HOME%", env), "%NOPE/home/u");
  EXPECT_EQ(expandEnvironment("%%", env), "%%");
}

}  // namespace
}  // namespace tarvio::installer
