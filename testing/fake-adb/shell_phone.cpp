// The phone's system services as the phone Session sees them: dumpsys,
// uiautomator, pm, cmd package, monkey, am start/force-stop, content.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

namespace fs = std::filesystem;

// The home screen, which is in front when the phone names no focus and comes back when the focused
// app is force-stopped.
Json DefaultFocus() {
  return Json{{"package", "com.android.launcher3"}, {"activity", "com.android.launcher3.Launcher"}, {"user", 0}};
}

// A scripted focus is returned as it stands, without filling gaps from the default, so readers
// pass their own fallback for fields such as "user".
Json Focus(const Json& phone) { return phone.contains("focus") ? phone["focus"] : DefaultFocus(); }

// "pkg/activity", with the short form of activities that live in the package.
std::string Component(const Json& focus) {
  std::string package = focus.value("package", "");
  std::string activity = focus.value("activity", "");
  // The dot in the test keeps "com.a.bc.Main" from matching package "com.a.b". Only the package is
  // cut off, so "com.a.b.Main" becomes ".Main" and the result is "com.a.b/.Main".
  if (activity.starts_with(package + ".")) activity = activity.substr(package.size());
  return package + "/" + activity;
}

// The pointer leads into the phone's own "packages" array, so it must not be kept across a change
// to that array. Null means not installed.
const Json* FindPackage(const Json& phone, const std::string& package) {
  if (!phone.contains("packages")) return nullptr;
  for (const auto& p : phone["packages"]) {
    if (p.value("package", "") == package) return &p;
  }
  return nullptr;
}

// Gives the full class name, or an empty string for a package that has no launcher entry; callers
// treat empty as "cannot be launched". ".Main" in package "com.a" becomes "com.a.Main".
std::string LauncherActivity(const Json& package) {
  if (!package.contains("launcher") || package["launcher"].is_null()) return {};
  std::string activity = package["launcher"].get<std::string>();
  if (activity.starts_with(".")) activity = package["package"].get<std::string>() + activity;
  return activity;
}

// Builds each report from the phone's current state, so a change made by `am start` or `monkey`
// shows in the next dump. A phone without "power" counts as awake and unlocked.
void Dumpsys(Call& call) {
  Json& phone = *call.phone;
  std::string what = call.words.size() > 1 ? call.words[1] : "";
  std::string sub = call.words.size() > 2 ? call.words[2] : "";
  const Json power = phone.value("power", Json::object());
  bool awake = power.value("awake", true);
  bool locked = power.value("locked", false);
  if (what == "audio" && call.words.size() == 2) {
    DumpsysAudio(call);
  } else if (what == "power" && call.words.size() == 2) {
    call.out = fmt::format(
        "POWER MANAGER (dumpsys power)\n\nPower Manager State:\n  mDirty=0x0\n  mWakefulness={}\n"
        "  mWakefulnessChanging=false\n  mIsPowered=true\n\nDisplay Power: state={}\n",
        awake ? "Awake" : "Asleep", awake ? "ON" : "OFF");
  } else if (what == "window" && sub == "policy") {
    call.out = fmt::format(
        "WINDOW MANAGER POLICY STATE (dumpsys window policy)\n    mKeyguardDrawComplete=true\n"
        "    mShowingLockscreen={} mShowingDream=false\n    KeyguardServiceDelegate\n      showing={}\n"
        "      isSecure={}\n",
        locked, locked, power.value("secure", false));
  } else if (what == "window" && sub == "windows") {
    Json focus = Focus(phone);
    // On a locked phone the shade holds the window focus, while mFocusedApp below still names the
    // app behind it. The two lines therefore differ only when locked.
    std::string current = locked ? "NotificationShade" : Component(focus);
    call.out = fmt::format(
        "WINDOW MANAGER WINDOWS (dumpsys window windows)\n  Window #0 Window{{1a2b3c u0 StatusBar}}:\n"
        "  Window #1 Window{{4f2a1b3 u{} {}}}:\n    mTitle={}\n"
        "  mCurrentFocus=Window{{4f2a1b3 u{} {}}}\n  mFocusedApp=ActivityRecord{{7c1d2e u{} {} t42}}\n",
        focus.value("user", 0), current, phone.value("window_title", current), focus.value("user", 0), current,
        focus.value("user", 0), Component(focus));
  } else if (what == "activity" && sub == "activities") {
    call.out = "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n";
    // Works on a copy, so the entry for display 0 is not written back to the phone. That entry
    // comes from "focus" and replaces any "0" in "display_focus".
    Json displays = phone.value("display_focus", Json::object());
    displays["0"] = Focus(phone);
    for (const auto& [id, focus] : displays.items()) {
      call.out += fmt::format("Display #{} (activities from top to bottom):\n  * Task{{a{} #1 type=standard}}\n", id, id);
      call.out += fmt::format("    mResumedActivity: ActivityRecord{{b{} u{} {} t{}}}\n", id, focus.value("user", 0),
                              Component(focus), id);
    }
  } else {
    call.Fail(1, fmt::format("Can't find service: {}", what));
    call.unexpected = true;
  }
}

