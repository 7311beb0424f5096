// A stand-in for the scrcpy server 3.2, reached as the phone's app_process.
// It speaks the server's side of the protocol on the forwarded socket: the
// codec header, frame headers and packets on the video socket, control
// messages (parsed by their real layouts) and clipboard answers on the
// control socket. Scripted by the phone's "scrcpy" object:
//   "exit_code"       exit at once with this code, listening on nothing
//   "video_size"      [w, h] of the stream (default: the display's size with
//                     its long side limited to max_size, both rounded to a
//                     multiple of 8)
//   "codec"           codec id of the header (default "h264")
//   "header_delay_ms" wait this long before sending the header
//   "early_closes"    connections accepted and closed before serving
//   "frames"          [{"config", "key", "pts", "size", "data", "hex"}] sent
//                     after the header; "hex" gives binary data; "size" alone
//                     sends that many "x" bytes; a size above 32 MiB sends
//                     only the header
//   "frame_interval_ms" wait this long before each frame after the first, as
//                     a phone's encoder paces them (default 0: all at once)
//   "after_frames"    "hold" (default) or "close" the video socket
//   "frame_log"       a file to which each frame's position in "frames" and
//                     the steady clock's nanoseconds just before it is
//                     written are appended as a line, for latency figures
//   "frames_after_control" send the frames only once the first control
//                     message arrived (a key frame request, a tap), so a
//                     viewer that is there by then sees every one live
//   "control_while_streaming" serve control messages while the frames go
//                     out, as the real server's own thread does: a key
//                     frame request gets its key frame between two frames
//                     (by default control waits until the frames are sent)
//   "silent_display"  print no "New display" line
//   "clipboard_reply" "text" (default), "ack" (an acknowledgement first) or
//                     "silent"
// It records under the phone: "scrcpy_runs" (arguments, pid), "controls"
// (each message in hex), "touches" (in display pixels), "touches_ignored",
// "pastes", "clipboard", "display_power", and "virtual_displays" (id ->
// {"size", "pid"}, which `screencap -d` answers while the server lives).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "testing/fake-adb/fake.h"

