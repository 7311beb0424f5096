/*
 * Checks the gateway store against real files in a temporary folder, and the URL, number,
 * model-list and public-view helpers directly. The fixture lays out an agent package with a
 * provider catalogue, and Body supplies a valid request that the tests alter. Store tests follow a
 * change into both written files: what a request is turned into, when the saved key may be reused,
 * what other content survives, and that refused calls leave the files alone. Messages are compared
 * word for word, so changing a text in the store needs the same change here.
 */
#include "server/internal/providers/gateways.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/utf8.h"

namespace tarvio::providers {
namespace {
namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Repeated here because the store's constants sit in an unnamed namespace and cannot be reached
// from a test.
const char* const kBadURL = "URL 需要以 http:// 或 https:// 开头，例如 https://api.example.com/v1";

const char* const kKeyControl = "API Key 里不能有换行、制表符等控制字符";

// Gives each test a fresh folder. The state folders are not created here, so the store's first
// write has to make them.
class GatewayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "gateways-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // The agent package's layout: its command-line file and the provider
    // catalogue of pi-ai beside it.
    fs::path cli = dir_ / "node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js";
    fs::create_directories(cli.parent_path());
    std::ofstream(cli) << "";
    fs::path data = dir_ / "node_modules/@earendil-works/pi-ai/dist/providers/data";
    fs::create_directories(data / "folder.json");
    // Only the first name may become reserved: the others are hidden, have no stem, or end in
    // something other than a lower-case ".json".
    for (const char* name : {"amazon-bedrock.json", ".manifest.json", ".json", "notes.txt", "minimax-cn.JSON"}) {
      std::ofstream(data / name) << "{}";
    }
    cli_ = cli.string();
  }
  void TearDown() override {
    // With the error code a failed clean-up does not throw.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string GatewaysPath() const { return (dir_ / "state/model-gateways.json").string(); }
  std::string ModelsPath() const { return (dir_ / "state/pi-agent/models.json").string(); }
  // Store holds a mutex and can be neither copied nor moved; returning the temporary directly
  // builds it in the caller's variable.
  Store MakeStore() const { return Store(GatewaysPath(), ModelsPath(), cli_); }
  Json ReadJson(const std::string& path) const { return *base::ParseJson(*base::ReadFile(path)); }
  Json Models() const { return ReadJson(ModelsPath()); }

  // A request that Upsert accepts for a free id. The trailing "/" of the base URL makes
  // normalising visible in what is stored.
  static Json Body(const std::string& id, const std::string& key = "sk-test-key-1234") {
    return Json{{"id", id},
                {"name", "My Gateway"},
                {"base_url", "https://gw.example/v1/"},
                {"api_key", key},
                {"models", Json::array({Json{{"id", "m1"}}})}};
  }

  fs::path dir_;
  std::string cli_;
};

TEST_F(GatewayStoreTest, ReservesTheBuiltInsAndTheCatalogueFilesOnly) {
  Store store = MakeStore();
  // Comparing whole sets also catches a name that was reserved without reason, such as "notes" or
  // "folder".
  std::set<std::string> expected = BuiltinProviderIDs();
  expected.insert("amazon-bedrock");
  EXPECT_EQ(store.reserved(), expected);
  for (const char* id : {"openai", "openai-codex", "amazon-bedrock"}) {
    // The empty second argument asks for a create, the case in which reserved ids are checked.
    auto made = store.Upsert(Body(id), "");
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error().message(), std::string("标识 ") + id + " 已被内置服务商使用，换一个");
  }
  // folder.json is a directory in the catalogue, so its stem stays free.
  EXPECT_TRUE(store.Upsert(Body("folder"), ""));
  // Without a catalogue the built-ins remain.
  EXPECT_EQ(Store(GatewaysPath(), ModelsPath(), (dir_ / "elsewhere/cli.js").string()).reserved(),
            BuiltinProviderIDs());
}