void Uiautomator(Call& call) {
  if (call.words.size() < 2 || call.words[1] != "dump") {
    call.Fail(1, "Usage: uiautomator <subcommand> [options]");
    call.unexpected = true;
    return;
  }
  std::string path = call.words.size() > 2 ? call.words[2] : "/sdcard/window_dump.xml";
  // A scripted failure leaves `unexpected` alone, because the command itself is known. It returns
  // before writing, so an earlier dump file stays as it was.
  if (call.phone->value("ui_dump_fails", false)) {
    call.Fail(1, "ERROR: could not get idle state.");
    return;
  }
  WriteWholeFile(call.Path(path), call.phone->value("ui_xml", "<?xml version='1.0' ?><hierarchy rotation=\"0\"/>"));
  // The odd spelling is Android's own and has to stay for the output to match a real phone.
  call.out = "UI hierchary dumped to: " + path + "\n";
}

void Pm(Call& call) {
  if (call.words.size() == 3 && call.words[1] == "path") {
    if (!FindPackage(*call.phone, call.words[2])) {
      // An unknown package gives exit code 1 and no text.
      call.exit = 1;
      return;
    }
    call.out = fmt::format("package:/data/app/~~fake/{}-1/base.apk\n", call.words[2]);
    return;
  }
  if (call.words.size() < 3 || call.words[1] != "list" || call.words[2] != "packages") {
    call.Fail(1, "Unknown command");
    call.unexpected = true;
    return;
  }
  // The filter is recognised only directly after `list packages`. A package without a
  // "third_party" field counts as a system one and is left out by -3.
  bool third_only = call.words.size() > 3 && call.words[3] == "-3";
  for (const auto& p : call.phone->value("packages", Json::array())) {
    if (third_only && !p.value("third_party", false)) continue;
    call.out += "package:" + p.value("package", "") + "\n";
  }
}

// The argument list is unused; the words are read from the full command instead, so the subcommand
// sits at index 2, after `cmd package`.
void CmdPackage(Call& call, const std::vector<std::string>&) {
  const auto& w = call.words;
  if (w.size() < 3) {
    call.Fail(255, "cmd package: missing command");
    call.unexpected = true;
    return;
  }
  const Json packages = call.phone->value("packages", Json::array());
  if (w[2] == "query-activities") {
    // Collected before printing because the first line has to state the count. Packages without a
    // launcher activity are not listed.
    std::vector<std::string> found;
    for (const auto& p : packages) {
      std::string activity = LauncherActivity(p);
      if (!activity.empty()) found.push_back(p["package"].get<std::string>() + "/" + activity);
    }
    call.out = fmt::format("{} activities found:\n", found.size());
    for (size_t i = 0; i < found.size(); ++i) call.out += fmt::format("  Activity #{}:\n    {}\n", i, found[i]);
  } else if (w[2] == "resolve-activity") {
    // The package is taken from the last word, so any options in front of it are skipped without
    // being checked.
    const Json* p = FindPackage(*call.phone, w.back());
    std::string activity = p ? LauncherActivity(*p) : "";
    // A package that is missing and one that has no launcher give the same text, and the exit code
    // is not changed.
    if (activity.empty()) {
      call.out = "No activity found\n";
    } else {
      call.out = "priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=false\n" + w.back() + "/" +
                 activity + "\n";
    }
  } else {
    call.Fail(255, "Unknown command: " + w[2]);
    call.unexpected = true;
  }
}

