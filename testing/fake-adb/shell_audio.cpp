// The phone's sound streams: `dumpsys audio` in the phone's own format and
// `cmd media_session volume --stream N --set V`. The phone's "volumes" holds
// stream name to level (default music 7, ring 5, system 3, notification 5,
// alarm 6, voice_call 4).

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

// Prints the six stream levels as a dumpsys report and lets a media_session command change one of
// them. Both paths read the levels through Volumes, and a change goes into the phone's state,
// where the next report picks it up. The position of a name here is its stream number: `--stream
// 3` is music, so the range check in MediaSession has to match this array's length.
const char* kNames[] = {"voice_call", "system", "ring", "music", "alarm", "notification"};

Json Volumes(const Json& phone) {
  Json v{{"voice_call", 4}, {"system", 3}, {"ring", 5}, {"music", 7}, {"alarm", 6}, {"notification", 5}};
  if (phone.contains("volumes")) v.merge_patch(phone["volumes"]);
  return v;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void Audio(Call& call) {
  Json v = Volumes(*call.phone);
  call.out = "Audio event log: \n\nStream volumes (device: index)\n";
  for (const char* name : kNames) {
    // A null in the phone's "volumes" deletes that name during merge_patch, so the level falls
    // back to 0 here and the stream prints as muted.
    int level = v.value(name, 0);
    call.out += fmt::format(
        "- STREAM_{}:\n   Muted: {}\n   Muted Internally: false\n   Min: 0\n   Max: 15\n   streamVolume:{}\n"
        "   Current: 2 (speaker): {}, 40000000 (default): {}\n   Devices: speaker\n",
        Upper(name), level == 0 ? "true" : "false", level, level, level);
  }
}

void MediaSession(Call& call, const std::vector<std::string>& args) {
  int stream = -1, level = -1;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--stream") stream = std::atoi(args[i + 1].c_str());
    if (args[i] == "--set") level = std::atoi(args[i + 1].c_str());
  }
  if (args.empty() || args[0] != "volume" || stream < 0 || stream > 5 || level < 0) {
    call.Fail(255, "fake-adb: unsupported media_session command");
    call.unexpected = true;
    return;
  }
  if (call.phone->value("volume_set_fails", false)) {
    call.Fail(1, "java.lang.SecurityException: volume change refused");
    return;
  }
  // Stores the whole merged set, so a first change also writes down the defaults of the other five
  // streams.
  Json v = Volumes(*call.phone);
  v[kNames[stream]] = level;
  (*call.phone)["volumes"] = v;
}

const bool registered = [] {
  CmdServices()["media_session"] = MediaSession;
  return true;
}();

}  // namespace

void DumpsysAudio(Call& call) { Audio(call); }

}  // namespace tarvio::fakeadb