TEST_F(GatewayStoreTest, TheIDIsTrimmedLowerCasedAndMustFitThePattern) {
  Store store = MakeStore();
  struct Case {
    std::string id;
    // The id expected after trimming and lower-casing, or nothing where the request must be
    // refused.
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"  My-GW  ", "my-gw"},
      {"a", "a"},
      {std::string(32, 'b'), std::string(32, 'b')},
      {std::string(33, 'c'), std::nullopt},
      {"-dash", std::nullopt},
      {"under_score", std::nullopt},
      {"", std::nullopt},
  };
  // The cases share one store, so each accepted id has to differ from the earlier ones.
  for (const auto& c : cases) {
    auto made = store.Upsert(Body(c.id), "");
    if (c.stored) {
      ASSERT_TRUE(made) << c.id << ": " << made.error().message();
      EXPECT_EQ(made->ID, *c.stored);
    } else {
      ASSERT_FALSE(made) << c.id;
      EXPECT_EQ(made.error().message(), "标识只能用小写字母、数字和连字符，最多 32 个字符，例如 my-gateway");
    }
  }
  // Lower-casing comes before the duplicate check, so this meets the my-gw stored by the first
  // case.
  auto again = store.Upsert(Body("MY-GW"), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "标识 my-gw 已被另一个网关使用，换一个");
}

TEST_F(GatewayStoreTest, WritesBothFilesInTheirForms) {
  Store store = MakeStore();
  Json body = Body("gw");
  body["basic_compat"] = true;
  // The first model leaves out images, the second reasoning and the window, so the defaults show
  // up in the files.
  body["models"] = Json::array({Json{{"id", "vision"}, {"reasoning", true}, {"context_window", 64000}},
                                Json{{"id", "text"}, {"images", false}}});
  ASSERT_TRUE(store.Upsert(body, ""));

  // The exact text fixes member order and indentation, which a comparison of parsed values would
  // miss.
  EXPECT_EQ(*base::ReadFile(GatewaysPath()), R"({
  "gateways": [
    {
      "id": "gw",
      "name": "My Gateway",
      "base_url": "https://gw.example/v1",
      "api_key": "sk-test-key-1234",
      "models": [
        {
          "id": "vision",
          "images": true,
          "reasoning": true,
          "context_window": 64000
        },
        {
          "id": "text",
          "images": false,
          "reasoning": false,
          "context_window": 128000
        }
      ],
      "basic_compat": true
    }
  ]
}
)");
  Json compat = {{"supportsStore", false}, {"supportsDeveloperRole", false}, {"maxTokensField", "max_tokens"}};
  // Compared as parsed values, so member order does not matter. The gateway's id appears only as
  // the key under "providers".
  EXPECT_EQ(Models(), (Json{{"providers",
                             {{"gw",
                               {{"baseUrl", "https://gw.example/v1"},
                                {"api", "openai-completions"},
                                {"apiKey", "sk-test-key-1234"},
                                {"models",
                                 {{{"id", "vision"}, {"name", "vision"}, {"input", {"text", "image"}},
                                   {"reasoning", true}, {"contextWindow", 64000}, {"maxTokens", 8192},
                                   {"compat", compat}},
                                  {{"id", "text"}, {"name", "text"}, {"input", {"text"}}, {"reasoning", false},
                                   {"contextWindow", 128000}, {"maxTokens", 8192}, {"compat", compat}}}}}}}}}));
  // Parsing hides the final line break, so it is checked on the raw text.
  EXPECT_EQ(base::ReadFile(ModelsPath())->back(), '\n');

  // The replace rebuilds the entry, so the compat member of the first write must be gone.
  body["basic_compat"] = false;
  ASSERT_TRUE(store.Upsert(body, "gw"));
  EXPECT_FALSE(Models()["providers"]["gw"]["models"][0].contains("compat"));

  struct stat st {};
  for (const auto& file : {GatewaysPath(), ModelsPath()}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << file;
  }
}

