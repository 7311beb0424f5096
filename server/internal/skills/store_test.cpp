// The skill library over temporary local and installed roots.

#include "server/internal/skills/store.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::skills {
namespace {

namespace fs = std::filesystem;

// Each test works in its own randomly named temporary directory. SetUp creates only that
// directory, not the two roots, so a test starts with roots that do not exist and creates them by
// writing skills into them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-skills-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
    store_ = Store::NewStore((dir_ / "skills").string(), (dir_ / "installed").string(),
                             (dir_ / "skill-switches.json").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The root is a folder name under dir_: "skills" is the store's local root and "installed" its
  // installed one. The header goes between two "---" lines, so cases with odd fences call Write
  // directly.
  void Skill(const std::string& root, const std::string& folder, const std::string& header,
             const std::string& body = "Use it.\n") {
    Write(dir_ / root / folder / "SKILL.md", "---\n" + header + "\n---\n" + body);
  }
  // Lists the folders anew at each call. "(absent)" tells a folder that was not listed from a
  // valid one, whose error is "". For a name in both roots it gives the local entry's error, as
  // that comes first.
  std::string ErrorOf(const std::string& name) {
    for (const Entry& e : store_->Entries()) {
      if (e.name == name) return e.error;
    }
    return "(absent)";
  }

  fs::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, EmptyRoots) {
  EXPECT_TRUE(store_->Entries().empty());
  EXPECT_TRUE(store_->EnabledDirs().empty());
  EXPECT_EQ(store_->Get("x").error().message(), "没有叫 x 的 Skill");
}

// All the folders are written before the first check, so this also shows that a broken skill
// neither hides the others nor makes the listing fail.
TEST_F(StoreTest, DefinitionCases) {
  std::string max_name(64, 'a');
  Skill("skills", "pdf-tools", "name: pdf\ndescription: d");
  Skill("skills", "noname", "description: d");
  Write(dir_ / "skills" / "noheader" / "SKILL.md", "just text\n");
  // The description is a list, not a string, and counts as missing. The numeric name is not what
  // gets reported.
  Skill("skills", "numeric", "name: 5\ndescription: [a]");
  // The second fence closes an empty header, so the description line below it is body text and
  // does not count.
  Write(dir_ / "skills" / "dashes" / "SKILL.md", "---\n---\ndescription: d\n");
  // A byte order mark, CRLF line ends and a closing fence without a newline are all accepted.
  // Nothing follows the fence, so the body is empty.
  Write(dir_ / "skills" / "ends" / "SKILL.md", "\xEF\xBB\xBF---\r\nname: ends\r\ndescription: d\r\n---");
  Skill("skills", max_name, "description: d");
  Skill("skills", max_name + "a", "description: d");
  Skill("skills", "Upper", "description: d");
  Skill("skills", "two--dashes", "description: d");
  Skill("skills", "long", "description: " + std::string(1025, 'x'));
  std::string chinese;
  // 1024 characters of three bytes each make 3072 bytes and still pass: the description limit
  // counts characters, not bytes.
  for (int i = 0; i < 1024; ++i) chinese += "字";
  Skill("skills", "chinese", "description: " + chinese);
  Skill("skills", "badyaml", "description: [");
  fs::create_directories(dir_ / "skills" / "nofile");

  EXPECT_EQ(ErrorOf("pdf-tools"), "目录名 pdf-tools 和 SKILL.md 里的名称 pdf 不一致");
  EXPECT_EQ(ErrorOf("noname"), "");
  EXPECT_EQ(ErrorOf("noheader"), "缺少 description：它决定模型什么时候想到用这个 Skill，必须写");
  EXPECT_EQ(ErrorOf("numeric"), "缺少 description：它决定模型什么时候想到用这个 Skill，必须写");
  EXPECT_EQ(ErrorOf("dashes"), "缺少 description：它决定模型什么时候想到用这个 Skill，必须写");
  EXPECT_EQ(ErrorOf("ends"), "");
  EXPECT_EQ(ErrorOf(max_name), "");
  EXPECT_EQ(ErrorOf(max_name + "a"),
            "名称 \"" + max_name + "a\" 不合规：只能用小写字母、数字和连字符，最多 64 个字符");
  EXPECT_TRUE(ErrorOf("Upper").starts_with("名称 \"Upper\" "));
  EXPECT_NE(ErrorOf("two--dashes"), "");
  EXPECT_EQ(ErrorOf("long"), "description 最多 1024 个字符，现在是 1025 个");
  EXPECT_EQ(ErrorOf("chinese"), "");
  EXPECT_TRUE(ErrorOf("badyaml").starts_with("SKILL.md 开头的 frontmatter 不是合法的 YAML：")) << ErrorOf("badyaml");
  EXPECT_EQ(ErrorOf("nofile"), "没有 SKILL.md");
  auto ends = store_->Get("ends");
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->body, "");
  EXPECT_EQ(*ends->description, "d");
  // A skill without a problem gives JSON null here, not an empty string.
  EXPECT_EQ(ends->ToMap(false)["error"], nullptr);
  // The header does hold a description, but the name mismatch makes the definition invalid, so
  // none is shown.
  EXPECT_EQ(store_->Get("pdf-tools")->ToMap(true)["description"], nullptr);
}

