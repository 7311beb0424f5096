// fake-adb: stands in for adb in tests. It answers from the scripted state in
// FAKE_ADB_HOME (see fake.h) in adb's own output formats, and logs every call.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "testing/fake-adb/fake.h"
#include "testing/fake-adb/shell_words.h"

namespace tarvio::fakeadb {
namespace {

namespace fs = std::filesystem;

// Exit status for a shell line that was refused, whether it came alone or inside a batch.
constexpr int kMetacharExit = 98;
// 16 << 20 is 16,777,216 bytes; a file of exactly that size is still copied.
constexpr size_t kCopyLimit = 16 << 20;  // bigger pushes are recorded, not copied

// Joins with single spaces and adds no quoting, as adb does with shell arguments:
// {"shell","ls","/sdcard"} from 1 gives "ls /sdcard". A start past the end gives an empty string.
std::string Join(const std::vector<std::string>& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += " ";
    out += words[i];
  }
  return out;
}

std::string StateText(const std::string& state) {
  if (state == "no permissions") {
    return "no permissions (missing udev rules? user is in the plugdev group); see "
           "[http://developer.android.com/tools/device.html]";
  }
  return state;
}

// Moves each phone along its scripted state sequence (after a reboot, say).
void AdvanceStates(Home& home) {
  // Each `devices` call takes one step. With the queue ["offline", "device"] the first listing
  // shows offline and the second device; once the queue is empty the last state stays.
  for (const auto& serial : home.Serials()) {
    Json* phone = home.Phone(serial);
    if (!phone->contains("state_queue") || (*phone)["state_queue"].empty()) continue;
    (*phone)["state"] = (*phone)["state_queue"][0];
    (*phone)["state_queue"].erase(0);
  }
}

void Devices(Call& call, bool long_form) {
  // The step comes before printing, so a queued state already shows in this listing. Phones that
  // are absent are left out below but still advance, which lets one reappear.
  AdvanceStates(call.home);
  call.out = "List of devices attached\n";
  for (const auto& serial : call.home.Serials()) {
    Json& phone = *call.home.Phone(serial);
    std::string state = phone.value("state", "device");
    if (state == "absent") continue;
    if (!long_form) {
      call.out += serial + "\t" + StateText(state) + "\n";
      continue;
    }
    // Pads the serial to 22 columns; a longer one is not cut.
    std::string line = fmt::format("{:<22} {}", serial, StateText(state));
    if (phone.contains("fields")) {
      // Field values have to be JSON strings, since get<std::string> throws on a number.
      for (const auto& [key, value] : phone["fields"].items()) line += " " + key + ":" + value.get<std::string>();
    }
    call.out += line + "\n";
  }
  call.out += "\n";
}

// Picks the phone a device command talks to, failing as adb does.
bool SelectPhone(Call& call, const std::string& wanted) {
  std::string serial = wanted;
  // Without a serial only phones in state "device" are counted, so one ready phone beside an
  // offline one is picked without complaint. If the only phone is offline, the error is that no
  // device was found.
  if (serial.empty()) {
    std::vector<std::string> ready;
    for (const auto& s : call.home.Serials()) {
      if (call.home.Phone(s)->value("state", "device") == "device") ready.push_back(s);
    }
    if (ready.empty()) {
      call.Fail(1, "adb: no devices/emulators found");
      return false;
    }
    if (ready.size() > 1) {
      call.Fail(1, "adb: more than one device/emulator");
      return false;
    }
    serial = ready[0];
  }
  Json* phone = call.home.Phone(serial);
  // An unknown serial and a phone scripted as "absent" fail alike. A phone without "state" counts
  // as ready.
  std::string state = phone ? phone->value("state", "device") : "absent";
  if (state == "absent") {
    call.Fail(1, fmt::format("adb: device '{}' not found", serial));
    return false;
  }
  if (state == "offline") {
    call.Fail(1, "adb: device offline");
    return false;
  }
  if (state == "unauthorized") {
    call.Fail(1,
              "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if "
              "that seems wrong.\nOtherwise check for a confirmation dialog on your device.");
    return false;
  }
  if (state == "no permissions") {
    call.Fail(1, "adb: insufficient permissions for device: missing udev rules? user is in the plugdev group");
    return false;
  }
  if (state != "device") {
    call.Fail(1, fmt::format("adb: device '{}' is in state {}", serial, state));
    return false;
  }
  // Set only on success. Handlers use call.phone without checking it, so they may run only after
  // this function has returned true.
  call.serial = serial;
  call.phone = phone;
  return true;
}

// Words starting with "-" are dropped wherever they stand, and exactly two paths must remain.
void Push(Call& call, const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) paths.push_back(args[i]);
  }
  if (paths.size() != 2) {
    call.Fail(1, "adb: push requires an argument");
    return;
  }
  const std::string& local = paths[0];
  std::string remote = paths[1];
  struct stat st;
  if (::stat(local.c_str(), &st) != 0) {
    call.Fail(1, fmt::format("adb: error: cannot stat '{}': No such file or directory", local));
    return;
  }
  fs::path target = call.Path(remote);
  // A folder target gets the local file's name: pushing a.txt to /sdcard/ lands at /sdcard/a.txt.
  // The record below holds this final path, not the one that was typed.
  if (remote.ends_with("/") || fs::is_directory(target)) {
    remote = (fs::path(remote) / fs::path(local).filename()).string();
    target = call.Path(remote);
  }
  if (!fs::is_directory(target.parent_path())) {
    // adb creates missing folders on the phone as it pushes.
    fs::create_directories(target.parent_path());
  }
  Json record{{"local", local}, {"remote", remote}, {"size", static_cast<int64_t>(st.st_size)}};
  // Only copied files get a "sha256"; for larger ones the record has just the size.
  if (static_cast<size_t>(st.st_size) <= kCopyLimit) {
    std::string data = ReadWholeFile(local);
    record["sha256"] = base::Sha256Hex(data);
    WriteWholeFile(target, data);
  } else {
    // Never read a huge (maybe sparse) file: make a sparse one of its size.
    { std::ofstream touch(target, std::ios::binary | std::ios::trunc); }
    // resize_file needs an existing file, so the empty one has to be created first.
    fs::resize_file(target, static_cast<uintmax_t>(st.st_size));
  }
  (*call.phone)["pushed"].push_back(record);
  call.out = fmt::format("{}: 1 file pushed, 0 skipped. 42.0 MB/s ({} bytes in 0.001s)\n", local,
                         static_cast<int64_t>(st.st_size));
}