// Launches a package the way a tap on its icon would: the launcher activity becomes the focus of
// the main display. Without -p the package stays empty and normally ends in the abort below.
void Monkey(Call& call) {
  std::string package;
  for (size_t i = 1; i + 1 < call.words.size(); ++i) {
    if (call.words[i] == "-p") package = call.words[i + 1];
  }
  const Json* p = FindPackage(*call.phone, package);
  std::string activity = p ? LauncherActivity(*p) : "";
  if (activity.empty()) {
    call.out = "  bash arg: -p\n** No activities found to run, monkey aborted.\n";
    call.exit = 252;
    return;
  }
  (*call.phone)["focus"] = Json{{"package", package}, {"activity", activity}, {"user", 0}};
  call.out = "  bash arg: -p\nEvents injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not connected)\n";
}

// Puts the component in front on the chosen display. The package must be installed, but the
// activity name is not checked against anything, so any name after the slash is accepted.
void AmStart(Call& call, const std::vector<std::string>& args) {
  std::string display = "0", component;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--display") display = args[i + 1];
    if (args[i] == "-n") component = args[i + 1];
  }
  size_t slash = component.find('/');
  std::string package = component.substr(0, slash);
  const Json* p = FindPackage(*call.phone, package);
  // Without a slash, substr(0, npos) yields the whole text, which could match an installed
  // package, so the slash needs its own test.
  if (slash == std::string::npos || !p) {
    call.out = fmt::format("Starting: Intent {{ cmp={} }}\n", component);
    call.Fail(1, fmt::format("Error: Activity class {{{}}} does not exist.", component));
    return;
  }
  std::string activity = component.substr(slash + 1);
  if (activity.starts_with(".")) activity = package + activity;
  Json focus{{"package", package}, {"activity", activity}, {"user", 0}};
  // Display 0 lives in "focus" and the others in "display_focus" under their id. Dumpsys joins the
  // two again.
  if (display == "0") {
    (*call.phone)["focus"] = focus;
  } else {
    (*call.phone)["display_focus"][display] = focus;
  }
  call.out = fmt::format("Starting: Intent {{ cmp={} }}\n", component);
}

void AmForceStop(Call& call, const std::vector<std::string>& args) {
  if (args.empty()) {
    call.Fail(255, "Error: no package specified");
    call.unexpected = true;
    return;
  }
  Json& phone = *call.phone;
  // Recorded even when the package is not installed or not in front, so "stopped" is a log of
  // requests, with repeats.
  phone["stopped"].push_back(args.back());
  if (Focus(phone).value("package", "") == args.back()) phone["focus"] = DefaultFocus();
  if (phone.contains("display_focus")) {
    for (auto& [id, focus] : phone["display_focus"].items()) {
      // `focus` refers to the entry inside the phone, so assigning to it changes the stored state.
      // Each display showing the package goes back to the home screen.
      if (focus.value("package", "") == args.back()) focus = DefaultFocus();
    }
  }
}

// --- the media index ----------------------------------------------------

bool HasExtension(const std::string& name, std::initializer_list<const char*> exts) {
  // Lowers a copy of the name only, so the extensions passed in must already be lower case and
  // include the dot.
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : exts) {
    if (lower.ends_with(e)) return true;
  }
  return false;
}