TEST_F(GatewayStoreTest, ReplacingKeepsOnlyTheStoredKey) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Upsert(Body("gw", "sk-original-key"), ""));
  // The body's id is ignored, the blank key counts as none, and the empty name falls back to the
  // id. The address below is the saved origin with an upper-case host and its default port spelled
  // out.
  Json body = Body("ignored", "  ");
  body["name"] = "";
  body["base_url"] = "https://GW.example:443/api";
  auto replaced = store.Upsert(body, "gw");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->ID, "gw");
  EXPECT_EQ(replaced->APIKey, "sk-original-key");
  EXPECT_EQ(replaced->Name, "gw");
  EXPECT_EQ(replaced->BaseURL, "https://GW.example:443/api");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].APIKey, "sk-original-key");

  // Another scheme, host or port would get the key without a new one.
  for (const char* address : {"https://other.example/api", "http://gw.example/v1", "http://gw.example:443/api",
                              "https://gw.example:8443/v1", "https://other.example:443/v1"}) {
    // The saved key is not reused for a moved address, so the request ends at the missing-key
    // check.
    Json moved = Body("gw", "");
    moved["base_url"] = address;
    auto refused = store.Upsert(moved, "gw");
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().message(), "需要填写 API Key") << address;
    EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalidInput)) << address;
  }
  // The refused calls left the stored record as the last successful replace made it.
  EXPECT_EQ(store.Get("gw")->value().BaseURL, "https://GW.example:443/api");
  // Without a key the URL decides whether the saved key may go, so a
  // mistyped one is the message.
  Json mistyped = Body("gw", "");
  mistyped["base_url"] = "htps://gw.example/v1";
  auto refused = store.Upsert(mistyped, "gw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kBadURL);
  Json same = Body("gw", "");
  // Only host case and path differ, which the origin check disregards, so the saved key is kept.
  same["base_url"] = "https://gw.EXAMPLE/v2/chat/completions";
  ASSERT_TRUE(store.Upsert(same, "gw"));
  EXPECT_EQ(store.Get("gw")->value().APIKey, "sk-original-key");
  // A key in the request takes precedence over the saved one, even at the same origin.
  Json rekeyed = Body("gw", "sk-second-key");
  ASSERT_TRUE(store.Upsert(rekeyed, "gw"));
  EXPECT_EQ(store.Get("gw")->value().APIKey, "sk-second-key");

  // The body is valid, so the unknown id alone causes the failure.
  auto missing = store.Upsert(Body("x"), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "没有这个网关");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

TEST_F(GatewayStoreTest, UpsertChecksKeyURLModelsAndName) {
  Store store = MakeStore();
  struct Case {
    const char* name;
    // Merged over a valid Body, so the expected message can come only from the members listed.
    Json change;
    std::string error;
  };
  // For no key and a bad URL together a create reports the key, since there is no saved key whose
  // reuse depends on the URL; a replace would report the URL.
  const std::vector<Case> cases = {
      {"no key", {{"api_key", " "}}, "需要填写 API Key"},
      {"key not text", {{"api_key", 5}}, "需要填写 API Key"},
      {"key with a line break", {{"api_key", "sk-1\r\nx-injected: 1"}}, kKeyControl},
      {"key with a tab inside", {{"api_key", "sk-1\tx"}}, kKeyControl},
      {"key with DEL", {{"api_key", "sk-1\x7f"}}, kKeyControl},
      {"bad url", {{"base_url", "ftp://gw.example"}}, kBadURL},
      {"no key and a bad url", {{"api_key", ""}, {"base_url", "htps://gw.example/v1"}}, "需要填写 API Key"},
      {"no models", {{"models", Json::array()}}, "至少添加一个模型"},
      {"models not a list", {{"models", "m1"}}, "至少添加一个模型"},
  };
  for (const auto& c : cases) {
    Json body = Body("gw");
    body.update(c.change);
    auto made = store.Upsert(body, "");
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message(), c.error) << c.name;
  }
  // Each refusal came before the first write, so the file does not exist yet.
  EXPECT_FALSE(fs::exists(GatewaysPath()));

  Json body = Body("gw");
  std::string long_name;
  // 70 characters of three bytes each: a limit of 60 bytes would keep 20 of them, one of 60
  // characters keeps 60.
  for (int i = 0; i < 70; ++i) long_name += "网";
  body["name"] = long_name;
  auto made = store.Upsert(body, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(base::RuneCount(made->Name), 60u);
}

TEST(SameOriginTest, OnlyTheSavedSchemeHostAndPortMatch) {
  struct Case {
    const char* saved;
    const char* requested;
    bool same;
  };
  // Path, host case and a spelled-out default port make no difference. Hosts must match in full,
  // so one that merely begins with the saved name is another host. The ftp and empty addresses
  // fail normalising and match nothing.
  const std::vector<Case> cases = {
      {"https://gw.example/v1", "https://gw.example/v2/chat/completions", true},
      {"https://gw.example/v1", "https://GW.EXAMPLE:443/v1", true},
      {"http://gw.example/v1", "http://gw.example:80/v1", true},
      {"https://gw.example/v1", "http://gw.example:443/v1", false},  // the key would go in clear text
      {"https://gw.example/v1", "http://gw.example/v1", false},
      {"https://gw.example/v1", "https://gw.example:8443/v1", false},
      {"https://gw.example/v1", "https://gw.example.evil/v1", false},
      {"https://gw.example/v1", "ftp://gw.example/v1", false},
      {"https://gw.example/v1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.saved, c.requested), c.same) << c.saved << " " << c.requested;
}

TEST(ParseModelsTest, KeepsTheFirstOfEachIDWithDefaultsAndBounds) {
  // The second "dup" would turn images off, so true in the result shows that the first was kept.
  // 512 and -5 rise to 1024, 200000.7 is cut to 200000, and the text "65536" counts as missing.
  auto models = ParseModels(Json::parse(R"([
    {"id": "  dup  "}, {"id": "dup", "images": false}, {"id": ""}, "not an object", {"name": "no id"},
    {"id": "small", "context_window": 512, "images": "yes", "reasoning": "yes"},
    {"id": "real", "context_window": 200000.7, "reasoning": true},
    {"id": "negative", "context_window": -5},
    {"id": "text", "context_window": "65536"}
  ])"));
  std::vector<std::tuple<std::string, bool, bool, int64_t>> got;
  for (const auto& m : models) got.emplace_back(m.ID, m.Images, m.Reasoning, m.ContextWindow);
  EXPECT_THAT(got, ElementsAre(std::tuple("dup", true, false, 128000), std::tuple("small", true, false, 1024),
                               std::tuple("real", true, true, 200000), std::tuple("negative", true, false, 1024),
                               std::tuple("text", true, false, 128000)));
  // A value that is not a list gives an empty result; Upsert turns that into its own message.
  EXPECT_TRUE(ParseModels(Json::object()).empty());
}

TEST(IntegerValueTest, CutsRealsAndSaturates) {
  EXPECT_EQ(IntegerValue(Json(131072.9)), 131072);
  // Cut toward zero, not down to -4.
  EXPECT_EQ(IntegerValue(Json(-3.7)), -3);
  // 1e30 and the largest unsigned value lie above the signed range and stop at its top.
  EXPECT_EQ(IntegerValue(Json(1e30)), INT64_MAX);
  EXPECT_EQ(IntegerValue(Json(UINT64_MAX)), INT64_MAX);
  EXPECT_EQ(IntegerValue(Json(42)), 42);
  EXPECT_EQ(IntegerValue(Json("42")), 0);
  EXPECT_EQ(IntegerValue(Json()), 0);
}

TEST(NormalizeBaseURLTest, TrimsTheEndingsAndAcceptsOnlyWebURLs) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  // "/chat/completions" alone is left empty once the ending is cut, and so is refused. Accepted
  // addresses keep the case they were typed in.
  const std::vector<Case> cases = {
      {" https://gw.example/v1/chat/completions/ ", "https://gw.example/v1"},
      {"https://gw.example/v1/", "https://gw.example/v1"},
      {"https://gw.example/v1//", "https://gw.example/v1"},
      {"HTTPS://GW.example/v1", "HTTPS://GW.example/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://h/chat/completions", "http://h"},
      {"/chat/completions", nullptr},
      {"ftp://gw.example/v1", nullptr},
      {"http:///v1", nullptr},
      {"gw.example/v1", nullptr},
      {"https://gw.example/v 1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBaseURL(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), kBadURL);
    }
  }
}

TEST_F(GatewayStoreTest, TheModelsFileKeepsWhatItDoesNotOwn) {
  Store store = MakeStore();
  fs::create_directories(fs::path(ModelsPath()).parent_path());
  // Holds a top-level member and a provider that the store does not own, and under the gateway's
  // own id a value that must be overwritten.
  std::ofstream(ModelsPath()) << R"({"theme": "dark", "providers": {"mine": {"baseUrl": "http://x"}, "gw": 1}})";
  ASSERT_TRUE(store.Upsert(Body("gw"), ""));
  Json models = Models();
  EXPECT_EQ(models["theme"], "dark");
  EXPECT_EQ(models["providers"]["mine"], (Json{{"baseUrl", "http://x"}}));
  EXPECT_EQ(models["providers"]["gw"]["baseUrl"], "https://gw.example/v1");

  // Malformed text, a list and null offer no members to keep, so Sync starts from an empty object
  // and leaves "providers" as the sole member.
  for (const char* broken : {"{not json", "[1, 2]", "null"}) {
    std::ofstream(ModelsPath(), std::ios::trunc) << broken;
    ASSERT_TRUE(store.Sync()) << broken;
    Json fresh = Models();
    EXPECT_EQ(fresh.size(), 1u) << broken;
    EXPECT_EQ(fresh["providers"].size(), 1u) << broken;
    EXPECT_TRUE(fresh["providers"].contains("gw")) << broken;
  }
}

TEST_F(GatewayStoreTest, SyncWritesTheModelsFileAndRemovesNothing) {
  Store store = MakeStore();
  // No gateways file means an empty list: Sync still writes an empty providers object, but does
  // not create the gateways file.
  ASSERT_TRUE(store.Sync());
  EXPECT_EQ(Models(), (Json{{"providers", Json::object()}}));
  EXPECT_FALSE(fs::exists(GatewaysPath()));

  ASSERT_TRUE(store.Upsert(Body("gw"), ""));
  ASSERT_TRUE(store.Upsert(Body("other"), ""));
  // A gateway dropped from the file by hand keeps its entry until a Delete.
  ASSERT_TRUE(base::WriteJsonFileAtomic(GatewaysPath(), Json{{"gateways", Json::array()}}));
  ASSERT_TRUE(store.Sync());
  // WriteModels erases only the ids passed to it, and Sync passes none.
  EXPECT_TRUE(Models()["providers"].contains("gw"));
}

TEST_F(GatewayStoreTest, DeleteRemovesTheGatewayAndItsEntryOrWritesNothing) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Upsert(Body("gw"), ""));
  ASSERT_TRUE(store.Upsert(Body("keep"), ""));
  std::string gateways_before = *base::ReadFile(GatewaysPath());
  // With the models file gone, a write by the delete that finds nothing would show as the file's
  // return.
  fs::remove(ModelsPath());
  auto missing = store.Delete("nope");
  // The call succeeds and holds false: an unknown id is an outcome, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(ModelsPath()));
  EXPECT_EQ(*base::ReadFile(GatewaysPath()), gateways_before);

  // The agent's file holds both, as the server keeps it; the delete takes
  // the gateway, key and all, out of it.
  ASSERT_TRUE(store.Sync());
  ASSERT_TRUE(Models()["providers"].contains("gw"));
  auto deleted = store.Delete("gw");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto left = store.Load();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, "keep");
  EXPECT_FALSE(Models()["providers"].contains("gw"));
  EXPECT_TRUE(Models()["providers"].contains("keep"));
  auto got = store.Get("keep");
  // The outer test is for a successful read, the inner one for a gateway found.
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(*store.Get("gw"));
}

