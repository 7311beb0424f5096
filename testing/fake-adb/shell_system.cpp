// System tools of the phone: getprop, input, screencap, am, wm.

#include <signal.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

namespace fs = std::filesystem;

// Takes an optional leading minus and then digits only, so "-12" passes while "", "-", "+5" and
// "1.5" do not.
bool IsInteger(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Without a name it lists the properties as "[key]: [value]" lines. With one it prints the bare
// value, and an unset property gives an empty line rather than an error.
void Getprop(Call& call) {
  const Json props = call.phone->value("props", Json::object());
  if (call.words.size() == 1) {
    for (const auto& [k, v] : props.items()) call.out += fmt::format("[{}]: [{}]\n", k, v.get<std::string>());
    return;
  }
  call.out = (props.contains(call.words[1]) ? props[call.words[1]].get<std::string>() : "") + "\n";
}

// Saves a new file in the gallery's screenshot folder, as the phone's own
// screenshot key does, unless the screen is off or the app forbids it.
void SystemScreenshot(Call& call) {
  Json& phone = *call.phone;
  // Returns without an error, so the key press still counts as delivered and the caller sees only
  // that no new file appeared.
  if (phone.value("screenshot_blocked", false) || !phone["power"].value("awake", true)) return;
  fs::path folder = call.Path("/sdcard/DCIM/Screenshots");
  fs::create_directories(folder);
  std::vector<std::string> names;
  // Scripted names serve a single press: one press writes a file for each name and empties the
  // list, so the next press falls back to a generated name.
  if (phone.contains("sysrq_files") && !phone["sysrq_files"].empty()) {
    names = phone["sysrq_files"].get<std::vector<std::string>>();
    phone["sysrq_files"] = Json::array();
  } else {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    // The counter is kept in the phone's state and ends the name, so two presses within the same
    // second still give different files, such as ..._1.png and ..._2.png.
    int n = phone.value("sysrq_count", 0) + 1;
    phone["sysrq_count"] = n;
    names.push_back(fmt::format("Screenshot_{}_{}.png", stamp, n));
  }
  auto [w, h] = ScreenSize(phone);
  for (const auto& name : names) WriteWholeFile(folder / name, SolidPng(w, h, 0x336699));
}

// Keys other than these four change nothing here and are not refused; Input still records them.
void KeyEvent(Call& call, const std::string& key) {
  Json& power = (*call.phone)["power"];
  if (key == "KEYCODE_WAKEUP" || key == "224") {
    // With "stays_asleep" set, a wake-up leaves the screen off, and even turns off one that was
    // on.
    power["awake"] = !call.phone->value("stays_asleep", false);
  } else if (key == "KEYCODE_SLEEP" || key == "223") {
    power["awake"] = false;
  } else if (key == "KEYCODE_POWER" || key == "26") {
    // An unset state counts as awake, so the first press turns the screen off.
    power["awake"] = !power.value("awake", true);
  } else if (key == "KEYCODE_SYSRQ" || key == "120") {
    SystemScreenshot(call);
  }
}

// Checks the command's shape and adds it to "inputs" only when it passes, so a refused command
// leaves no record there.
void Input(Call& call) {
  std::vector<std::string> w(call.words.begin() + 1, call.words.end());
  Json record = Json::object();
  // The display option is recognised only before the command word: "-d 2 tap 5 6" records display
  // 2 and leaves "tap 5 6" to be parsed.
  if (w.size() >= 2 && w[0] == "-d") {
    if (!IsInteger(w[1])) {
      call.Fail(1, "Error: Invalid display id: " + w[1]);
      return;
    }
    record["display"] = std::stoi(w[1]);
    w.erase(w.begin(), w.begin() + 2);
  }
  if (w.empty()) {
    call.Fail(1, "Usage: input [<source>] [-d DISPLAY_ID] <command> [<arg>...]");
    call.unexpected = true;
    return;
  }
  const std::string action = w[0];
  std::vector<std::string> args(w.begin() + 1, w.end());
  auto need_ints = [&](size_t min, size_t max) {
    if (args.size() < min || args.size() > max) return false;
    for (const auto& a : args) {
      if (!IsInteger(a)) return false;
    }
    return true;
  };
  bool ok = true;
  if (action == "tap") {
    ok = need_ints(2, 2);
  } else if (action == "swipe") {
    // The fifth number, the duration, is optional.
    ok = need_ints(4, 5);
  } else if (action == "text") {
    ok = args.size() == 1;
  } else if (action == "keyevent") {
    ok = !args.empty();
    for (const auto& a : args) {
      // These two words modify the press and are not keys themselves, so they are skipped here but
      // stay in the recorded arguments.
      if (a != "--longpress" && a != "--doubletap") KeyEvent(call, a);
    }
  } else if (action == "keycombination") {
    ok = args.size() >= 2;
    // This refusal is asked for by the phone's script, so unlike the other failures below it does
    // not mark the call as unexpected.
    if (call.phone->value("keycombination_unsupported", false)) {
      call.Fail(1, "Error: Unknown command: keycombination");
      return;
    }
  } else {
    call.Fail(1, "Error: Unknown command: " + action);
    call.unexpected = true;
    return;
  }
  if (!ok) {
    call.Fail(1, "Error: Invalid arguments for command: " + action);
    call.unexpected = true;
    return;
  }
  record["action"] = action;
  record["args"] = args;
  (*call.phone)["inputs"].push_back(record);
}

// A display the scrcpy stand-in made, while its server process lives.
const Json* LiveVirtualDisplay(const Json& phone, const std::string& display) {
  // Both lookups come first because reading a missing key from a const Json is undefined.
  if (!phone.contains("virtual_displays") || !phone["virtual_displays"].contains(display)) return nullptr;
  const Json& shown = phone["virtual_displays"][display];
  pid_t pid = shown.value("pid", 0);
  // Signal 0 delivers nothing and only tests whether the process exists. The pid check must
  // precede it, since kill with 0 addresses the caller's own process group and would succeed.
  if (pid <= 0 || ::kill(pid, 0) != 0) return nullptr;
  return &shown;
}

// Picks the image in a fixed order: a scripted screen, a plain picture for display 0, then a
// living virtual display. Any other id fails before anything is written.
void Screencap(Call& call) {
  std::string display = "0";
  bool png = false;
  std::string file;
  for (size_t i = 1; i < call.words.size(); ++i) {
    const std::string& a = call.words[i];
    if (a == "-d" && i + 1 < call.words.size()) {
      display = call.words[++i];
    } else if (a == "-p") {
      png = true;
    } else {
      file = a;
    }
  }
  Json& phone = *call.phone;
  std::string image;
  // A scripted picture wins even for display 0, or for a virtual display whose server has ended.
  if (phone.contains("screens") && phone["screens"].contains(display)) {
    image = ReadWholeFile(call.home.dir() / phone["screens"][display].get<std::string>());
  } else if (display == "0") {
    auto [w, h] = ScreenSize(phone);
    image = SolidPng(w, h, 0x202020);
  } else if (const Json* shown = LiveVirtualDisplay(phone, display)) {
    image = SolidPng((*shown)["size"][0].get<int>(), (*shown)["size"][1].get<int>(), 0x405060);
  } else {
    call.Fail(1, fmt::format("Display Id '{}' is not valid.", display));
    return;
  }
  if (!png && file.empty()) {
    call.unexpected = true;  // raw frames are never asked for
  }
  // A file name takes precedence over standard output, even together with -p.
  if (!file.empty()) {
    WriteWholeFile(call.Path(file), image);
  } else {
    call.out = image;
  }
}

void Broadcast(Call& call, const std::vector<std::string>& args) {
  std::string action, data;
  // Stops one short of the end because each option needs a value after it; if an option is
  // repeated, the last one wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-a") action = args[i + 1];
    if (args[i] == "-d") data = args[i + 1];
  }
  (*call.phone)["broadcasts"].push_back(Json{{"action", action}, {"data", data}});
  std::string intent = "act=" + action;
  if (!data.empty()) intent += " dat=" + data;
  call.out = fmt::format("Broadcasting: Intent {{ {} flg=0x400000 }}\nBroadcast completed: result=0\n", intent);
}

