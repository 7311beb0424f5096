/*
 * Checks the guide store against real files in a scratch folder, comparing exact bytes, messages
 * and permission bits. The fixture hands each test its own root, and a test acts through a Store
 * while Put and Bytes go around it to plant or inspect files. Guides live one per file in one
 * folder, while the switched-off packages sit in a single JSON file elsewhere. Opening a second
 * Store on the same paths shows what survives on disk.
 */
#include "server/internal/guides/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "server/internal/base/files.h"
#include "server/internal/base/text.h"

namespace tarvio::guides {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class GuidesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // files. Clearing the folder first removes what an aborted run with the same id left behind.
    root_ = fs::temp_directory_path() / ("guides-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Neither path is created here, so the tests also cover a store whose folders do not exist
    // yet.
    dir_ = root_ / "app-guides";
    switches_ = root_ / "state" / "guide-switches.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes around the store, which lets a test plant content that Save would trim or refuse. The
  // stream is a temporary, so the file is flushed and closed before Put returns.
  void Put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be read yields a marker text, so a comparison fails with a readable
  // message.
  std::string Bytes(const fs::path& path) { return base::ReadFile(path).value_or("<missing>"); }
  std::shared_ptr<Store> Open() { return NewStore(dir_, switches_); }

  fs::path root_, dir_, switches_;
};

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(GuidesTest, PackageNames) {
  // A guide's file name is the package and ".md", at most 255 bytes.
  std::string longest = "a." + Repeat("b", 250), too_long = longest + "c";
  // The longest name has 2 + 250 = 252 bytes, and ".md" brings the file name to exactly 255. One
  // more "b" makes 256 and must be refused. "x._" shows that a later segment may be a lone
  // underscore.
  for (const std::string& name : {std::string("com.example"), std::string("a.b_c.D9"), std::string("A1.b"),
                                  std::string("com.tencent.mm"), std::string("x._"), longest}) {
    EXPECT_TRUE(ValidPackage(name)) << name;
  }
  auto store = Open();
  // Most of these break a single rule: one segment, a leading digit, an empty segment, a character
  // outside the allowed set. "a.b/../c" would leave the guide folder if used as a file name, and
  // "a.b\n" catches a check that overlooks a final line break.
  for (const std::string& name : {std::string("com"), std::string("1a.b"), std::string("a..b"), std::string("a.b."),
                                  std::string(".a.b"), std::string(""), std::string("a-b.c"), std::string("a.b/../c"),
                                  std::string("a.b\n"), std::string("中文.app"), too_long, "a." + Repeat("b", 5000)}) {
    EXPECT_FALSE(ValidPackage(name)) << name;
    auto read = store->Read(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message(), "不是有效的包名：" + base::Quote(name));
    EXPECT_EQ(read.error().kind(), base::ErrorKind::kInvalidInput);
    EXPECT_FALSE(store->Save(name, "text"));
    EXPECT_FALSE(store->SetEnabled(name, false));
    EXPECT_FALSE(store->Delete(name));
    // A preview has no error to return, so a bad name looks the same as a package without a guide.
    EXPECT_EQ(store->PreviewIgnoringSwitch(name), std::nullopt);
  }
  EXPECT_EQ(store->Read("a..b").error().message(), "不是有效的包名：\"a..b\"");
  // The refused SetEnabled calls above must not even create the switch file.
  EXPECT_FALSE(fs::exists(switches_));
}

TEST_F(GuidesTest, SaveTrimsAndReadsBack) {
  auto store = Open();
  auto saved = store->Save("com.example", "  hello  ");
  ASSERT_TRUE(saved) << saved.error().message();
  // Nine characters are trimmed to five, then one line end is added. The count covers the trimmed
  // text without that line end, hence 5 for a file of 6 bytes.
  EXPECT_EQ(Bytes(dir_ / "com.example.md"), "hello\n");
  EXPECT_EQ(saved->text, "hello\n");
  EXPECT_EQ(saved->chars, 5);
  EXPECT_TRUE(saved->enabled);
  EXPECT_GT(saved->updated, 1.6e9);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "com.example.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only, for the file and for
  // the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = store->Read("com.example");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, "hello\n");
  EXPECT_EQ((*read)->chars, 5);
  // Pins the key order as well as the values. The time goes through the same JSON writer, so its
  // number format cannot cause a mismatch.
  EXPECT_EQ((*read)->ToJson().dump(), R"({"package":"com.example","text":"hello\n","chars":5,"updated":)" +
                                          base::OrderedJson((*read)->updated).dump() + R"(,"enabled":true})");

  auto missing = store->Read("com.missing");
  // The outer result tells failure from success, the inner optional whether a guide exists; a
  // missing guide is a success holding nothing.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(GuidesTest, LengthLimitCountsCharacters) {
  auto store = Open();
  std::string exact = Repeat("指", kMaxChars);  // 12000 bytes, 4000 characters
  auto saved = store->Save("com.example", exact);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->chars, 4000);

