/*
 * Runs Repository against a flows folder under the fixture's directory and the fixture's store.
 * Tests put flow files in place either by writing them directly, which allows content Save would
 * refuse, or through Save itself. They then compare three things that have to agree: the returned
 * JSON or error, the bytes on disk and the state held by the store. One test races threads on a
 * single name to check that creation is exclusive.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/repository.h"
#include "testing/storefixture/store_fixture.h"

namespace tarvio::flows {
namespace {

namespace fs = std::filesystem;

// Read, Save and Delete are all expected to answer a bad name with this exact text, rather than
// with ErrFlowNotFound.
const char* kNameMessage = "名称只能包含小写字母、数字、- 和 _，且以字母或数字开头";

// The repository and the tests share one store, so a test can seed a state behind the repository's
// back or read what a call left there.
class RepositoryTest : public storefixture::StoreTest {
 protected:
  // The base SetUp has to run first, because dir_ and store_ are used right after it.
  void SetUp() override {
    StoreTest::SetUp();
    flows_ = dir_ / "state" / "flows";
    repo_ = std::make_unique<Repository>(flows_, store_);
  }
  // Goes past Repository, so invalid names and broken texts can be placed. Parent folders are made
  // for paths such as "sub/deep.yml", and the temporary stream closes at the end of the statement,
  // so the text is on disk before the next call.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((flows_ / rel).parent_path());
    std::ofstream(flows_ / rel, std::ios::binary) << text;
  }
  // An unreadable file becomes "<missing>", so a comparison fails with a visible value instead of
  // dereferencing an empty result.
  std::string ReadBack(const std::string& rel) { return base::ReadFile(flows_ / rel).value_or("<missing>"); }
  std::string Status(const std::string& name) { return store_->FlowState(name)->at("status").get<std::string>(); }

  fs::path flows_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RepositoryTest, NameRule) {
  // The length limit is tested on both sides: 64 letters pass here, 65 fail below.
  for (std::string ok : {std::string("a"), std::string("login_2"), std::string("9-x"), std::string(64, 'a')}) EXPECT_TRUE(ValidFlowName(ok)) << ok;
  for (std::string bad : {std::string(65, 'a'), std::string("-a"), std::string("_a"), std::string("Login"),
                          std::string("a.b"), std::string("../x"), std::string("a/b"), std::string("a\\b"),
                          std::string("")}) {
    EXPECT_FALSE(ValidFlowName(bad)) << bad;
    auto r = repo_->Read(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kNameMessage);
    // The text is a valid flow, leaving the name as the only reason to fail.
    EXPECT_EQ(repo_->Save(bad, "appId: a\n---\n- back\n", {}).error().message(), kNameMessage);
    EXPECT_EQ(repo_->Delete(bad).error().message(), kNameMessage);
  }
}

TEST_F(RepositoryTest, ReadGetListAndCatalog) {
  // With no flow written yet, both listings give an empty result, not an error.
  EXPECT_TRUE(repo_->List()->empty());
  EXPECT_TRUE(repo_->Catalog()->empty());
  EXPECT_TRUE(repo_->Read("nope").error().Is(ErrFlowNotFound));
  EXPECT_EQ(repo_->Read("nope").error().message(), "Flow 不存在");

  // Two files share one name. Read takes the .yaml, while List and Catalog report both files.
  Write("both.yaml", "appId: a\n---\n- back\n");
  Write("both.yml", "appId: b\n---\n- back\n");
  Write("bad.yaml", "---\n- nope\n");
  // This name and "a.b" break the name rule, so List skips them although Catalog shows their
  // files.
  Write("Login.yaml", "appId: x\n---\n- back\n");
  Write("a.b.yaml", "---\n- back\n");
  Write("notes.txt", "x");
  Write("sub/deep.yml", "appId:\n  com.wrong\n---\n- back\n");
  Write("sub/UP.YAML", "  appId: 'com.quoted' # c\n---\n- back\n");
  // 600 characters of three UTF-8 bytes each make 1800 bytes, which tells a preview cut at 500
  // characters from one cut at 500 bytes.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "中";
  Write("long.yaml", chinese);
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "hidden.yaml") << "appId: h\n---\n- back\n";
  // A linked directory must not be followed: "linked/hidden.yaml" is absent from the expected
  // catalog.
  fs::create_directory_symlink(dir_ / "elsewhere", flows_ / "linked");

  EXPECT_EQ(repo_->Read("both")->Text, "appId: a\n---\n- back\n");
  auto bad = repo_->Read("bad");
  ASSERT_TRUE(bad.has_value());
  // Read accepts the unknown command and leaves Commands empty; Get turns the same text into an
  // error.
  EXPECT_TRUE(bad->Definition.Commands.empty());
  EXPECT_EQ(repo_->Get("bad").error().message(), "第 1 步：不支持的命令 nope");

  std::vector<std::string> listed;
  auto list = repo_->List();
  for (const auto& e : *list) listed.push_back(e.Name);
  EXPECT_EQ(listed, (std::vector<std::string>{"both", "both"}));

  auto catalog = repo_->Catalog();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
  std::vector<std::string> paths;
  for (const auto& e : *catalog) paths.push_back(e["path"].get<std::string>());
  // The order is by byte value: "Login.yaml" precedes "a.b.yaml", and "sub/UP.YAML" precedes
  // "sub/deep.yml", because capitals sort before small letters. The upper-case extension still
  // counts as a flow file.
  EXPECT_EQ(paths, (std::vector<std::string>{"Login.yaml", "a.b.yaml", "bad.yaml", "both.yaml", "both.yml",
                                             "long.yaml", "sub/UP.YAML", "sub/deep.yml"}));
  auto find = [&](const std::string& path) {
    for (const auto& e : *catalog) {
      if (e["path"] == path) return e;
    }
    return base::OrderedJson();
  };
  EXPECT_EQ(find("sub/deep.yml")["app_id"], nullptr);  // an empty appId line takes nothing from the next
  EXPECT_EQ(find("sub/UP.YAML")["app_id"], "com.quoted");
  // Bytes per line, line feeds included: 9 + 4 + 7 = 20.
  EXPECT_EQ(find("both.yaml")["size"], 20);
  EXPECT_EQ(base::RuneCount(find("long.yaml")["preview"].get<std::string>()), 500u);
  EXPECT_EQ(find("bad.yaml")["preview"], "---\n- nope\n");
  std::string updated = find("both.yaml")["updated_at"].get<std::string>();
  EXPECT_TRUE(updated.ends_with("Z")) << updated;
  // Index 10 follows the ten characters of a YYYY-MM-DD date.
  EXPECT_EQ(updated[10], 'T');
}

TEST_F(RepositoryTest, SaveRewritesTheHeaderAndReadsBackTheSame) {
  // The uneven spacing and the comments would be lost if the steps were parsed and written out
  // again.
  const std::string steps = "---\n# steps keep their comments\n-   back   # and layout\n- inputText: \"${CITY}\"\n";
  const std::string text =
      "# header comment\n"
      "zeta: \"123\"\n"
      "appId: com.x\n"
      "flags: {a: \"true\", b: \"null\", c: \"007\", d: 1.50, e: 3.0, f: [\"yes\", 0x1F]}\n"
      "env: {CITY: Rome, DAY: 1}\n" +
      steps;
  // CITY replaces the value in env while DAY, which the request does not name, stays. The
  // description is trimmed to "Go".
  auto saved = repo_->Save("trip", text, {.params = {{"CITY", "Paris"}}, .description = std::string("  Go  ")});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ((*saved)["overwritten"], false);
  EXPECT_EQ((*saved)["meta"]["status"], "unverified");
  EXPECT_EQ((*saved)["meta"]["created_by"], "person");
  EXPECT_EQ((*saved)["meta"]["description"], "Go");
  EXPECT_EQ((*saved)["meta"]["params"], (base::OrderedJson{{"CITY", "Paris"}, {"DAY", "1"}}));

  std::string written = ReadBack("trip.yaml");
  // Header comments go and keys are sorted, but types survive: "007" and "null" stay quoted so
  // they remain strings, 3.0 keeps its decimal, and 0x1F becomes 1 * 16 + 15 = 31.
  EXPECT_EQ(written,
            "appId: com.x\n"
            "description: Go\n"
            "env:\n"
            "  CITY: Paris\n"
            "  DAY: 1\n"
            "flags:\n"
            "  a: \"true\"\n"
            "  b: \"null\"\n"
            "  c: \"007\"\n"
            "  d: 1.5\n"
            "  e: 3.0\n"
            "  f:\n"
            "    - \"yes\"\n"
            "    - 31\n"
            "zeta: \"123\"\n" +
                steps);
  struct stat st {};
  ASSERT_EQ(::stat((flows_ / "trip.yaml").c_str(), &st), 0);
  // The mask keeps the nine permission bits; 0600 means only the owner can read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same text again writes nothing and keeps the state.
  ASSERT_TRUE(store_->SetFlowState("trip", {{"status", "verified"}}).has_value());
  // Backdating the file makes any write visible, since writing would move the time forward again.
  fs::last_write_time(flows_ / "trip.yaml", fs::file_time_type{});
  // Saves the rewritten text, not the original, so rewriting its header yields the same bytes.
  auto again = repo_->Save("trip", written, {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)["overwritten"], true);
  EXPECT_EQ(Status("trip"), "verified");
  EXPECT_EQ(fs::last_write_time(flows_ / "trip.yaml"), fs::file_time_type{});
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(flows_)) files.push_back(e.path().filename().string());
  // One entry also shows that no temporary file was left behind.
  EXPECT_EQ(files, std::vector<std::string>{"trip.yaml"});
}

TEST_F(RepositoryTest, SaveStatesAndFailures) {
  Write("mine.yml", "appId: a\n---\n- back\n");
  // Seeds a verified flow, so the changed steps saved next can be seen to drop it to draft and
  // clear verified_at.
  ASSERT_TRUE(store_->SetFlowState("mine", {{"created_by", "agent"}, {"status", "verified"}, {"verified_at", 5}}));
  auto saved = repo_->Save("mine", "appId: a\n---\n- scroll\n", {.source_run_id = "run-1", .source_steps = {2, 3}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(ReadBack("mine.yml"), "appId: a\n---\n- scroll\n");
  // Save keeps to the .yml it found instead of adding a .yaml beside it.
  EXPECT_FALSE(fs::exists(flows_ / "mine.yaml"));
  EXPECT_EQ((*saved)["meta"]["status"], "draft");
  EXPECT_EQ((*saved)["meta"]["verified_at"], nullptr);
  EXPECT_EQ((*saved)["meta"]["source_steps"], (base::OrderedJson{2, 3}));

  struct Case {
    std::string text, message;
  };
  // Two headers without appId, one that does not parse, and one good header above an unknown
  // command.
  const Case cases[] = {
      {"---\n- back\n", "Flow 需要 appId 头和 --- 分隔线"},
      {"description: x\n---\n- back\n", "Flow 需要 appId 头和 --- 分隔线"},
      {"appId: [x\n---\n- back\n", "Flow 无法运行：--- 之前应该是 appId、env 这样的头部"},
      {"appId: x\n---\n- nope\n", "Flow 无法运行：第 1 步：不支持的命令 nope"},
  };
  for (const auto& c : cases) {
    auto r = repo_->Save("fresh", c.text, {});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Checked after all four cases: a rejected text leaves no file.
  EXPECT_FALSE(fs::exists(flows_ / "fresh.yaml"));

  ASSERT_TRUE(repo_->Save("fresh", "appId: a\n---\n- back\n", {.params = {{"CITY", "Paris"}}}).has_value());
  EXPECT_EQ(ReadBack("fresh.yaml"), "appId: a\nenv:\n  CITY: Paris\n---\n- back\n");
}

// Writers that both found no flow of a name: one creates it, none of the
// others believes it created it too.
TEST_F(RepositoryTest, ANewFlowIsCreatedByOneWriterOnly) {
  // Thread timing varies, so the race is repeated, each round on an unused name.
  for (int round = 0; round < 20; ++round) {
    std::string name = "race-" + std::to_string(round);
    std::atomic<int> created{0}, taken{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
      // The index is copied because the loop changes it while threads run; everything else
      // outlives them thanks to the join below.
      writers.emplace_back([&, i] {
        std::string text = "appId: a\n---\n- inputText: \"" + std::to_string(i) + "\"\n";
        auto saved = repo_->Save(name, text, {.new_only = true});
        if (saved) created += (*saved)["overwritten"] == false;
        if (!saved && saved.error().Is(ErrFlowExists)) ++taken;
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(created, 1) << name;
    // 1 created + 5 taken = 6 writers, so none ended with a different error.
    EXPECT_EQ(taken, 5) << name;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(flows_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 20u);

  // An existing flow is still overwritten unless the name must be new.
  EXPECT_EQ((*repo_->Save("race-0", "appId: a\n---\n- back\n", {}))["overwritten"], true);
  auto refused = repo_->Save("race-0", "appId: b\n---\n- back\n", {.new_only = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrFlowExists));
  EXPECT_EQ(ReadBack("race-0.yaml"), "appId: a\n---\n- back\n");
}

TEST_F(RepositoryTest, DescribeAndDelete) {
  ASSERT_TRUE(repo_->Save("f", "appId: a\ndescription: old\n---\n- back\n", {}).has_value());
  // A blank description removes the key, whereas false is written out: the optional separates
  // false from not given.
  auto d = repo_->Describe("f", {.description = std::string("   "), .side_effects = false});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(ReadBack("f.yaml"), "appId: a\nside_effects: false\n---\n- back\n");

  ASSERT_TRUE(repo_->Describe("f", {.enabled = false}).has_value());
  EXPECT_EQ(Status("f"), "disabled");
  // Withdrawing verification does not enable a disabled flow; setting it to true, as below, does.
  ASSERT_TRUE(repo_->Describe("f", {.verified = false}).has_value());
  EXPECT_EQ(Status("f"), "disabled");
  ASSERT_TRUE(repo_->Describe("f", {.verified = true}).has_value());
  EXPECT_EQ(Status("f"), "verified");
  // Given together, disabled wins the status, yet the verification time is still recorded.
  auto both = repo_->Describe("f", {.enabled = false, .verified = true});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)["meta"]["status"], "disabled");
  EXPECT_EQ((*both)["meta"]["verified_at"], static_cast<int64_t>(store_->Now()));
  ASSERT_TRUE(repo_->Describe("f", {.enabled = true}).has_value());
  EXPECT_EQ(Status("f"), "unverified");

  // Deleting works on a file whose text cannot be parsed.
  Write("broken.yaml", "not: [valid\n");
  EXPECT_EQ((*repo_->Delete("broken")), (base::OrderedJson{{"deleted", "broken"}}));
  EXPECT_FALSE(fs::exists(flows_ / "broken.yaml"));
  ASSERT_TRUE(repo_->Delete("f").has_value());
  EXPECT_TRUE(repo_->Read("f").error().Is(ErrFlowNotFound));
  EXPECT_EQ(Status("f"), "unverified");  // the state row is gone: defaults again
}

}  // namespace
}  // namespace tarvio::flows