void Pull(Call& call, const std::vector<std::string>& args) {
  // Positions are fixed here: args[1] is the phone path and args[2] the local file.
  if (args.size() < 3) {
    call.Fail(1, "adb: pull requires an argument");
    return;
  }
  fs::path source = call.Path(args[1]);
  if (!fs::is_regular_file(source)) {
    call.Fail(1, fmt::format("adb: error: failed to stat remote object '{}': No such file or directory", args[1]));
    return;
  }
  WriteWholeFile(args[2], ReadWholeFile(source));
  call.out = fmt::format("{}: 1 file pulled, 0 skipped.\n", args[1]);
}

void Forward(Call& call, const std::vector<std::string>& args) {
  Json& forwards = call.home.Server()["forwards"];
  // Lists the forwards of every phone, not just the selected one.
  if (args.size() >= 2 && args[1] == "--list") {
    for (const auto& f : forwards) {
      call.out += fmt::format("{} {} {}\n", f["serial"].get<std::string>(), f["local"].get<std::string>(),
                              f["remote"].get<std::string>());
    }
    return;
  }
  if (args.size() >= 3 && args[1] == "--remove") {
    for (auto it = forwards.begin(); it != forwards.end(); ++it) {
      // Both socket and serial must match, so one phone cannot drop another's forward. The erase
      // invalidates the iterator, hence the return right after it.
      if ((*it)["local"] == args[2] && (*it)["serial"] == call.serial) {
        forwards.erase(it);
        return;
      }
    }
    call.Fail(1, fmt::format("adb: error: listener '{}' not found", args[2]));
    return;
  }
  if (args.size() >= 2 && args[1] == "--remove-all") {
    // Collects the other phones' entries in a new array, which avoids erasing while looping.
    Json kept = Json::array();
    for (const auto& f : forwards) {
      if (f["serial"] != call.serial) kept.push_back(f);
    }
    forwards = kept;
    return;
  }
  size_t at = 1;
  bool no_rebind = false;
  if (at < args.size() && args[at] == "--no-rebind") {
    no_rebind = true;
    ++at;
  }
  // Exactly two words must follow the optional flag: for {"forward", "--no-rebind", "tcp:1",
  // "tcp:2"} at is 2 and the size is 4.
  if (args.size() != at + 2) {
    call.Fail(1, "adb: usage: forward LOCAL REMOTE");
    return;
  }
  std::string local = args[at];
  const std::string& remote = args[at + 1];
  if (local == "tcp:0") {
    int port = call.home.Server().value("next_port", 27183);
    call.home.Server()["next_port"] = port + 1;
    local = fmt::format("tcp:{}", port);
    call.out = fmt::format("{}\n", port);
  }
  for (auto it = forwards.begin(); it != forwards.end(); ++it) {
    // The serial is ignored because a local socket belongs to the computer: a forward to another
    // phone is replaced as well, or blocks this one under --no-rebind.
    if ((*it)["local"] == local) {
      if (no_rebind) {
        call.Fail(1, fmt::format("adb: error: cannot rebind existing socket"));
        return;
      }
      forwards.erase(it);
      break;
    }
  }
  forwards.push_back(Json{{"serial", call.serial}, {"local", local}, {"remote", remote}});
}