TEST_F(GatewayStoreTest, AnUndecodableGatewayFileFailsEveryOperationAndIsLeftAlone) {
  fs::create_directories(fs::path(GatewaysPath()).parent_path());
  // Each text fails at another step of decoding: parsing, a member's type, and "gateways" not
  // being a list.
  for (const char* broken : {"{oops", R"({"gateways": [{"id": 7}]})", R"({"gateways": {}})"}) {
    std::ofstream(GatewaysPath(), std::ios::trunc) << broken;
    Store store = MakeStore();
    EXPECT_THAT(store.Load().error().message(), StartsWith("decode model gateways: ")) << broken;
    EXPECT_THAT(store.Upsert(Body("gw"), "").error().message(), StartsWith("decode model gateways: "));
    // False here is an error result, unlike the false held by a successful delete that found
    // nothing.
    EXPECT_FALSE(store.Delete("gw"));
    EXPECT_FALSE(store.Sync());
    // The damaged file must stay as it was, so that its records can still be mended by hand.
    EXPECT_EQ(*base::ReadFile(GatewaysPath()), broken);
    EXPECT_FALSE(fs::exists(ModelsPath()));
  }
  // A record without models reads as having none.
  std::ofstream(GatewaysPath(), std::ios::trunc) << R"({"gateways": [{"id": "gw", "extra": 1}]})";
  auto loaded = MakeStore().Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE((*loaded)[0].Models.empty());
}

