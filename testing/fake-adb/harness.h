#pragma once
// Test-side control of the fake adb. A FakeAdb makes a fresh state folder,
// points FAKE_ADB_HOME and ADB_PATH at it and the fake program, scripts
// phones and answers, and reads back the log of calls.
//
// A phone is one JSON object (phones/<serial>.json); the keys handlers read:
//   "state"        "device", "offline", "unauthorized", "no permissions",
//                  "absent" (not listed); "state_queue" steps through states
//                  one per `devices` call; "after_reboot" is the queue a
//                  reboot starts (default ["offline", "device"])
//   "order"        listing position; "fields" the key:value pairs of `devices -l`
//   "props"        getprop values; "size" [w, h]; "density"
//   "power"        {"awake", "locked", "secure"}; "stays_asleep" ignores wake keys
//   "screens"      display id text -> PNG file (relative to the home folder);
//                  display "0" defaults to a solid image of "size"
//   "screenshot_blocked", "sysrq_files" (names the screenshot key creates)
//   "install_result" ("Success" or a "Failure [...]" text)
//   "focus"        the main display's app {"package", "activity", "user"}
//                  (default the launcher); "display_focus" {"<id>": focus}
//   "packages"     [{"package", "third_party", "launcher": activity or null}]
//   "ui_xml"       what `uiautomator dump` writes; "ui_dump_fails"
//   "keycombination_unsupported"
//   "window_title" the front window's title in `dumpsys window windows` (an
//                  app sets it; it may hold line breaks)
//   "no_printf"    the shell has no printf, so a batch line prints no status
//   "media"        media index rows (_display_name, relative_path, media_type,
//                  is_pending, width, height, duration, _size, datetaken);
//                  "media_index": "broadcast" (default: the scan broadcast
//                  indexes the file), "scan" (only the scan_volume call), or
//                  "never"; "media_taken_ms" fixes datetaken
// Handlers record what they did under "inputs", "pushed", "touched",
// "broadcasts", "installs", "reboots", "stopped".
//
// The log has one JSON object per call: "pid", "argv", "serial", "cmd" (the
// adb words; for shell and exec-out the parsed phone words after the
// command), "line" (the shell text as the phone got it), "env" (leading
// assignments), "exit", "unexpected", "metachar", "scripted". A batch line
// (each command followed by the server's exit-status printf, whose marker
// it echoes) is one call
// whose "cmd" holds the commands' words with ";" between them and whose
// "batch" lists them; each command meets its handler or scripted answer as
// if it came alone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvio::fakeadb {

using Json = nlohmann::ordered_json;

// The fake program's path (built beside the tests).
std::string FakeAdbPath();

// One scripted answer: replaces the handler for a matching call.
struct Response {
  std::vector<std::string> cmd;  // as the log's "cmd"
  bool prefix = false;           // match calls whose cmd starts with `cmd`
  std::string serial = {};       // only for this phone when set
  std::string out = {};
  std::string out_file = {};  // binary stdout from this file instead
  std::string err = {};
  int exit = 0;
  int delay_ms = 0;
  // With delay_ms: answer as soon as this file exists, at the latest after
  // delay_ms (a call the test holds in flight for as long as it needs).
  std::string release_file = {};
  int times = 0;  // 0: every time; n: the next n calls, then the handler again
};

class FakeAdb {
 public:
  FakeAdb();
  ~FakeAdb();
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& home() const { return home_; }

  // Adds a ready phone with defaults; `patch` is merged over them (RFC 7386).
  void AddPhone(const std::string& serial, const Json& patch = Json::object());
  Json Phone(const std::string& serial) const;
  void PatchPhone(const std::string& serial, const Json& patch);
  void SetServerRunning(bool running);

  void Respond(const Response& response);

  // Files on the phone, by phone path.
  std::filesystem::path PhoneFile(const std::string& serial, const std::string& phone_path) const;
  void WritePhoneFile(const std::string& serial, const std::string& phone_path, const std::string& data);
  bool PhoneFileExists(const std::string& serial, const std::string& phone_path) const;
  // Makes display `display` of the phone show this PNG.
  void SetScreen(const std::string& serial, int display, const std::string& png);

  std::vector<Json> Log() const;
  // The "cmd" of every call, in order.
  std::vector<std::vector<std::string>> Commands() const;
  // Calls that hit no handler, carried a shell metacharacter or were malformed.
  std::vector<Json> Unexpected() const;

 private:
  std::filesystem::path home_;
  std::string path_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_adb_path_;
  int next_order_ = 1;
};

// A solid PNG for screens and fixtures.
std::string MakePng(int width, int height, uint32_t rgb = 0x808080);

}  // namespace tarvio::fakeadb