// A test APK that starts with "package:NAME" installs that package; real
// packages are not read.
void AddInstalledPackages(Call& call, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    std::string head(256, '\0');
    std::ifstream in(f, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cuts the buffer to the bytes really read. A file that cannot be opened gives an empty head
    // and is skipped.
    head.resize(static_cast<size_t>(in.gcount()));
    if (!head.starts_with("package:")) continue;
    // "package:" is 8 characters long. For "package:com.example\n" the line break is at 19, so 19
    // - 8 = 11 characters are taken. Without a line break the count is huge and substr stops at
    // the end of the head.
    std::string name = head.substr(8, head.find_first_of("\r\n") - 8);
    bool known = false;
    // A package already listed is left as it is, so installing again adds no second entry.
    for (const auto& p : call.phone->value("packages", Json::array())) known = known || p.value("package", "") == name;
    if (!known) (*call.phone)["packages"].push_back(Json{{"package", name}, {"third_party", true}, {"launcher", nullptr}});
  }
}

void Install(Call& call, const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::vector<std::string> flags;
  for (size_t i = 1; i < args.size(); ++i) {
    (args[i].starts_with("-") ? flags : files).push_back(args[i]);
  }
  // `install` takes exactly one file, while install-multiple takes one or more.
  if (files.empty() || (args[0] == "install" && files.size() != 1)) {
    call.Fail(1, fmt::format("adb: {} requires an apk argument", args[0]));
    return;
  }
  // All files are checked before anything is recorded, so a missing one leaves no "installs"
  // entry.
  for (const auto& f : files) {
    if (!fs::exists(f)) {
      call.Fail(1, fmt::format("adb: failed to stat {}: No such file or directory", f));
      return;
    }
  }
  // Text other than "Success" becomes the failure message. The attempt is recorded either way.
  std::string result = call.phone->value("install_result", "Success");
  (*call.phone)["installs"].push_back(Json{{"files", files}, {"flags", flags}, {"result", result}});
  if (result == "Success") {
    call.out = "Performing Streamed Install\nSuccess\n";
    AddInstalledPackages(call, files);
  } else {
    call.out = "Performing Streamed Install\n";
    call.Fail(1, fmt::format("adb: failed to install {}: {}", files[0], result));
  }
}

void Reboot(Call& call) {
  Json& phone = *call.phone;
  phone["reboots"] = phone.value("reboots", 0) + 1;
  // Only queues the states: "state" itself stays "device" until the next `devices` call, so a
  // command sent straight after the reboot still reaches the phone.
  phone["state_queue"] = phone.contains("after_reboot") ? phone["after_reboot"] : Json::array({"offline", "device"});
  if (phone.contains("power")) phone["power"]["awake"] = true;
}