TEST_F(GatewayStoreTest, ManyCreatesAtOnceAllLandWithNoTemporaryFileLeft) {
  Store store = MakeStore();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is copied because the loop changes it while the threads run. The store is shared, as the
    // lock belongs to one store and does not reach across two.
    threads.emplace_back([&store, i] { EXPECT_TRUE(store.Upsert(Body("gw-" + std::to_string(i)), "")); });
  }
  for (auto& t : threads) t.join();
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  // Each create rewrites the whole list, so two that loaded the same one would lose an entry; all
  // 16 arrive only if the changes run one after another.
  EXPECT_EQ(loaded->size(), 16u);
  EXPECT_EQ(Models()["providers"].size(), 16u);
  for (const auto& dir : {fs::path(GatewaysPath()).parent_path(), fs::path(ModelsPath()).parent_path()}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("tmp"))) << entry.path();
    }
  }
}

TEST(PublicTest, ShowsAHintOfTheKeyButNeverTheKey) {
  Gateway g{.ID = "gw", .Name = "GW", .BaseURL = "https://gw.example/v1", .APIKey = "sk-12345678",
            .Models = {GatewayModel{.ID = "m", .Images = false, .Reasoning = true, .ContextWindow = 2048}},
            .BasicCompat = true};
  EXPECT_EQ(g.Public(), (Json{{"id", "gw"},
                              {"name", "GW"},
                              {"base_url", "https://gw.example/v1"},
                              {"basic_compat", true},
                              {"key_set", true},
                              {"key_hint", "…5678"},
                              {"models", {{{"id", "m"}, {"images", false}, {"reasoning", true},
                                           {"context_window", 2048}}}}}));
  struct Case {
    std::string key;
    bool set;
    std::string hint;
  };
  // Seven bytes are below the minimum, so that key shows as set without a hint. In the last case
  // the cut falls just before "f", leaving it and one three-byte character.
  const std::vector<Case> cases = {
      {"", false, ""}, {"1234567", true, ""}, {"12345678", true, "…5678"},
      // The last four bytes split "钥": the hint starts after it.
      {"abcdef钥ab", true, "…ab"}, {"abcdef钥", true, "…f钥"},
  };
  for (const auto& c : cases) {
    g.APIKey = c.key;
    Json view = g.Public();
    EXPECT_EQ(view["key_set"], c.set) << c.key;
    EXPECT_EQ(view["key_hint"], c.hint) << c.key;
    // An empty key would be found in any text, so it is swapped for a control byte, which JSON
    // output holds only in escaped form.
    EXPECT_EQ(base::DumpJson(view).find(c.key.empty() ? "\x01" : c.key), std::string::npos) << c.key;
  }
}

}  // namespace
}  // namespace tarvio::providers