  // One ASCII letter takes the text from 4000 to 4001 characters, so the limit is tested right at
  // its edge.
  auto too_long = store->Save("com.example", exact + "a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "指南最多 4000 个字符，现在是 4001 个");
  EXPECT_EQ(Bytes(dir_ / "com.example.md"), exact + "\n") << "a refused save keeps the old guide";

  // U+3000 is the full-width space, so trimming has to know more than ASCII whitespace.
  for (const char* blank : {"", " \n\t ", "\u3000"}) {
    auto empty = store->Save("com.example", blank);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "内容是空的；不想要这份指南就删除它");
  }
}

TEST_F(GuidesTest, Previews) {
  auto store = Open();
  // Planted directly, since Save refuses 4500 characters. Trimming must come before the cut:
  // cutting first would spend 3 of the 4000 characters on the leading "\n  " and leave 3997.
  Put(dir_ / "com.long.md", "\n  " + Repeat("长", 4500) + "  \n");
  auto preview = store->ForPackage("com.long");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->text, Repeat("长", 4000));
  EXPECT_TRUE(preview->truncated);

  Put(dir_ / "com.short.md", "  tap the blue button\n");
  EXPECT_EQ(store->ForPackage("com.short")->text, "tap the blue button");
  EXPECT_FALSE(store->ForPackage("com.short")->truncated);

  // Switching off hides the guide from ForPackage alone; Read and PreviewIgnoringSwitch still find
  // it, and Read reports the switch.
  ASSERT_TRUE(store->SetEnabled("com.short", false));
  EXPECT_EQ(store->ForPackage("com.short"), std::nullopt);
  ASSERT_TRUE(store->PreviewIgnoringSwitch("com.short"));
  EXPECT_EQ(store->PreviewIgnoringSwitch("com.short")->text, "tap the blue button");
  EXPECT_FALSE(store->Read("com.short").value()->enabled);

  Put(dir_ / "com.blank.md", " \n\t\n");
  auto blank = store->Read("com.blank");
  ASSERT_TRUE(blank && *blank);
  EXPECT_EQ((*blank)->chars, 0);
  // Read hands back the bytes as they are even when nothing but whitespace is there, while the
  // previews treat such a file as no guide.
  EXPECT_EQ((*blank)->text, " \n\t\n");
  EXPECT_EQ(store->ForPackage("com.blank"), std::nullopt);
  EXPECT_EQ(store->PreviewIgnoringSwitch("com.blank"), std::nullopt);
  EXPECT_EQ(store->ForPackage("com.none"), std::nullopt);
  EXPECT_EQ(store->ForPackage("not valid"), std::nullopt);
}

TEST_F(GuidesTest, ListKeepsOnlyGuideFiles) {
  auto store = Open();
  auto empty = store->List();
  ASSERT_TRUE(empty) << "a missing folder is an empty list";
  EXPECT_TRUE(empty->empty());

  // Planted in reverse order to show that the list is sorted by package. The later entries each
  // miss one condition: extension, its case, a valid package name, being a regular file.
  Put(dir_ / "org.zeta.md", "z");
  Put(dir_ / "com.alpha.md", "  alpha  ");
  Put(dir_ / "com.alpha.txt", "other extension");
  Put(dir_ / "com.upper.MD", "case matters");
  Put(dir_ / "notapackage.md", "single segment");
  Put(dir_ / "com.dir.md" / "inner.md", "a folder");
  ASSERT_TRUE(store->SetEnabled("org.zeta", false));

  auto list = store->List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].package, "com.alpha");
  EXPECT_EQ((*list)[0].chars, 5);
  // List entries carry the trimmed length but leave the text out.
  EXPECT_EQ((*list)[0].text, "");
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[1].package, "org.zeta");
  EXPECT_FALSE((*list)[1].enabled);
}

