/*
 * Controls the fake adb from the test's side by editing the state files that the fake program
 * reads. Building a FakeAdb creates a temporary home folder, remembers the two environment
 * variables and points them at that folder and the program; destroying it restores them and
 * deletes the folder. The methods that change phones, server state or responses hold the home lock
 * from reading a file to replacing it, so they take turns with running calls. Results come back
 * the same way, from the phone files and the call log.
 */
#include "testing/fake-adb/harness.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable apart from an empty one, so RestoreEnv can unset it again.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

Json ReadJsonFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  try {
    return Json::parse(in);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Takes the fake's own lock so a test never sees half a change.
struct Locked {
  // Only the Home's lock is used: nothing is loaded through it, so its Commit has nothing to write
  // over the files edited here. flock also conflicts between two opens in one process, so a method
  // holding a Locked must not call another that takes one, or it waits forever.
  explicit Locked(const fs::path& home) : home_state(home) {}
  Home home_state;
};

}  // namespace

std::string FakeAdbPath() { return TARVIO_FAKE_ADB; }

std::string MakePng(int width, int height, uint32_t rgb) { return SolidPng(width, height, rgb); }

FakeAdb::FakeAdb() {
  // mkdtemp replaces the X's in place, which is why the pattern is a writable string.
  std::string pattern = (fs::temp_directory_path() / "fake-adb-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  home_ = made ? fs::path(made) : fs::temp_directory_path() / ("fake-adb-" + std::to_string(::getpid()));
  fs::create_directories(home_ / "phones");
  path_ = FakeAdbPath();
  old_home_ = GetEnv("FAKE_ADB_HOME");
  old_adb_path_ = GetEnv("ADB_PATH");
  ::setenv("FAKE_ADB_HOME", home_.c_str(), 1);
  ::setenv("ADB_PATH", path_.c_str(), 1);
  SetServerRunning(true);
  WriteWholeFile(home_ / "responses.json", "[]");
}

FakeAdb::~FakeAdb() {
  RestoreEnv("FAKE_ADB_HOME", old_home_);
  RestoreEnv("ADB_PATH", old_adb_path_);
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(home_, ec);
}

void FakeAdb::AddPhone(const std::string& serial, const Json& patch) {
  // Phones are listed in the order they were added unless the patch sets its own "order".
  int order = next_order_++;
  Json phone = {
      {"state", "device"},
      {"order", order},
      {"fields",
       {{"product", "sdk_gphone64"}, {"model", "Pixel_7"}, {"device", "emu64"}, {"transport_id", std::to_string(order)}}},
      {"props",
       {{"ro.build.version.sdk", "34"},
        {"ro.product.model", "Pixel 7"},
        {"ro.product.cpu.abilist", "arm64-v8a,armeabi-v7a"},
        {"persist.sys.locale", "zh-CN"}}},
      {"size", {1080, 2400}},
      {"density", 440},
      {"power", {{"awake", true}, {"locked", false}, {"secure", false}}},
  };
  // Objects merge key by key, arrays are replaced whole and null removes a key: {"power":
  // {"locked": true}} leaves "awake" and "secure" as they are.
  phone.merge_patch(patch);
  Locked lock(home_);
  WriteWholeFile(home_ / "phones" / (serial + ".json"), phone.dump(2));
  fs::create_directories(home_ / "fs" / serial / "sdcard");
}

Json FakeAdb::Phone(const std::string& serial) const {
  Locked lock(home_);
  return ReadJsonFile(home_ / "phones" / (serial + ".json"));
}

void FakeAdb::PatchPhone(const std::string& serial, const Json& patch) {
  Locked lock(home_);
  fs::path file = home_ / "phones" / (serial + ".json");
  Json phone = ReadJsonFile(file);
  // Patching an unknown phone creates one that holds only the patch, without AddPhone's defaults.
  if (phone.is_null()) phone = Json::object();
  phone.merge_patch(patch);
  WriteWholeFile(file, phone.dump(2));
}

void FakeAdb::SetServerRunning(bool running) {
  Locked lock(home_);
  Json server = ReadJsonFile(home_ / "server.json");
  // Forwards already in the file are kept when the flag changes.
  if (server.is_null()) server = Json{{"forwards", Json::array()}};
  server["running"] = running;
  WriteWholeFile(home_ / "server.json", server.dump(2));
}

void FakeAdb::Respond(const Response& r) {
  Locked lock(home_);
  Json all = ReadJsonFile(home_ / "responses.json");
  if (!all.is_array()) all = Json::array();
  Json entry{{"cmd", r.cmd}, {"stdout", r.out}, {"stderr", r.err}, {"exit", r.exit}};
  // Optional keys are written only when set, because the fake reads a missing "serial" as any
  // phone and a missing "times" as no limit.
  if (r.prefix) entry["prefix"] = true;
  if (!r.out_file.empty()) entry["stdout_file"] = r.out_file;
  if (!r.serial.empty()) entry["serial"] = r.serial;
  if (r.delay_ms > 0) entry["delay_ms"] = r.delay_ms;
  if (!r.release_file.empty()) entry["release_file"] = r.release_file;
  if (r.times > 0) entry["times"] = r.times;
  // The fake takes the first match, so an earlier answer hides a later one for the same command
  // until it is used up.
  all.push_back(entry);
  WriteWholeFile(home_ / "responses.json", all.dump(2));
}

fs::path FakeAdb::PhoneFile(const std::string& serial, const std::string& phone_path) const {
  // Follows the same mapping as Home::PhonePath, so tests and handlers meet at the same file.
  fs::path clean = fs::path("/" + phone_path).lexically_normal();
  return home_ / "fs" / serial / clean.relative_path();
}

void FakeAdb::WritePhoneFile(const std::string& serial, const std::string& phone_path, const std::string& data) {
  WriteWholeFile(PhoneFile(serial, phone_path), data);
}

bool FakeAdb::PhoneFileExists(const std::string& serial, const std::string& phone_path) const {
  return fs::exists(PhoneFile(serial, phone_path));
}

void FakeAdb::SetScreen(const std::string& serial, int display, const std::string& png) {
  std::string name = "screens/" + serial + "-" + std::to_string(display) + ".png";
  WriteWholeFile(home_ / name, png);
  // The merge leaves the phone's other displays alone. PatchPhone takes the lock itself, so none
  // is held here.
  PatchPhone(serial, Json{{"screens", {{std::to_string(display), name}}}});
}

std::vector<Json> FakeAdb::Log() const {
  Locked lock(home_);
  std::vector<Json> out;
  std::ifstream in(home_ / "log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::vector<std::string>> FakeAdb::Commands() const {
  std::vector<std::vector<std::string>> out;
  // A call logged without "cmd" gives an empty list, which keeps the positions in step with Log().
  for (const auto& entry : Log()) out.push_back(entry.value("cmd", std::vector<std::string>{}));
  return out;
}

std::vector<Json> FakeAdb::Unexpected() const {
  std::vector<Json> out;
  for (const auto& entry : Log()) {
    if (entry.value("unexpected", false) || entry.value("metachar", false)) out.push_back(entry);
  }
  return out;
}

}  // namespace tarvio::fakeadb
