// Candidates from suggestions over a temporary flows folder and store.

#include "server/internal/extractions/candidates.h"

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/repository.h"
#include "server/internal/persistence/store.h"

namespace tarvio::extractions {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Each test gets a real repository and store in its own randomly named folder, so tests can run
// side by side without seeing each other's flows.
class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-cand-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "flows");
    store_ = *persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    repo_ = std::make_unique<flows::Repository>(dir_ / "flows", store_);
  }
  // The store is closed before its folder is deleted, so the database file is no longer in use.
  void TearDown() override {
    (void)store_->Close();
    fs::remove_all(dir_);
  }
  // Writes the file straight into the flows folder, which is enough to make the name count as
  // taken.
  void Stored(const std::string& name) {
    std::ofstream(dir_ / "flows" / (name + ".yaml")) << "appId: a\n---\n- back\n";
  }
  // A draft as DraftFromRun writes it: two typed texts after a tap.
  static Json Draft(const std::string& description = "打开笔记") {
    // The commands sit at indexes 0 to 3: the tap, the two parameters, and ${OTHER}, which has no
    // env entry and so must survive renaming. The first issue asks for a page condition and the
    // second does not, which lets the tests see one dropped and one kept.
    return Json{{"name", "flow-6789ab"},
                {"description", description},
                {"yaml", "appId: com.example.notes\ndescription: " + description +
                             "\nenv:\n    INPUT_1: \"\"\n    INPUT_2: \"\"\nrequires:\n    -   app: com.example.notes\n"
                             "side_effects: true\n---\n-   tapOn:\n        point: \"50%,50%\"\n-   inputText: ${INPUT_1}\n"
                             "-   inputText: ${INPUT_2}\n-   inputText: ${OTHER}\n"},
                {"steps", Json::parse(R"([{"label":"点击"},{"label":"输入内容（保存为参数）"}])")},
                {"issues", Json::parse(R"(["包含按屏幕位置执行的操作，需要在保存前添加起始页面条件（page）", "只有 2 步可重放操作（至少需要 3 步）"])")},
                {"from_step", 1},
                {"to_step", 3}};
  }
  // A failure is recorded but does not stop the test; the empty Applied keeps the caller from
  // dereferencing an error.
  Applied Apply(const Json& suggestion, const Json& draft = Draft(), std::set<std::string> used = {}) {
    auto applied = ApplySuggestion(*repo_, draft, suggestion, used);
    EXPECT_TRUE(applied) << applied.error().message();
    return applied ? *applied : Applied{};
  }
  static flows::Definition Def(const Applied& a) { return *flows::Parse(a.candidate["yaml"].get<std::string>()); }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::unique_ptr<flows::Repository> repo_;
};

TEST_F(CandidatesTest, NamesAndFreeNames) {
  // Blanks are trimmed and capitals lowered before the name is checked.
  EXPECT_EQ(Apply({{"name", "  Notes-Open "}}).candidate["name"], "notes-open");
  EXPECT_EQ(Apply({{"name", "打开笔记"}}).candidate["name"], "flow-6789ab");
  Json long_name = Draft();
  // With 49 characters the draft's name is one too long, and the suggested one is not in the
  // allowed alphabet, so both fall through to "flow".
  long_name["name"] = std::string(49, 'a');
  EXPECT_EQ(Apply({{"name", "打开"}}, long_name).candidate["name"], "flow");

  Stored("flow");
  Stored("flow-2");
  std::set<std::string> used = {"flow-3"};
  // Two names are taken on disk and the third by the used set, so the search must consult both.
  EXPECT_EQ(*UniqueName(*repo_, "flow", &used), "flow-4");
  std::string base(48, 'b');
  Stored(base);
  // The suffix has to fit within 48 characters, hence 46 of the base and "-2".
  EXPECT_EQ(*UniqueName(*repo_, base, nullptr), std::string(46, 'b') + "-2");
  // The invalid base turns into "flow", and without a used set "flow-3" is free again.
  EXPECT_EQ(*UniqueName(*repo_, "Bad Name", nullptr), "flow-3");
}