TEST_F(GuidesTest, SwitchFileBytes) {
  auto store = Open();
  ASSERT_TRUE(store->SetEnabled("com.example", false));  // no guide file needed
  EXPECT_EQ(Bytes(switches_), "{\n  \"off\": [\n    \"com.example\"\n  ]\n}\n");
  // Added second yet written first: the file is sorted, so its bytes do not depend on the order of
  // the calls.
  ASSERT_TRUE(store->SetEnabled("a.b", false));
  EXPECT_EQ(Bytes(switches_), "{\n  \"off\": [\n    \"a.b\",\n    \"com.example\"\n  ]\n}\n");
  ASSERT_TRUE(store->SetEnabled("com.example", true));
  ASSERT_TRUE(store->SetEnabled("a.b", true));
  EXPECT_EQ(Bytes(switches_), "{\n  \"off\": []\n}\n");
  // Leaves one package off so that the reopened store has something to load.
  ASSERT_TRUE(store->SetEnabled("a.b", false));

  auto reopened = Open();
  EXPECT_FALSE(reopened->Enabled("a.b"));
  EXPECT_TRUE(reopened->Enabled("com.example"));

  Strings leftovers;
  for (const auto& e : fs::directory_iterator(switches_.parent_path())) leftovers.push_back(e.path().filename());
  EXPECT_EQ(leftovers, Strings{"guide-switches.json"});
}

TEST_F(GuidesTest, SwitchFileLoading) {
  // A badly named string is skipped and its neighbours kept, but one entry that is no string voids
  // the whole list. Any other shape counts as nothing switched off.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {R"({"off": ["com.a", "bad name", "com.b"]})", {"com.a", "com.b"}},
      {"not json", {}},
      {R"({"off": "com.a"})", {}},
      {R"({"off": ["com.a", 1]})", {}},
      {R"(["com.a"])", {}},
      {R"({"other": ["com.a"]})", {}},
  };
  for (const auto& [bytes, off] : cases) {
    SCOPED_TRACE(bytes);
    // The file has to be in place before Open for the new store to load it.
    Put(switches_, bytes);
    auto store = Open();
    for (const char* name : {"com.a", "com.b"}) {
      bool want_off = std::find(off.begin(), off.end(), name) != off.end();
      EXPECT_EQ(store->Enabled(name), !want_off) << name;
    }
  }
}

TEST_F(GuidesTest, DeleteSwitchesBackOn) {
  auto store = Open();
  ASSERT_TRUE(store->SetEnabled("com.gone", false));
  auto none = store->Delete("com.gone");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(store->Enabled("com.gone")) << "nothing deleted keeps the switch";

  ASSERT_TRUE(store->Save("com.here", "x"));
  ASSERT_TRUE(store->SetEnabled("com.here", false));
  auto deleted = store->Delete("com.here");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(dir_ / "com.here.md"));
  EXPECT_TRUE(store->Enabled("com.here"));
  // Deleting com.here took only its own entry out of the file; com.gone stays off.
  EXPECT_EQ(Bytes(switches_), "{\n  \"off\": [\n    \"com.gone\"\n  ]\n}\n");
}

TEST_F(GuidesTest, WithoutSwitchFileSwitchesStayInMemory) {
  auto store = NewStore(dir_, "");
  ASSERT_TRUE(store->SetEnabled("com.example", false));
  EXPECT_FALSE(store->Enabled("com.example"));
  EXPECT_FALSE(fs::exists(dir_));
  // Counts whatever lies directly under the root, so a switch file written under some unexpected
  // name would show up too.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0);
}

TEST_F(GuidesTest, ConcurrentSavesOfOneGuideNeverMix) {
  auto store = Open();
  constexpr int kWriters = 8;
  std::vector<std::string> texts;
  // Each writer repeats its own letter, "a" to "h", 3000 times, so a file mixing two saves equals
  // none of the texts.
  for (int i = 0; i < kWriters; ++i) texts.push_back(Repeat(std::string(1, static_cast<char>('a' + i)), 3000));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // Failures go into an atomic counter and are checked after the join.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        if (!store->Save("com.busy", texts[i])) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::string final_text = Bytes(dir_ / "com.busy.md");
  // Drops the line end Save adds, then accepts any one writer's text, since the last of the 160
  // saves may be anyone's.
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text.substr(0, final_text.size() - 1)), texts.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
}  // namespace tarvio::guides