// Adds a row for a file under /sdcard unless it is there already.
void IndexFile(Call& call, const std::string& phone_path) {
  Json& phone = *call.phone;
  // Normalised before the prefix test, so "/sdcard/../data/x" turns into "/data/x" and is refused.
  // It also gives one file a single spelling for the duplicate check below.
  std::string clean = fs::path(phone_path).lexically_normal().string();
  if (!clean.starts_with("/sdcard/")) return;
  fs::path local = call.Path(clean);
  if (!fs::is_regular_file(local)) return;
  // 8 is the length of "/sdcard/". "/sdcard/Pictures/a.png" gives name "a.png" and folder
  // "Pictures/", with the trailing slash that queries must use too.
  std::string rel = clean.substr(8);
  std::string name = fs::path(rel).filename().string();
  std::string folder = fs::path(rel).parent_path().string() + "/";
  for (const auto& row : phone.value("media", Json::array())) {
    // Name and folder together identify a row. A file that is scanned again keeps its first row,
    // even if its size or contents have changed since.
    if (row.value("_display_name", "") == name && row.value("relative_path", "") == folder) return;
  }
  int type = HasExtension(name, {".jpg", ".jpeg", ".png", ".webp", ".heic", ".gif"}) ? 1
             : HasExtension(name, {".mp4", ".mov", ".mkv"})                           ? 3
                                                                                      : 0;
  // The screen size stands in for files whose dimensions are not read; only a PNG header replaces
  // it below.
  auto [w, h] = ScreenSize(phone);
  std::string head(24, '\0');
  {
    std::ifstream in(local, std::ios::binary);
    in.read(head.data(), 24);
    // Cut to what was really read, so a file shorter than 24 bytes fails the size test instead of
    // being parsed from zero padding.
    head.resize(static_cast<size_t>(in.gcount()));
  }
  if (head.size() == 24 && head.starts_with("\x89PNG")) {
    // PNG stores numbers with the high byte first: bytes 00 00 04 38 give 1080. The uint8_t casts
    // stop bytes above 0x7f from being sign-extended.
    auto be = [&](size_t at) {
      return (uint32_t(uint8_t(head[at])) << 24) | (uint32_t(uint8_t(head[at + 1])) << 16) |
             (uint32_t(uint8_t(head[at + 2])) << 8) | uint32_t(uint8_t(head[at + 3]));
    };
    // In a PNG the 8-byte signature and the 8 bytes of chunk length and type come first, so width
    // starts at 16 and height at 20. That is why 24 bytes are enough.
    w = static_cast<int>(be(16));
    h = static_cast<int>(be(20));
  }
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Ids count up from 1000 by the number of rows present: the first row gets 1000, the second
  // 1001. They stay distinct as long as rows are only added.
  Json row{{"_id", phone.value("media", Json::array()).size() + 1000},
           {"_display_name", name},
           {"relative_path", folder},
           {"media_type", type},
           {"is_pending", 0},
           {"width", w},
           {"height", h},
           {"duration", type == 3 ? Json(1500) : Json(nullptr)},
           {"_size", static_cast<int64_t>(fs::file_size(local))},
           {"datetaken", phone.value("media_taken_ms", now_ms)}};
  phone["media"].push_back(row);
}

// Scans only these three folders, skipping those that do not exist. Repeated scans add no second
// row, because IndexFile checks for one first.
void IndexAll(Call& call) {
  for (const char* root : {"DCIM", "Pictures", "Movies"}) {
    fs::path dir = call.Path(std::string("/sdcard/") + root);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (!e.is_regular_file()) continue;
      // Turns the local path back into a phone path, which is the form IndexFile expects and maps
      // to a local one again.
      std::string rel = fs::relative(e.path(), call.Path("/sdcard")).string();
      IndexFile(call, "/sdcard/" + rel);
    }
  }
}

// A missing field and a null one both print as NULL. Strings are returned directly because dump()
// would put quotes around them.
std::string RowValue(const Json& row, const std::string& key) {
  if (!row.contains(key) || row[key].is_null()) return "NULL";
  if (row[key].is_string()) return row[key].get<std::string>();
  return row[key].dump();
}