TEST_F(CandidatesTest, ParametersAreRenamedAndNeverMerged) {
  // " query " is trimmed and upper-cased to QUERY. "9lives" starts with a digit, so that parameter
  // keeps its old name. The 150-character note shows the cut at 120.
  Applied a = Apply({{"params", {{"INPUT_1", {{"name", " query "}, {"describe", std::string(150, 'd')}}},
                                 {"INPUT_2", {{"name", "9lives"}}}}}});
  EXPECT_EQ(a.candidate["params"], Json({{"QUERY", ""}, {"INPUT_2", ""}}));
  flows::Definition def = Def(a);
  EXPECT_EQ(def.ParamNotes["QUERY"], std::string(120, 'd'));
  EXPECT_EQ(def.Commands[1].Arg.text(), "${QUERY}");
  EXPECT_EQ(def.Commands[2].Arg.text(), "${INPUT_2}");
  EXPECT_EQ(def.Commands[3].Arg.text(), "${OTHER}");

  // Both proposing one name: one gets it, the other keeps its own.
  a = Apply({{"params", {{"INPUT_1", {{"name", "WORD"}}}, {"INPUT_2", {{"name", "word"}}}}}});
  // INPUT_1 is handled first and takes WORD; "word" becomes the same name once upper-cased and is
  // refused.
  EXPECT_EQ(a.candidate["params"], Json({{"WORD", ""}, {"INPUT_2", ""}}));
  // A proposal of another parameter's old name cannot join two texts.
  a = Apply({{"params", {{"INPUT_1", {{"name", "INPUT_2"}}}}}});
  // INPUT_2 made no proposal, yet its name is still reserved, so both parameters and their
  // placeholders stay apart.
  EXPECT_EQ(a.candidate["params"], Json({{"INPUT_1", ""}, {"INPUT_2", ""}}));
  EXPECT_EQ(Def(a).Commands[1].Arg.text(), "${INPUT_1}");
  EXPECT_EQ(Def(a).Commands[2].Arg.text(), "${INPUT_2}");
}

TEST_F(CandidatesTest, ConditionsDescriptionAndIssues) {
  Json page = {{"page", "笔记列表"}};
  // The repeated page checks the duplicate filter, and the colour entry checks that an unknown
  // condition is skipped without failing the whole suggestion.
  Applied a = Apply({{"requires", Json::array({page, page, {{"colour", "red"}}})},
                     {"description", "  打开第一条笔记  "},
                     {"reason", std::string(250, 'r')}});
  flows::Definition def = Def(a);
  ASSERT_EQ(def.Requires.size(), 2u);  // the draft's app condition, then the page once
  EXPECT_TRUE(def.Ensures.empty());
  // The suggestion says nothing about side effects, so the default of true applies.
  EXPECT_TRUE(def.SideEffects);
  EXPECT_EQ(def.Description, "打开第一条笔记");
  EXPECT_EQ(a.candidate["side_effects"], true);
  // The text is ASCII, so its byte size equals the limit of 200 runes.
  EXPECT_EQ(a.candidate["reason"].get<std::string>().size(), 200u);
  EXPECT_EQ(a.issues, Json::array({"只有 2 步可重放操作（至少需要 3 步）"}));
  // Without a page condition nothing is filtered, and both draft issues remain.
  EXPECT_EQ(Apply({{"side_effects", false}}).issues.size(), 2u);
  EXPECT_FALSE(Def(Apply({{"side_effects", false}})).SideEffects);

  // A title ending in "---" is no separator.
  Applied titled = Apply(Json::object(), Draft("收尾---"));
  EXPECT_EQ(Def(titled).Description, "收尾---");

  Json broken = Draft();
  // The header runs straight into a command with no "---" line between them, so the split has to
  // fail.
  broken["yaml"] = "appId: a\n- back\n";
  EXPECT_EQ(ApplySuggestion(*repo_, broken, Json::object(), {}).error().message(), "生成的 Flow 草稿缺少头部分隔符");
}