// Parses the shell line into the call's words; false when it was refused.
bool ParseShell(Call& call, const std::vector<std::string>& args, Json& log) {
  std::string line = Join(args, 1);
  // Logged before parsing so that a refused line can be read in the log too.
  log["line"] = line;
  ShellLine parsed = ParseShellLine(line);
  if (parsed.problem) {
    log["metachar"] = true;
    call.unexpected = true;
    call.Fail(kMetacharExit, fmt::format("fake-adb: refused shell line ({}): {}", *parsed.problem, line));
    return false;
  }
  call.words = parsed.words;
  call.assignments = parsed.assignments;
  if (!parsed.assignments.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : parsed.assignments) env[k] = v;
    log["env"] = env;
  }
  return true;
}

void RunShell(Call& call) {
  // An empty line would mean an interactive shell; the check also protects words[0] below.
  if (call.words.empty()) {
    call.Fail(1, "fake-adb: interactive shell is not supported");
    call.unexpected = true;
    return;
  }
  auto& handlers = ShellHandlers();
  // Leading assignments were split off by the parser, so the first word is the program.
  auto it = handlers.find(call.words[0]);
  if (it == handlers.end()) {
    // Gives exit status 127 and marks the call unexpected, so a missing handler shows up in the
    // test's log.
    call.NotFound(call.words[0]);
    return;
  }
  it->second(call);
}

// The server reads several fixed commands in one round trip: each command is
// followed by a printf of a marker (fresh for the batch) and the command's
// exit status, which the phone's shell prints as it would any marker.
constexpr std::string_view kStatusPrintfStart = R"(printf '\n)";
// Around a marker M7 the two halves read printf '\nM7 %d\n' $?; the raw strings keep the
// backslashes as typed.
constexpr std::string_view kStatusPrintfEnd = R"( %d\n' $?)";

// The marker of one status printf, or nothing for any other text.
std::optional<std::string> StatusMarker(std::string_view part) {
  // The two ends cannot overlap in a match: the second starts with a space and a percent sign,
  // which the first does not contain. The length computed below therefore never goes under zero.
  if (!part.starts_with(kStatusPrintfStart) || !part.ends_with(kStatusPrintfEnd)) return std::nullopt;
  std::string_view marker = part.substr(kStatusPrintfStart.size(),
                                        part.size() - kStatusPrintfStart.size() - kStatusPrintfEnd.size());
  // Only text that printf and the quotes pass through unchanged.
  if (marker.empty() || marker.find_first_of("'%\\ ") != std::string_view::npos) return std::nullopt;
  return std::string(marker);
}

struct Batch {
  std::vector<std::string> commands;
  std::string marker;
};

// The parts of a batch line ("cmd; printf ...; cmd; printf ...", one marker
// throughout), or nothing for any other line, which then meets the
// metacharacter check as usual.
std::optional<Batch> BatchCommands(const std::string& line) {
  auto parts = SplitCommandList(line);
  // Commands sit at even positions and their status printfs at odd ones, so "id; printf ...; pwd;
  // printf ..." has four parts.
  if (parts.size() < 2 || parts.size() % 2 != 0) return std::nullopt;
  Batch batch;
  for (size_t i = 0; i < parts.size(); i += 2) {
    auto marker = StatusMarker(parts[i + 1]);
    // One misfit rejects the whole line, so a partly valid batch is never run.
    if (!marker || parts[i].empty() || (!batch.marker.empty() && *marker != batch.marker)) return std::nullopt;
    batch.marker = *marker;
    batch.commands.push_back(parts[i]);
  }
  return batch;
}

