/*
 * Gives store tests a fixture that opens a real store in a new folder before each test, then
 * closes it and deletes the folder afterwards. The store is opened with the fixture's manual
 * clock, so a test moves its time with Advance instead of sleeping.
 */
#pragma once
// Test helpers: a store in a fresh temporary folder on a manual clock.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/base/clock.h"
#include "server/internal/base/random.h"
#include "server/internal/persistence/store.h"

namespace tarvio::storefixture {

// Six random bytes in the name keep test runs at the same time out of each other's folders.
inline std::filesystem::path MakeTempDir() {
  auto dir = std::filesystem::temp_directory_path() / ("tarvio-store-" + base::HexEncode(*base::RandomBytes(6)));
  std::filesystem::create_directories(dir);
  return dir;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    clock_ = std::make_shared<base::ManualClock>();
    auto opened = persistence::Open(DbPath(), ArtifactsDir(), clock_);
    // A failure here leaves store_ null, and TearDown still runs, hence its check.
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path DbPath() const { return dir_ / "state" / "conversations.sqlite3"; }
  std::string ArtifactsDir() const { return (dir_ / "state" / "artifacts").string(); }

  persistence::Conversation MakeConversation(std::string id = {}, std::string kind = {}) {
    auto c = store_->CreateConversation({.id = std::move(id), .serial = "SER1", .display = "main",
                                         .provider = "openai", .model = "gpt", .kind = std::move(kind)});
    EXPECT_TRUE(c) << c.error().message();
    // A failed creation marks the test as failed and hands back an empty conversation, so the
    // error is not dereferenced.
    return c ? *c : persistence::Conversation{};
  }

  void Advance(double seconds) {
    // The cast truncates whatever is finer than the clock's tick.
    clock_->Advance(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds)));
  }

  std::filesystem::path dir_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<persistence::Store> store_;
};

}  // namespace tarvio::storefixture
