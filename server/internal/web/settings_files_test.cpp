/*
 * Runs the atomic writer once over an existing file in a real temporary folder, then checks the
 * content, the permission bits and the number of entries left behind.
 */
#include "server/internal/web/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;

TEST(WriteAtomicFileTest, ReplacesTheFileWholeWithItsMode) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "screen-settings.json";
  // The temporary stream closes at the end of this statement, so the old text is written before
  // the replacement starts.
  std::ofstream(file) << "old";
  ASSERT_TRUE(WriteAtomicFile(file, "{\n  \"transport\": \"webrtc\"\n}\n", 0600));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"transport\": \"webrtc\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no leftovers
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvio::web