TEST_F(CandidatesTest, ReadingTheReply) {
  // The fence and the greeting lie outside the outer braces, and the nested braces stay inside.
  EXPECT_EQ(*ParseObject("好的：\n```json\n{\"flows\": [{\"a\": 1}]}\n```\n"), Json::parse(R"({"flows": [{"a": 1}]})"));
  // Both braces are present but in the wrong order, which must give the same message as having
  // none.
  EXPECT_EQ(ParseObject("} then {").error().message(), "回复里没有 JSON 对象");
  EXPECT_EQ(ParseObject("no braces").error().message(), "回复里没有 JSON 对象");
  // The braces are found here, so the failure comes from the JSON parser instead.
  EXPECT_FALSE(ParseObject("{not json}"));
  EXPECT_EQ(IntValue(Json(3.0)), 3);
  EXPECT_EQ(IntValue(Json(7)), 7);
  // A numeric string and a boolean are not converted, even though they could be read as numbers.
  for (const Json& v : {Json(3.5), Json("3"), Json(nullptr), Json(true)}) EXPECT_FALSE(IntValue(v)) << v.dump();
  // The same members in another order count as equal.
  EXPECT_TRUE(ContainsJSONValue(Json::parse(R"([{"b": 1, "a": 2}])"), Json::parse(R"({"a": 2, "b": 1})")));
}

TEST_F(CandidatesTest, KeepsACandidateReadBack) {
  Applied a = Apply({{"name", "notes-typing"}});
  // Dumping and parsing imitates a candidate that was stored and loaded again; the doubles and the
  // non-string parameters below are shapes such a candidate may have.
  Json stored = Json::parse(a.candidate.dump());
  stored["from_step"] = 2.0;
  stored["to_step"] = 5.0;
  stored["params"] = {{"INPUT_1", 5}, {"INPUT_2", nullptr}};
  auto saved = Keep(*repo_, *store_, stored, "run-1");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["name"], "notes-typing");
  // The double 2.0 comes back as the integer 2.
  EXPECT_EQ((*saved)["from_step"], 2);
  EXPECT_EQ((*saved)["steps"], Json::array({"点击", "输入内容（保存为参数）"}));
  auto state = store_->FlowState("notes-typing");
  EXPECT_EQ((*state)["created_by"], "extracted");
  EXPECT_EQ((*state)["status"], "draft");
  EXPECT_EQ((*state)["source_steps"], Json::array({2, 5}));
  auto entry = repo_->Get("notes-typing");
  EXPECT_EQ(entry->Definition.Env, (std::map<std::string, std::string>{{"INPUT_1", ""}, {"INPUT_2", ""}}));

  // Only one end is cleared, yet the checks below expect both to be null, since half a range is
  // not kept.
  stored["from_step"] = nullptr;
  saved = Keep(*repo_, *store_, stored, "run-1");
  EXPECT_EQ((*saved)["name"], "notes-typing-2");  // the name was taken since
  EXPECT_EQ((*saved)["from_step"], nullptr);
  EXPECT_EQ((*saved)["to_step"], nullptr);
  EXPECT_EQ((*store_->FlowState("notes-typing-2"))["source_steps"], nullptr);
  // Keep checks the name as given and, unlike ApplySuggestion, does not lower-case it.
  stored["name"] = "Bad";
  EXPECT_EQ(Keep(*repo_, *store_, stored, "run-1").error().message(), "Flow 名称不合法");
}

TEST_F(CandidatesTest, KeepsAtOnceNeverShareAName) {
  // All six threads start from the same candidate and wanted name, so they compete for "twin" and
  // must move on when another thread saves first.
  Json stored = Json::parse(Apply({{"name", "twin"}}).candidate.dump());
  std::vector<std::string> names(6);
  std::vector<std::thread> keepers;
  for (size_t i = 0; i < names.size(); ++i) {
    keepers.emplace_back([&, i] {
      auto saved = Keep(*repo_, *store_, stored, "run-1");
      // Each thread writes only its own element of a vector that is already full size, so no lock
      // is needed. An error message stored in place of a name makes the comparison below fail and
      // shows the cause.
      names[i] = saved ? (*saved)["name"].get<std::string>() : saved.error().message();
    });
  }
  // Joining first makes every result visible to this thread before the names are read.
  for (auto& t : keepers) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  // Expecting the exact set proves that no name was used twice and that none was skipped.
  EXPECT_EQ(distinct, (std::set<std::string>{"twin", "twin-2", "twin-3", "twin-4", "twin-5", "twin-6"}));
}

}  // namespace
}  // namespace tarvio::extractions
