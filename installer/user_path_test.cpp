#include "installer/user_path.h"

#include <gtest/gtest.h>

namespace tarvio::installer {
namespace {

TEST(UserPathTest, EditPathTable) {
  auto env = base::MapEnv({{"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"}});
  const std::string folder = R"(C:\Users\u\AppData\Local\Programs\Tarvio)";
  struct Case {
    PathStyle style;
    std::string path, folder;
    bool remove;
    std::string out;
    bool changed;
  } cases[] = {
      // Elements that name the folder: through a variable, with a trailing
      // backslash, in other case, in quotes.
      {PathStyle::kWindows, R"(C:\bin;%LOCALAPPDATA%\Programs\Tarvio)", folder, false,
       R"(C:\bin;%LOCALAPPDATA%\Programs\Tarvio)", false},
      {PathStyle::kWindows, R"(C:\bin;%LOCALAPPDATA%\Programs\Tarvio)", folder, true, R"(C:\bin)", true},
      {PathStyle::kWindows, R"(c:\users\U\appdata\local\programs\tarvio\;C:\bin)", folder, true, R"(C:\bin)", true},
      {PathStyle::kWindows, R"( "C:\Users\u\AppData\Local\Programs\Tarvio" ;C:\bin)", folder, true, R"(C:\bin)", true},
      // Both duplicates go; empty elements and others stay byte for byte.
      {PathStyle::kWindows, folder + R"(;;C:\a ; ;)" + folder + ";", folder, true, R"(;C:\a ; ;)", true},
      {PathStyle::kWindows, R"(C:\bin)", folder, true, R"(C:\bin)", false},
      {PathStyle::kWindows, R"(C:\bin;)", folder, false, R"(C:\bin;;)" + folder, true},
      {PathStyle::kWindows, "", folder, false, folder, true},
      // A folder that differs only in case is another folder here.
      {PathStyle::kPosix, "/usr/bin:/x;/opt/Tarvio", "/opt/tarvio", false, "/usr/bin:/x;/opt/Tarvio;/opt/tarvio", true},
      {PathStyle::kPosix, "/opt/Tarvio;/opt/tarvio/", "/opt/tarvio", true, "/opt/Tarvio", true},
  };
  for (const auto& c : cases) {
    auto edit = editPath(c.path, c.folder, c.remove, c.style, env);
    EXPECT_EQ(edit.text, c.out) << c.path;
    EXPECT_EQ(edit.changed, c.changed) << c.path;
  }
}

}  // namespace
}  // namespace tarvio::installer