void ContentQuery(Call& call, const std::vector<std::string>& w) {
  std::string uri, projection, where;
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "--uri") uri = w[i + 1];
    if (w[i] == "--projection") projection = w[i + 1];
    if (w[i] == "--where") where = w[i + 1];
  }
  // These two shapes are the whole supported filter language. regex_match needs the full text to
  // fit, so different spacing or an extra condition ends in the error below.
  static const std::regex by_name(R"(_display_name='([^']*)' AND relative_path='([^']*)')");
  static const std::regex by_time(R"(media_type=(\d+) AND datetaken>(-?\d+))");
  std::smatch m;
  std::function<bool(const Json&)> keep;
  if (std::regex_match(where, m, by_name)) {
    // Copied out of the match, since the lambda captures these strings by value and needs nothing
    // from `m` later.
    std::string name = m[1], folder = m[2];
    keep = [=](const Json& r) {
      return r.value("_display_name", "") == name && r.value("relative_path", "") == folder;
    };
  } else if (std::regex_match(where, m, by_time)) {
    int type = std::stoi(m[1]);
    int64_t after = std::stoll(m[2]);
    keep = [=](const Json& r) {
      // The comparison is strict, so a row taken exactly at the given time is left out. Rows whose
      // "datetaken" is missing or not a number never match.
      return r.value("media_type", -1) == type && r.contains("datetaken") && r["datetaken"].is_number() &&
             r["datetaken"].get<int64_t>() > after;
    };
  } else {
    call.Fail(1, "Error while accessing provider:media\nandroid.database.sqlite.SQLiteException: unsupported where");
    call.unexpected = true;
    return;
  }
  if (uri != "content://media/external/file") {
    call.Fail(1, "Error while accessing provider: unknown uri " + uri);
    call.unexpected = true;
    return;
  }
  std::vector<std::string> keys;
  size_t start = 0;
  // Splits at colons. For "_id:width" the first key ends at 3 and the second at 9, the length;
  // start then becomes 10 and ends the loop.
  while (start <= projection.size()) {
    size_t colon = projection.find(':', start);
    if (colon == std::string::npos) colon = projection.size();
    keys.push_back(projection.substr(start, colon - start));
    start = colon + 1;
  }
  int n = 0;
  for (const auto& row : call.phone->value("media", Json::array())) {
    if (!keep(row)) continue;
    // Rows are numbered among the matches, not by their place in the index, so the output starts
    // at 0 whenever something is found.
    std::string line = fmt::format("Row: {}", n++);
    for (size_t i = 0; i < keys.size(); ++i) line += (i ? ", " : " ") + keys[i] + "=" + RowValue(row, keys[i]);
    call.out += line + "\n";
  }
  if (n == 0) call.out = "No result found.\n";
}

void Content(Call& call) {
  const auto& w = call.words;
  std::string sub = w.size() > 1 ? w[1] : "";
  // The min keeps the start of the range inside the vector when `content` comes without a
  // subcommand.
  std::vector<std::string> rest(w.begin() + std::min<size_t>(2, w.size()), w.end());
  std::string mode = call.phone->value("media_index", "broadcast");
  if (sub == "query") {
    ContentQuery(call, rest);
  } else if (sub == "call") {
    // "never" is the one mode that blocks this scan. With the default "broadcast" both this call
    // and a broadcast add rows; any other value leaves only this call.
    if (mode != "never") IndexAll(call);
    call.out = "Result: Bundle[{}]\n";
  } else {
    call.Fail(1, "Unsupported command: " + sub);
    call.unexpected = true;
  }
}

void Cmd(Call& call) {
  std::string service = call.words.size() > 1 ? call.words[1] : "";
  auto it = CmdServices().find(service);
  // Returning here also covers a bare `cmd`: it looks up an empty name, and without this exit
  // begin() + 2 would lie past the end. No service may therefore register under an empty name.
  if (it == CmdServices().end()) {
    call.Fail(255, "Can't find service: " + service);
    call.unexpected = true;
    return;
  }
  it->second(call, std::vector<std::string>(call.words.begin() + 2, call.words.end()));
}

// A media-scanner broadcast indexes the file when the phone is set to.
void WrapBroadcast() {
  auto& commands = AmCommands();
  // Copied before the entry is replaced, as calling through the map later would reach the wrapper
  // again and never end. The plain handler must already be registered when this runs.
  SubHandler plain = commands["broadcast"];
  commands["broadcast"] = [plain](Call& call, const std::vector<std::string>& args) {
    plain(call, args);
    if (call.phone->value("media_index", "broadcast") != "broadcast") return;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-d" && args[i + 1].starts_with("file://")) IndexFile(call, args[i + 1].substr(7));
    }
  };
}

// The initializer runs while the program starts and exists for its side effects; the value itself
// is not read.
const bool registered = [] {
  ShellHandlers()["dumpsys"] = Dumpsys;
  ShellHandlers()["uiautomator"] = Uiautomator;
  ShellHandlers()["pm"] = Pm;
  ShellHandlers()["cmd"] = Cmd;
  CmdServices()["package"] = CmdPackage;
  ShellHandlers()["monkey"] = Monkey;
  ShellHandlers()["content"] = Content;
  AmCommands()["start"] = AmStart;
  AmCommands()["force-stop"] = AmForceStop;
  WrapBroadcast();
  return true;
}();

}  // namespace

// The map is created on first use, so initializers in other sources, such as the one for
// media_session, can register whichever of them runs first.
std::map<std::string, SubHandler>& CmdServices() {
  static std::map<std::string, SubHandler> services;
  return services;
}

}  // namespace tarvio::fakeadb
