/*
 * Checks the settings against real files in a temporary folder. One test loads unusable files and
 * a good one, one compares the written bytes and reads them back, and one makes a write fail half
 * way. The fixture gives each test a fresh folder and removes it afterwards.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/flows/settings.h"

namespace tarvio::flows {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time apart. The "state" folder is
  // deliberately not created here, so the first Set in a test has to cope with a missing parent
  // folder.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("flow-settings-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "state" / "flow-settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteFile(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }
  // Directory order is unspecified, so comparing the result directly works for folders with one
  // entry, as in the tests below.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_, path_;
};

TEST_F(SettingsTest, UnusableFilesStartWithNoModel) {
  // The cases go from no file, through text that is not JSON, to valid JSON with a choice of the
  // wrong type, an empty provider and a numeric model. All must look the same to the caller.
  const char* files[] = {
      nullptr,  // missing
      "",
      "not json",
      R"({"extract_model": 5})",
      R"({"extract_model": {"provider": "", "model": "m"}})",
      R"({"extract_model": {"provider": "p", "model": 7}})",
  };
  for (const char* f : files) {
    fs::remove(path_);
    if (f) WriteFile(f);
    auto s = Settings::NewSettings(path_);
    EXPECT_EQ(base::DumpJson(s->Get()), R"({"extract_model":null})") << (f ? f : "missing");
  }
  // Unknown keys beside the choice are ignored, and a null thinking is a valid value, not one of
  // the wrong kind.
  WriteFile(R"({"other": 1, "extract_model": {"provider": "p", "model": "m", "thinking": null}})");
  auto s = Settings::NewSettings(path_);
  EXPECT_EQ(base::DumpJson(s->Get()), R"({"extract_model":{"provider":"p","model":"m","thinking":null}})");
}

TEST_F(SettingsTest, SetWritesExactBytesAndReadsBack) {
  auto s = Settings::NewSettings(path_);
  ASSERT_TRUE(s->Set(ModelChoice{"openai", "gpt-5", "high"}).has_value());
  auto bytes = base::ReadFile(path_);
  ASSERT_TRUE(bytes.has_value());
  // Compared byte for byte, which pins the indent of two spaces, the key order and the final
  // newline.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"extract_model\": {\n"
            "    \"provider\": \"openai\",\n"
            "    \"model\": \"gpt-5\",\n"
            "    \"thinking\": \"high\"\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Settings::NewSettings(path_)->Model(), (ModelChoice{"openai", "gpt-5", "high"}));

  // An empty thinking is stored as none, both in the file and in memory.
  ASSERT_TRUE(s->Set(ModelChoice{"p", "m", ""}).has_value());
  EXPECT_NE(base::ReadFile(path_)->find("\"thinking\": null"), std::string::npos);
  EXPECT_EQ(s->Model(), (ModelChoice{"p", "m", std::nullopt}));

  ASSERT_TRUE(s->Set(std::nullopt).has_value());
  EXPECT_EQ(*base::ReadFile(path_), "{\n  \"extract_model\": null\n}\n");
  EXPECT_EQ(base::DumpJson(s->Get()), R"({"extract_model":null})");
  // After three writes the folder holds just the settings file, so no temporary file was left
  // behind.
  EXPECT_EQ(Names(path_.parent_path()), std::vector<std::string>{"flow-settings.json"});
}

TEST_F(SettingsTest, FailedRenameKeepsOldChoiceAndLeavesNoTemp) {
  auto s = Settings::NewSettings(path_);
  ASSERT_TRUE(s->Set(ModelChoice{"p", "m", std::nullopt}).has_value());
  // A folder in the file's place makes the rename fail.
  fs::remove(path_);
  // The entry inside also shows that the failed write did not clear the folder out of its way.
  fs::create_directories(path_ / "blocker");
  auto st = s->Set(ModelChoice{"q", "n", "low"});
  ASSERT_FALSE(st.has_value());
  // The error must come from the rename, which shows that the earlier steps of the write had
  // succeeded and there was a temporary file to clean up.
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(s->Model(), (ModelChoice{"p", "m", std::nullopt}));
  EXPECT_TRUE(fs::is_directory(path_ / "blocker"));
  EXPECT_EQ(Names(path_.parent_path()), std::vector<std::string>{"flow-settings.json"});
}

}  // namespace
}  // namespace tarvio::flows
