/*
 * Gives each test a fresh random folder and points the environment at it in SetUp, keeping every
 * old value in a map the first time Set touches a name. TearDown puts those values back and
 * deletes the folder, so variables a test changes through Set are restored as well.
 */
#pragma once
// Tests' own HOME, XDG folders and TMPDIR, so nothing touches the user's
// real files; the previous values come back when the fixture ends.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"

namespace tarvio::homefixture {

class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before TMPDIR is changed, since temp_directory_path reads it. Six random bytes
    // give 12 hex digits, which keeps parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("installer-" + base::HexEncode(*base::RandomBytes(6)));
    std::filesystem::create_directories(dir_ / "tmp");
    Set("HOME", (dir_ / "home").string());
    Set("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string());
    Set("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string());
    Set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    Set("TMPDIR", (dir_ / "tmp").string());
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    // The XDG rules want the runtime folder open to its owner only.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again, not left as an empty string.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // With an error code, a failed delete does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Set(const std::string& name, const std::string& value) {
    // Only the first call saves; a second would store the test's own value as the old one.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data() const { return dir_ / "home" / ".local" / "share"; }

  std::filesystem::path dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarvio::homefixture