// Runs each command of a batch as a call of its own (handler or scripted
// answer), output and errors together, each closed by its status line. The
// log's "cmd" lists the commands' words with ";" between them.
std::vector<std::string> RunBatch(Call& call, const std::string& command, const Batch& commands, Json& log,
                                  int64_t& delay_ms) {
  // Starts with the adb word. A batch of id and pwd sent through shell gives {"shell", "id", ";",
  // "pwd"}.
  std::vector<std::string> cmd{command};
  Json batch = Json::array();
  // A shell without printf (the phone's "no_printf") prints no status lines.
  bool no_printf = call.phone->value("no_printf", false);
  for (const std::string& text : commands.commands) {
    ShellLine parsed = ParseShellLine(text);
    // Refusal ends the batch here. Commands before this one have already run and keep their output
    // and their changes to the phone.
    if (parsed.problem || parsed.words.empty()) {
      log["metachar"] = true;
      call.unexpected = true;
      call.Fail(kMetacharExit, fmt::format("fake-adb: refused shell line in a batch: {}", text));
      return cmd;
    }
    // More than the adb word means a command came before, so separators only go between commands.
    if (cmd.size() > 1) cmd.push_back(";");
    cmd.insert(cmd.end(), parsed.words.begin(), parsed.words.end());
    batch.push_back(parsed.words);
    // Output and exit status are separate for each command, while home and phone are shared, so a
    // command sees what earlier ones changed.
    Call one{call.home};
    one.serial = call.serial;
    one.phone = call.phone;
    one.words = parsed.words;
    one.assignments = parsed.assignments;
    // Matching uses "shell" even when the batch came through exec-out.
    std::vector<std::string> one_cmd{"shell"};
    one_cmd.insert(one_cmd.end(), parsed.words.begin(), parsed.words.end());
    if (auto scripted = call.home.TakeResponse(call.serial, one_cmd)) {
      one.out = scripted->value("stdout", "");
      if (scripted->contains("stdout_file")) one.out = ReadWholeFile(scripted->at("stdout_file").get<std::string>());
      one.err = scripted->value("stderr", "");
      one.exit = scripted->value("exit", 0);
      // The longest delay counts, not the sum: 200 and 50 give 200.
      delay_ms = std::max(delay_ms, scripted->value("delay_ms", int64_t{0}));
      log["scripted"] = true;
    } else {
      RunShell(one);
    }
    call.unexpected = call.unexpected || one.unexpected;
    // Errors go into standard output too, so that they stay in front of their own command's status
    // line.
    call.out += one.out + one.err;
    if (no_printf) {
      call.out += "/system/bin/sh: printf: inaccessible or not found\n";
      // The printf comes last in the line, so its failure is the status of the whole call.
      call.exit = 127;
    } else {
      // A command that printed "a\n" and exited with 1 under marker M7 yields "a\n\nM7 1\n". The
      // call's own exit stays 0, because the command's status travels only in this line.
      call.out += fmt::format("\n{} {}\n", commands.marker, one.exit);
    }
  }
  log["batch"] = batch;
  return cmd;
}

// Unknown commands count as needing a phone, so with none ready they fail on the selection before
// being reported as unknown.
bool NeedsDevice(const std::string& command) {
  return command != "devices" && command != "start-server" && command != "kill-server" && command != "version";
}

