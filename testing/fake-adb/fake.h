#pragma once
// The fake adb's state and its handler registry.
//
// State lives in the folder named by FAKE_ADB_HOME:
//   phones/<serial>.json  one scripted phone (see harness.h for the keys)
//   fs/<serial>/...       the phone's file system ("/sdcard/x" is fs/<serial>/sdcard/x)
//   server.json           {"running": bool, "forwards": [{"serial","local","remote"}]}
//   responses.json        scripted answers that override the handlers
//   log.jsonl             one JSON line per call
// Every call holds an exclusive lock on ".lock" while it reads and writes
// state, so concurrent calls see each other's changes whole.
//
// Handlers for phone shell commands register themselves by their first word
// (see FAKE_ADB_SHELL_HANDLER); a new handler is a new source file.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvio::fakeadb {

using Json = nlohmann::ordered_json;

class Home {
 public:
  explicit Home(std::filesystem::path dir);
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Serials in listing order ("order" key, then serial).
  std::vector<std::string> Serials();
  // The phone's JSON, or null when no such phone is scripted. Changes are
  // saved when the Home is destroyed.
  Json* Phone(const std::string& serial);
  Json& Server();
  // Where a phone path lives on the computer; paths are normalised so ".."
  // never leaves the phone's folder. Relative paths start at "/".
  std::filesystem::path PhonePath(const std::string& serial, const std::string& phone_path) const;
  // The first scripted response matching this call, consumed when limited.
  std::optional<Json> TakeResponse(const std::string& serial, const std::vector<std::string>& cmd);
  void Log(const Json& line);
  // Saves changes and releases the lock (the destructor does this too).
  void Commit();

 private:
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  std::map<std::string, Json> phones_;
  std::optional<Json> server_;
  std::optional<Json> responses_;
  bool responses_dirty_ = false;
};

// One adb invocation being answered.
struct Call {
  Home& home;
  std::string serial = {};     // the phone addressed (empty for host commands)
  Json* phone = nullptr;       // its state
  std::vector<std::string> words = {};  // shell: parsed words; host: adb arguments
  std::vector<std::pair<std::string, std::string>> assignments = {};  // shell only
  bool exec_out = false;       // reached through exec-out rather than shell
  std::string out = {};
  std::string err = {};
  int exit = 0;
  bool unexpected = false;

  // Fails like the phone's shell does for an unknown program.
  void NotFound(const std::string& program);
  void Fail(int code, const std::string& message);
  std::filesystem::path Path(const std::string& phone_path) const { return home.PhonePath(serial, phone_path); }
};

using ShellHandler = std::function<void(Call&)>;

std::map<std::string, ShellHandler>& ShellHandlers();

struct ShellHandlerRegistrar {
  ShellHandlerRegistrar(const char* program, ShellHandler handler) { ShellHandlers()[program] = std::move(handler); }
};

#define FAKE_ADB_CONCAT2(a, b) a##b
#define FAKE_ADB_CONCAT(a, b) FAKE_ADB_CONCAT2(a, b)
#define FAKE_ADB_SHELL_HANDLER(program, fn) \
  static ::tarvio::fakeadb::ShellHandlerRegistrar FAKE_ADB_CONCAT(fake_adb_handler_, __LINE__)(program, fn)

// Subcommands of "am" (start, force-stop, broadcast, ...), keyed by the
// second word; handler files add theirs.
using SubHandler = std::function<void(Call&, const std::vector<std::string>& args)>;
std::map<std::string, SubHandler>& AmCommands();
// Services of "cmd" (package, media_session, ...), keyed by the second word;
// args are the words after the service name.
std::map<std::string, SubHandler>& CmdServices();

// `dumpsys audio` (shell_audio.cpp).
void DumpsysAudio(Call& call);

// Small helpers shared by handlers.
std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& data);
// A solid-colour PNG of the given size.
std::string SolidPng(int width, int height, uint32_t rgb);
// The phone's screen size from "size" ([w, h]), default 1080x2400.
std::pair<int, int> ScreenSize(const Json& phone);

}  // namespace tarvio::fakeadb