void Am(Call& call) {
  if (call.words.size() < 2) {
    call.Fail(1, "usage: am [subcommand] [options]");
    call.unexpected = true;
    return;
  }
  auto it = AmCommands().find(call.words[1]);
  if (it == AmCommands().end()) {
    call.Fail(255, "Unknown command: " + call.words[1]);
    call.unexpected = true;
    return;
  }
  // The handler gets only the words after the subcommand, so "am broadcast -a X" passes "-a" and
  // "X".
  it->second(call, std::vector<std::string>(call.words.begin() + 2, call.words.end()));
}

}  // namespace

// The map is built on the first call, so code that adds subcommands during static initialisation
// can rely on it whatever order the files are initialised in. It is returned by reference so that
// additions reach Am.
std::map<std::string, SubHandler>& AmCommands() {
  static std::map<std::string, SubHandler> commands{{"broadcast", Broadcast}};
  return commands;
}

namespace {

// Only reports values: words after the subcommand are ignored, so "wm size 100x200" prints the
// current size and changes nothing.
void Wm(Call& call) {
  Json& phone = *call.phone;
  std::string sub = call.words.size() > 1 ? call.words[1] : "";
  if (sub == "size") {
    auto [w, h] = ScreenSize(phone);
    call.out = fmt::format("Physical size: {}x{}\n", w, h);
  } else if (sub == "density") {
    call.out = fmt::format("Physical density: {}\n", phone.value("density", 440));
    // An override adds a second line and leaves the physical density as it was, so a reader has to
    // look for both.
    if (phone.contains("override_density")) {
      call.out += fmt::format("Override density: {}\n", phone["override_density"].get<int>());
    }
  } else {
    call.Fail(255, "Unknown command: " + sub);
    call.unexpected = true;
  }
}

FAKE_ADB_SHELL_HANDLER("getprop", Getprop);
FAKE_ADB_SHELL_HANDLER("input", Input);
FAKE_ADB_SHELL_HANDLER("screencap", Screencap);
FAKE_ADB_SHELL_HANDLER("am", Am);
FAKE_ADB_SHELL_HANDLER("wm", Wm);

}  // namespace
}  // namespace tarvio::fakeadb