namespace tarvio::fakeadb {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerClass = "com.genymobile.scrcpy.Server";
constexpr uint32_t kMaxFrame = 32u << 20;

// Changes the phone's state under the fake's lock, which serving does not hold.
void Update(const fs::path& home, const std::string& serial, const std::function<void(Json&)>& fn) {
  Home h(home);
  if (Json* phone = h.Phone(serial)) fn(*phone);
  h.Commit();
}

bool ReadFull(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t Get(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int RoundTo8(double v) { return std::max(8, static_cast<int>(std::lround(v / 8.0)) * 8); }

struct Server {
  fs::path home;
  std::string serial;
  std::map<std::string, std::string> options = {};
  Json script = Json::object();
  int display_w = 0, display_h = 0;  // the display's own pixels
  int video_w = 0, video_h = 0;      // the stream's
  int display_id = 0;                // 0: the main display
  std::vector<std::string> sent_config = {}, sent_key = {};
  // A frame and the key frame a request gives go out whole; the frames may
  // be on a thread of their own.
  std::mutex video_mu = {};
  bool video_closed = false;
  std::atomic<bool> ending = false;  // the control socket ended

  std::string Frame(const Json& f) const {
    std::string data = f.contains("hex")    ? Unhex(f["hex"].get<std::string>())
                       : f.contains("data") ? f["data"].get<std::string>()
                                            : std::string(f.value("size", size_t{1}), 'x');
    uint64_t head = f.value("pts", uint64_t{0});
    if (f.value("config", false)) head |= uint64_t(1) << 63;
    if (f.value("key", false)) head |= uint64_t(1) << 62;
    std::string out;
    Put(out, head, 8);
    uint64_t size = f.value("size", uint64_t{data.size()});
    Put(out, size, 4);
    if (size > kMaxFrame || size == 0) return out;
    return out + data;
  }

  void SendFrames(int video) {
    auto interval = std::chrono::milliseconds(script.value("frame_interval_ms", 0));
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
    if (script.contains("frame_log")) log.reset(std::fopen(script["frame_log"].get<std::string>().c_str(), "a"));
    auto next = std::chrono::steady_clock::now();
    int position = 0;
    for (const auto& f : script.value("frames", Json::array())) {
      std::this_thread::sleep_until(next);
      if (ending) return;
      next += interval;
      std::lock_guard lock(video_mu);
      std::string frame = Frame(f);
      if (f.value("config", false)) sent_config.push_back(frame);
      if (f.value("key", false)) sent_key.push_back(frame);
      auto now = std::chrono::steady_clock::now().time_since_epoch();
      if (!WriteAll(video, frame)) return;
      if (log) {
        std::fprintf(log.get(), "%d %lld\n", position,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(log.get());
      }
      ++position;
    }
  }

  // Maps a touch back to display pixels as the real server does; a touch for
  // another stream size is dropped.
  void Touch(const std::string& m) {
    int action = uint8_t(m[1]);
    int32_t x = static_cast<int32_t>(Get(m.data() + 10, 4)), y = static_cast<int32_t>(Get(m.data() + 14, 4));
    int w = static_cast<int>(Get(m.data() + 18, 2)), h = static_cast<int>(Get(m.data() + 20, 2));
    static const char* kActions[] = {"down", "up", "move", "cancel"};
    Json touch{{"display", display_id}, {"action", action < 4 ? kActions[action] : "other"}};
    if (w != video_w || h != video_h) {
      touch["screen"] = {w, h};
      Update(home, serial, [&](Json& p) { p["touches_ignored"].push_back(touch); });
      return;
    }
    touch["x"] = static_cast<int64_t>(x) * display_w / video_w;
    touch["y"] = static_cast<int64_t>(y) * display_h / video_h;
    Update(home, serial, [&](Json& p) { p["touches"].push_back(touch); });
  }

  void AnswerClipboard(int control) {
    std::string reply = script.value("clipboard_reply", "text");
    if (reply == "silent") return;
    std::string text;
    Update(home, serial, [&](Json& p) { text = p.value("clipboard", ""); });
    std::string out;
    if (reply == "ack") {
      out.push_back('\x01');
      Put(out, 42, 8);
    }
    out.push_back('\x00');
    Put(out, text.size(), 4);
    WriteAll(control, out + text);
  }

  // Reads one message by its layout; false at the end or on a type it does
  // not know (the stream is out of step then, which shows in "controls").
  bool ReadMessage(int control, std::string& m) {
    char type;
    if (!ReadFull(control, &type, 1)) return false;
    m.assign(1, type);
    auto more = [&](size_t n) {
      std::string rest(n, '\0');
      if (n && !ReadFull(control, rest.data(), n)) return false;
      m += rest;
      return true;
    };
    auto counted = [&](size_t before) {
      if (!more(before + 4)) return false;
      return more(static_cast<size_t>(Get(m.data() + m.size() - 4, 4)));
    };
    switch (type) {
      case 0: return more(13);
      case 1: return counted(0);
      case 2: return more(31);
      case 3: return more(20);
      case 4: case 8: case 10: return more(1);
      case 5: case 6: case 7: case 11: case 17: return true;
      case 9: return counted(9);
      default:
        Update(home, serial, [&](Json& p) { p["controls"].push_back("unknown:" + Hex(m)); });
        return false;
    }
  }

  void Apply(const std::string& m, int control, int video) {
    Update(home, serial, [&](Json& p) { p["controls"].push_back(Hex(m)); });
    switch (m[0]) {
      case 2: Touch(m); break;
      case 8: AnswerClipboard(control); break;
      case 9: {
        uint64_t sequence = Get(m.data() + 1, 8);
        bool paste = m[9] != 0;
        std::string text = m.substr(14);
        Update(home, serial, [&](Json& p) {
          p["clipboard"] = text;
          if (paste) p["pastes"].push_back(text);
        });
        if (sequence != 0) {
          std::string ack(1, '\x01');
          Put(ack, sequence, 8);
          WriteAll(control, ack);
        }
        break;
      }
      case 10: Update(home, serial, [&](Json& p) { p["display_power"] = m[1] != 0; }); break;
      case 17: {
        std::lock_guard lock(video_mu);
        if (video >= 0 && !video_closed) {
          if (!sent_config.empty()) WriteAll(video, sent_config.back());
          if (!sent_key.empty()) WriteAll(video, sent_key.back());
        }
        break;
      }
      default: break;
    }
  }

  // The frames and what follows them; the video socket, or -1 once closed.
  int StreamFrames(int video) {
    SendFrames(video);
    if (script.value("after_frames", "hold") != "close") return video;
    std::lock_guard lock(video_mu);
    ::close(video);
    video_closed = true;
    return -1;
  }

  // held_frames, when set, starts the frames at the first message.
  void ServeControl(int control, int video, const std::function<int()>& held_frames) {
    std::string m;
    bool held = bool(held_frames);
    while (ReadMessage(control, m)) {
      if (held) video = held_frames();
      held = false;
      Apply(m, control, video);
    }
    ending = true;
  }

  void ServeVideo(int listener) {
    for (int i = 0; i < script.value("early_closes", 0); ++i) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
    int video = ::accept(listener, nullptr, nullptr);
    int control = ::accept(listener, nullptr, nullptr);
    if (video < 0 || control < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("header_delay_ms", 0)));
    std::string header = script.value("codec", "h264");
    header.resize(4, '\0');
    Put(header, static_cast<uint32_t>(video_w), 4);
    Put(header, static_cast<uint32_t>(video_h), 4);
    WriteAll(video, header);
    if (display_id != 0 && !script.value("silent_display", false)) {
      std::string line = fmt::format("[server] INFO: New display: {}x{}/{} (id={})\n", display_w, display_h,
                                     options["new_display"].substr(options["new_display"].find('/') + 1), display_id);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    std::thread streaming;
    auto frames = [&] {
      if (!script.value("control_while_streaming", false)) return StreamFrames(video);
      streaming = std::thread([this, video] { StreamFrames(video); });
      return video;
    };
    bool held = script.value("frames_after_control", false);
    if (!held) video = frames();
    ServeControl(control, video, held ? std::function<int()>(frames) : nullptr);
    if (streaming.joinable()) streaming.join();
  }
};

// "WxH/D" of new_display; false when it is not that shape.
bool ParseDisplaySpec(const std::string& spec, int& w, int& h) {
  return std::sscanf(spec.c_str(), "%dx%d/", &w, &h) == 2 && w > 0 && h > 0;
}

int Listen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void AppProcess(Call& call) {
  std::string classpath;
  for (const auto& [k, v] : call.assignments) {
    if (k == "CLASSPATH") classpath = v;
  }
  const auto& w = call.words;
  if (classpath.empty() || !fs::is_regular_file(call.Path(classpath))) {
    call.Fail(1, "Error: Could not find or load main class " + std::string(kServerClass));
    return;
  }
  if (w.size() < 4 || w[1] != "/" || w[2] != kServerClass || w[3] != "3.2") {
    call.Fail(1, "[server] ERROR: The server version or class does not match");
    call.unexpected = true;
    return;
  }
  Server server{call.home.dir(), call.serial};
  for (size_t i = 4; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) {
      call.Fail(1, "[server] ERROR: Invalid key=value pair: \"" + w[i] + "\"");
      call.unexpected = true;
      return;
    }
    server.options[w[i].substr(0, eq)] = w[i].substr(eq + 1);
  }
  Json& phone = *call.phone;
  phone["scrcpy_runs"].push_back(Json{{"args", std::vector<std::string>(w.begin() + 4, w.end())},
                                      {"classpath", classpath},
                                      {"pid", ::getpid()}});
  server.script = phone.value("scrcpy", Json::object());
  if (server.script.contains("exit_code")) {
    call.Fail(server.script["exit_code"].get<int>(), "[server] ERROR: scripted early exit");
    return;
  }
  std::string remote = "localabstract:scrcpy_" + server.options["scid"];
  int port = 0;
  for (const auto& f : call.home.Server()["forwards"]) {
    if (f.value("serial", "") == call.serial && f.value("remote", "") == remote) {
      std::sscanf(f.value("local", "").c_str(), "tcp:%d", &port);
    }
  }
  if (port == 0) {
    call.Fail(1, "[server] ERROR: no forward to " + remote);
    return;
  }
  bool video = server.options["video"] != "false";
  std::tie(server.display_w, server.display_h) = ScreenSize(phone);
  if (server.options.contains("new_display")) {
    if (!ParseDisplaySpec(server.options["new_display"], server.display_w, server.display_h)) {
      call.Fail(1, "[server] ERROR: Invalid display size: " + server.options["new_display"]);
      return;
    }
    server.display_id = phone.value("next_display_id", 2);
    phone["next_display_id"] = server.display_id + 1;
    phone["virtual_displays"][std::to_string(server.display_id)] =
        Json{{"size", {server.display_w, server.display_h}}, {"pid", ::getpid()}};
  }
  if (server.script.contains("video_size")) {
    server.video_w = server.script["video_size"][0].get<int>();
    server.video_h = server.script["video_size"][1].get<int>();
  } else {
    double max_size = server.options.contains("max_size") ? std::stod(server.options["max_size"]) : 0;
    double longest = std::max(server.display_w, server.display_h);
    double scale = max_size > 0 && longest > max_size ? max_size / longest : 1.0;
    server.video_w = RoundTo8(server.display_w * scale);
    server.video_h = RoundTo8(server.display_h * scale);
  }
  int listener = Listen(port);
  if (listener < 0) {
    call.Fail(1, fmt::format("[server] ERROR: cannot listen on {}", port));
    return;
  }
  call.home.Commit();  // serving may last; other adb calls must get through
  std::string hello = "[server] INFO: Device: [Google] Pixel 7 (Android 14)\n";
  std::fwrite(hello.data(), 1, hello.size(), stdout);
  std::fflush(stdout);
  if (video) {
    server.ServeVideo(listener);
  } else {
    int control = ::accept(listener, nullptr, nullptr);
    if (control >= 0) server.ServeControl(control, -1, nullptr);
  }
  ::close(listener);
}

FAKE_ADB_SHELL_HANDLER("app_process", AppProcess);

}  // namespace
}  // namespace tarvio::fakeadb