// Answers one invocation: skips global options, takes the lock, starts the server if needed,
// selects a phone, then uses a batch, a scripted answer or a handler. The call is logged and
// committed before any delay, and the output is written last.
int Main(int argc, char** argv) {
  const char* home_dir = std::getenv("FAKE_ADB_HOME");
  if (!home_dir || !*home_dir) {
    std::cerr << "fake-adb: FAKE_ADB_HOME is not set\n";
    return 99;
  }
  std::vector<std::string> all(argv + 1, argv + argc);
  std::string serial;
  size_t at = 0;
  while (at < all.size() && all[at].starts_with("-")) {
    // Only -s takes a value. {"-s", "A", "shell", "id"} leaves {"shell", "id"} as the command.
    if (all[at] == "-s" && at + 1 < all.size()) {
      serial = all[at + 1];
      at += 2;
    } else {
      ++at;  // -d, -e and friends: not scripted
    }
  }
  std::vector<std::string> args(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());

  // Waits here until every other holder of the lock has committed or gone.
  Home home(home_dir);
  Call call{home};
  Json log{{"pid", ::getpid()}, {"argv", all}, {"serial", serial}};
  std::optional<Json> scripted;
  int64_t delay_ms = 0;
  std::string release_file;

  if (args.empty()) {
    call.Fail(1, "adb: no command");
    call.unexpected = true;
  } else {
    const std::string& command = args[0];
    Json& server = home.Server();
    // Commands other than kill-server and version start a stopped server, which is all
    // start-server has to do. A scripted answer later replaces the notice, but the server stays
    // marked as running.
    if (command != "kill-server" && command != "version" && !server.value("running", false)) {
      call.err += "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
      server["running"] = true;
    }
    // Host commands skip the selection, so call.phone stays null for them.
    bool selected = !NeedsDevice(command) || SelectPhone(call, serial);
    // Defaults to the raw arguments, so a call that fails selection or parsing still logs a "cmd".
    std::vector<std::string> cmd = args;
    bool is_shell = command == "shell" || command == "exec-out";
    bool parsed = false;
    std::optional<Batch> batch;
    // Has to come before ParseShell, because a batch is full of characters that a single line may
    // not contain.
    if (selected && is_shell) batch = BatchCommands(Join(args, 1));
    if (batch) {
      log["line"] = Join(args, 1);
      cmd = RunBatch(call, command, *batch, log, delay_ms);
    } else if (selected && is_shell) {
      parsed = ParseShell(call, args, log);
      call.exec_out = command == "exec-out";
      if (parsed) {
        cmd = {command};
        cmd.insert(cmd.end(), call.words.begin(), call.words.end());
      }
    }
    log["cmd"] = cmd;
    // A call that failed selection or was refused does not use up a limited answer. A batch has
    // already looked up its answers command by command.
    if (!batch && selected && (!is_shell || parsed)) scripted = home.TakeResponse(call.serial, cmd);
    if (batch) {
      // answered command by command
    } else if (scripted) {
      // A scripted answer replaces whatever the handler said.
      call.out = scripted->value("stdout", "");
      // A "stdout_file" wins over "stdout".
      if (scripted->contains("stdout_file")) call.out = ReadWholeFile(scripted->at("stdout_file").get<std::string>());
      call.err = scripted->value("stderr", "");
      call.exit = scripted->value("exit", 0);
      call.unexpected = false;
      delay_ms = scripted->value("delay_ms", int64_t{0});
      release_file = scripted->value("release_file", "");
      log["scripted"] = true;
    } else if (!selected || (is_shell && !parsed)) {
      // already answered
    } else if (is_shell) {
      RunShell(call);
    } else if (command == "devices") {
      Devices(call, args.size() > 1 && args[1] == "-l");
    } else if (command == "start-server") {
      // started above when it was not running
    } else if (command == "kill-server") {
      server["running"] = false;
      // Stopping the server drops the forwards of all phones.
      server["forwards"] = Json::array();
    } else if (command == "version") {
      call.out = "Android Debug Bridge version 1.0.41\nVersion 35.0.2-fake\n";
    } else if (command == "get-state") {
      // Can only print "device", because SelectPhone has already failed every other state.
      call.out = call.phone->value("state", "device") + "\n";
    } else if (command == "reboot") {
      Reboot(call);
    } else if (command == "push") {
      Push(call, args);
    } else if (command == "pull") {
      Pull(call, args);
    } else if (command == "forward") {
      Forward(call, args);
    } else if (command == "install" || command == "install-multiple") {
      Install(call, args);
    } else {
      call.Fail(1, fmt::format("adb: unknown command {}", command));
      call.unexpected = true;
    }
  }

  log["exit"] = call.exit;
  log["unexpected"] = call.unexpected;
  if (delay_ms > 0) log["delay_ms"] = delay_ms;
  // Written while the lock is held and before the delay, so a test can see a call in the log while
  // it is still waiting for its answer.
  home.Log(log);
  // Releases the lock before the wait; otherwise one delayed call would hold up all others.
  home.Commit();
  if (delay_ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    // Without a release file the full delay passes, which is also the case for a batch. With one,
    // the loop looks every 5 ms: if delay_ms is 2000 and the file appears after 30 ms, the answer
    // follows within about 5 ms.
    if (release_file.empty()) std::this_thread::sleep_until(until);
    while (!release_file.empty() && !fs::exists(release_file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Writes by length, so zero bytes in binary output such as a PNG pass through.
  std::fwrite(call.out.data(), 1, call.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(call.err.data(), 1, call.err.size(), stderr);
  std::fflush(stderr);
  return call.exit;
}

}  // namespace
}  // namespace tarvio::fakeadb

int main(int argc, char** argv) { return tarvio::fakeadb::Main(argc, argv); }