TEST_F(StoreTest, ContentHashAndFiles) {
  Write(dir_ / "h" / "SKILL.md", "abc");
  // The exact value is pinned because the switch file stores these hashes: another way of hashing
  // would make unchanged skills look changed and turn them off.
  EXPECT_EQ(*ContentHash((dir_ / "h").string()), "e879d6da5911b568392565808735738b822789bd31dfe3d52e23c0fbdf67970e");
  Write(dir_ / "h" / ".source.json", "{}");
  fs::create_directories(dir_ / "h" / "empty" / "deeper");
  // The .source.json at the top and folders without files leave the hash as it was.
  EXPECT_EQ(*ContentHash((dir_ / "h").string()), "e879d6da5911b568392565808735738b822789bd31dfe3d52e23c0fbdf67970e");
  // Only the top .source.json is left out. One in a subfolder is content: it changes the hash and
  // is listed.
  Write(dir_ / "h" / "sub" / ".source.json", "{}");
  EXPECT_NE(*ContentHash((dir_ / "h").string()), "e879d6da5911b568392565808735738b822789bd31dfe3d52e23c0fbdf67970e");
  auto files = ListFiles((dir_ / "h").string());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].path, "sub/.source.json");
  fs::create_directories(dir_ / "e");
  EXPECT_EQ(*ContentHash((dir_ / "e").string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // One sign is enough: a place under the top scripts folder, a script extension in either case,
  // or the executable bit. A scripts folder further down or an extension in mid-name is none.
  EXPECT_TRUE(HasScripts({{"scripts/readme.txt", 1, false}}));
  EXPECT_TRUE(HasScripts({{"tool.PY", 1, false}}));
  EXPECT_TRUE(HasScripts({{"bin/x", 1, true}}));
  EXPECT_FALSE(HasScripts({{"docs/scripts/a.txt", 1, false}, {"a.py.txt", 1, false}}));
}

// The steps build on each other: the switch file and folders left by one are the start of the
// next.
TEST_F(StoreTest, SwitchesShadowsAndChanges) {
  Skill("skills", "notes", "description: local notes");
  Skill("installed", "notes", "description: installed notes");
  Skill("installed", "pdf", "description: pdf");
  Write(dir_ / "installed" / "pdf" / ".source.json", R"({"type": "npm", "spec": "pdf-skill"})");

  auto entries = store_->Entries();
  // Both "notes" folders are listed, local first. The installed one is marked as shadowed, and
  // lookups by name reach the local one.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].source, "local");
  EXPECT_EQ(entries[1].name, "notes");
  EXPECT_TRUE(entries[1].shadowed);
  EXPECT_EQ(entries[2].source, "npm");
  EXPECT_EQ(entries[2].origin["spec"], "pdf-skill");
  EXPECT_EQ(store_->Get("notes")->source, "local");
  // The name resolves to the local skill, so the call is refused although an installed folder has
  // the same name.
  EXPECT_EQ(store_->Uninstall("notes").error().message(),
            "notes 是自己写的（" + (dir_ / "skills").string() + "），在这里不能删：要删就删那个目录");

  ASSERT_TRUE(store_->SetEnabled("pdf", true));
  EXPECT_EQ(store_->EnabledDirs(), std::vector<std::string>{(dir_ / "installed" / "pdf").string()});
  auto saved = base::ReadFile(dir_ / "skill-switches.json");
  auto hash = ContentHash((dir_ / "installed" / "pdf").string());
  // An installed skill's switch holds the content hash taken when it was enabled.
  EXPECT_EQ(*saved, "{\n  \"enabled\": {\n    \"pdf\": \"" + *hash + "\"\n  }\n}\n");

  // A new file changes the hash, so the skill counts as changed and is off until SetEnabled stores
  // the hash of the new content.
  Write(dir_ / "installed" / "pdf" / "extra.md", "edited");
  auto changed = store_->Get("pdf");
  EXPECT_TRUE(changed->changed);
  EXPECT_FALSE(changed->enabled);
  EXPECT_TRUE(store_->EnabledDirs().empty());
  EXPECT_TRUE(store_->SetEnabled("pdf", true)->enabled);

  // A switch written by hand: null enables an installed skill without a
  // hash; a name that breaks the pattern is dropped; a switch for a missing
  // folder takes effect once the folder appears.
  Write(dir_ / "skill-switches.json", R"({"enabled": {"pdf": null, "Bad Name": null, "later": null}})");
  // The switches are held in memory, so a file edited by hand needs a new store to be read.
  store_ = Store::NewStore((dir_ / "skills").string(), (dir_ / "installed").string(),
                           (dir_ / "skill-switches.json").string());
  // The null switch has no hash to compare with, so this edit does not turn the skill off.
  Write(dir_ / "installed" / "pdf" / "extra.md", "edited again");
  EXPECT_TRUE(store_->Get("pdf")->enabled);
  Skill("skills", "later", "description: later");
  EXPECT_TRUE(store_->Get("later")->enabled);
  // Changing one switch rewrites the whole file from memory, which is what removes the dropped
  // name from disk.
  ASSERT_TRUE(store_->SetEnabled("notes", false));
  EXPECT_EQ(base::ReadFile(dir_ / "skill-switches.json")->find("Bad Name"), std::string::npos);

  Skill("skills", "broken", "name: other\ndescription: d");
  EXPECT_EQ(store_->SetEnabled("broken", true).error().message(),
            "broken 有问题，不能启用：目录名 broken 和 SKILL.md 里的名称 other 不一致");
  ASSERT_TRUE(store_->Uninstall("pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "installed" / "pdf"));
  // Uninstalling takes the switch away along with the folder.
  EXPECT_EQ(base::ReadFile(dir_ / "skill-switches.json")->find("pdf"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::skills
