/*
 * Checks loading the policy at start-up and replacing it through PolicyWriter, against real files
 * in a temporary folder. A lambda stands in for the manager and records what it is given, so a
 * test can compare the file, the returned policy and the installed one. The last test runs writers
 * in rounds held together by a barrier and compares file and manager while they all wait.
 */
#include "server/internal/app/policy.h"

#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::app {
namespace {

namespace fs = std::filesystem;
using base::Json;

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tarvio-policy-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PolicyTest, StartupPolicyFromTheFile) {
  Json defaults = conversations::DefaultPolicy();
  // Only the deny list differs from the default: a key missing from the file keeps its default,
  // and the unknown key "other" is ignored.
  Json deny_only = defaults;
  deny_only["deny"] = {"com.example.game"};
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    std::optional<Json> policy;       // nothing: start-up fails
    std::string error_prefix;
  } cases[] = {
      {std::nullopt, defaults, ""},
      {"null", defaults, ""},
      {"{}", defaults, ""},
      {R"({"deny": ["com.example.game"], "other": 1})", deny_only, ""},
      {R"({"users": [-1]})", std::nullopt, "invalid policy: users must contain non-negative integers"},
      {"{", std::nullopt, "读取应用策略："},
      {"[]", std::nullopt, "读取应用策略：policy file must hold a JSON object"},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / "policy.json";
    // Each case starts without a file, so the one that writes none really tests a missing file.
    fs::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    auto got = LoadStartupPolicy(file.string());
    if (c.policy) {
      ASSERT_TRUE(got) << c.file.value_or("(none)") << ": " << got.error().message();
      EXPECT_EQ(*got, *c.policy) << c.file.value_or("(none)");
    } else {
      ASSERT_FALSE(got) << *c.file;
      // Only the start is compared, as the parser's own words follow it. The "users" case has no
      // read prefix because LoadStartupPolicy returns the normaliser's error unwrapped.
      EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
    }
    if (!c.file) {
      EXPECT_FALSE(fs::exists(file)) << "nothing is written back";
    }
  }
  // A folder in the file's place is a read error, not the default.
  fs::remove(dir_ / "policy.json");
  // Reading a folder fails with something other than kNotFound, the one error that yields the
  // default.
  fs::create_directories(dir_ / "policy.json");
  auto folder = LoadStartupPolicy((dir_ / "policy.json").string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("读取应用策略：")) << folder.error().message();
}

TEST_F(PolicyTest, ReplaceWritesTheFileThenInstalls) {
  // The folder "new" does not exist yet, so Replace has to create it, and its mode can be checked
  // below.
  fs::path file = dir_ / "new" / "policy.json";
  std::optional<Json> installed;
  PolicyWriter writer(file.string(), [&](const Json& p) -> base::Result<Json> {
    installed = p;
    return p;
  });
  auto got = writer.Replace(Json{{"approve", Json::array()}, {"allow", {"com.a"}}});
  ASSERT_TRUE(got) << got.error().message();
  // The input names neither "deny" nor "users"; normalising fills them with an empty list and user
  // 0.
  Json want = {{"allow", {"com.a"}}, {"approve", Json::array()}, {"deny", Json::array()}, {"users", {0}}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(installed, want);
  EXPECT_EQ(*base::ReadFile(file),
            "{\n  \"allow\": [\n    \"com.a\"\n  ],\n  \"approve\": [],\n  \"deny\": [],\n  \"users\": [\n    0\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A refused policy changes neither the file nor the manager.
  installed.reset();
  auto bad = writer.Replace(Json{{"users", {-1}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid policy")) << bad.error().message();
  EXPECT_FALSE(installed);
  EXPECT_EQ(*LoadStartupPolicy(file.string()), want);

  // So does a write that fails.
  fs::path blocked = dir_ / "file";
  // A regular file where the parent folder should be makes the write fail before the install step.
  std::ofstream(blocked) << "x";
  PolicyWriter unwritable((blocked / "policy.json").string(), [&](const Json& p) -> base::Result<Json> {
    installed = p;
    return p;
  });
  EXPECT_FALSE(unwritable.Replace(Json::object()));
  EXPECT_FALSE(installed);
}

TEST_F(PolicyTest, ConcurrentReplacementsLeaveFileAndManagerAlike) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  fs::path file = dir_ / "policy.json";
  std::mutex mu;
  Json installed;
  std::atomic<bool> first_of_round{true};
  PolicyWriter writer(file.string(), [&](const Json& p) -> base::Result<Json> {
    // The round's first install is slow, so the writers started with it
    // write the file in the meantime: unless a writer holds the file until it
    // has installed, the file ends with another policy than the manager.
    if (first_of_round.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    // LoadStartupPolicy normalises what it reads, so this side must too, or equal policies could
    // compare as different.
    installed = *conversations::NormalizePolicy(p);  // as the manager installs it
    return installed;
  });
  // Runs while every writer waits between two rounds.
  int phase = 0;
  std::vector<int> disagreeing_rounds;
  // The barrier runs this once per phase while all writers are blocked, so it reads the file and
  // `installed` without the lock.
  auto between_rounds = [&]() noexcept {
    // The first call comes before any replacement, with nothing to compare yet; after that,
    // `phase` is the number of the round just finished.
    if (phase > 0) {
      auto on_disk = LoadStartupPolicy(file.string());
      if (!on_disk || *on_disk != installed) disagreeing_rounds.push_back(phase);
    }
    ++phase;
    first_of_round = true;
  };
  std::barrier round_start(kWriters, between_rounds);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        // Each replacement has its own user id: writer 3 in round 2 sends 2 * 8 + 3 = 19. A
        // mismatch therefore cannot hide behind two equal policies.
        EXPECT_TRUE(writer.Replace(Json{{"users", {round * kWriters + i}}}));
      }
      // One more arrival after the loop, so that the last round is compared as well.
      round_start.arrive_and_wait();
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(disagreeing_rounds.empty())
      << "the file and the manager hold different policies after rounds "
      << testing::PrintToString(disagreeing_rounds);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "policy.json") << "a temporary file was left behind";
  }
}

}  // namespace
}  // namespace tarvio::app
