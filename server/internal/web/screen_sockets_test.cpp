// The video and control sockets over real WebSockets, against the screen hub
// on the fake phone's scrcpy stand-in; the conversations' permission is a
// stand-in gate.
#include "server/internal/web/screen_sockets.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/device/hub.h"
#include "testing/fake-adb/harness.h"
#include "testing/fixtures/h264.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::web {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "emulator-5554";
constexpr const char* kBlocked = "Agent 正在操作这台手机；先点“接管”";

class FakeGate : public InputGate {
 public:
  std::pair<bool, std::string> DeviceInputAllowed(const std::string&) override {
    std::lock_guard lock(mu_);
    return {allowed_, allowed_ ? "" : kBlocked};
  }
  void RecordDeviceInput(const std::string& serial, const Json& action) override {
    std::lock_guard lock(mu_);
    records_.push_back({{"serial", serial}, {"action", action}});
  }
  void Allow(bool allowed) {
    std::lock_guard lock(mu_);
    allowed_ = allowed;
  }
  std::vector<Json> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  bool allowed_ = true;
  std::vector<Json> records_;
};

// Passes to the real hub and remembers the queue size each viewer asked for.
class RecordingSource : public ScreenSource {
 public:
  explicit RecordingSource(std::shared_ptr<ScreenSource> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<ScreenVideo>> Subscribe(const base::ContextPtr& ctx, const std::string& serial,
                                                       const std::string& screen, size_t buffer) override {
    buffers.push_back(buffer);
    return inner_->Subscribe(ctx, serial, screen, buffer);
  }
  base::Result<std::unique_ptr<ScreenControl>> Attach(const base::ContextPtr& ctx, const std::string& serial,
                                                      const std::string& screen) override {
    return inner_->Attach(ctx, serial, screen);
  }
  std::vector<size_t> buffers;

 private:
  std::shared_ptr<ScreenSource> inner_;
};

// A client on the test's thread alone (the WebSocket client is not for two
// threads); every read has a limit.
class Peer {
 public:
  explicit Peer(std::unique_ptr<httptest::WsClient> ws) : ws_(std::move(ws)) { ws_->SetReadTimeout(20s); }
  ~Peer() { Close(); }
  void Close() {
    if (!closed_) (void)ws_->Close();
    closed_ = true;
  }
  void Send(const std::string& text) { ASSERT_TRUE(ws_->WriteText(text)); }
  // Message n (from 0); a placeholder when it never came.
  httptest::WsClient::Frame At(size_t n) {
    while (frames_.size() <= n && !closed_) ReadOne();
    return n < frames_.size() ? frames_[n] : httptest::WsClient::Frame{true, "<none>"};
  }
  Json JsonAt(size_t n) {
    auto parsed = base::ParseJson(At(n).data);
    return parsed ? *parsed : Json("<not json>");
  }
  // Reads to the end; the server's close code (0 when it never closed).
  int WaitClosed() {
    while (!closed_) ReadOne();
    return ws_->close_code();
  }
  std::string close_reason() { return ws_->close_reason(); }
  // The messages read so far, and those already waiting.
  size_t Count() { return frames_.size(); }

 private:
  void ReadOne() {
    auto frame = ws_->Read();
    if (!frame) {
      closed_ = true;
      return;
    }
    frames_.push_back(*frame);
  }

  std::unique_ptr<httptest::WsClient> ws_;
  std::vector<httptest::WsClient::Frame> frames_;
  bool closed_ = false;
};

// A decoded touch message of the stand-in's log.
struct SentTouch {
  int action = -1;  // 0 down, 1 up
  uint64_t pointer = 0;
  int pressure = -1, buttons = -1;
};
std::optional<SentTouch> DecodeTouch(const std::string& hex) {
  std::string m;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) m.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (m.size() != 32 || m[0] != 2) return std::nullopt;
  auto big = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(m[at + i]);
    return v;
  };
  return SentTouch{static_cast<unsigned char>(m[1]), big(2, 8), static_cast<int>(big(22, 2)),
                   static_cast<int>(big(28, 4))};
}

class ScreenSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = fake_.home() / "scrcpy-server.jar";
    std::ofstream(jar_) << "jar";
    fake_.AddPhone(kSerial);
    hub_ = device::NewScrcpyHub("", jar_.string());
    source_ = std::make_shared<RecordingSource>(HubScreenSource(hub_));
    router_ = std::make_shared<httpserver::Router>();
    RegisterScreenSocketRoutes(*router_, source_, gate_);
    server_ = std::make_unique<httptest::TestServer>(httpserver::AsHandler(router_));
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(hub_->Close());
  }

  std::unique_ptr<Peer> Open(const std::string& target, const std::string& address = "") {
    auto ws = httptest::WsClient::Connect(address.empty() ? server_->address() : address, target);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::make_unique<Peer>(std::move(*ws)) : nullptr;
  }
  void Script(const Json& scrcpy) {
    fake_.PatchPhone(kSerial, {{"scrcpy", nullptr}});
    fake_.PatchPhone(kSerial, {{"scrcpy", scrcpy}});
  }
  std::vector<std::string> Controls() {
    std::vector<std::string> out;
    for (const auto& c : fake_.Phone(kSerial).value("controls", Json::array())) out.push_back(c.get<std::string>());
    return out;
  }
  // The touches the stand-in has got once there are at least n of them.
  std::vector<SentTouch> Touches(size_t n) {
    std::vector<SentTouch> out;
    waits::Eventually([&] {
      out.clear();
      for (const auto& c : Controls()) {
        if (auto t = DecodeTouch(c)) out.push_back(*t);
      }
      return out.size() >= n;
    });
    return out;
  }
  size_t Runs() { return fake_.Phone(kSerial).value("scrcpy_runs", Json::array()).size(); }
  // The phone's scrcpy session has stopped: its forward is gone. A socket
  // opened before then shares the session, whatever the script says now.
  bool SessionStopped() {
    return waits::Eventually([&] {
      std::ifstream in(fake_.home() / "server.json");
      auto server = base::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
      return server && server->value("forwards", Json::array()).empty();
    });
  }
  // The adb forwards of the phones' scrcpy sessions.
  Json Forwards() {
    std::ifstream in(fake_.home() / "server.json");
    auto server = base::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
    return server ? server->value("forwards", Json::array()) : Json::array();
  }

  fakeadb::FakeAdb fake_;
  fs::path jar_;
  std::shared_ptr<device::ScrcpyHub> hub_;
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
  std::shared_ptr<RecordingSource> source_;
  std::shared_ptr<httpserver::Router> router_;
  std::unique_ptr<httptest::TestServer> server_;
};

struct WireFrame {
  std::string magic;
  int flags = -1;
  uint64_t pts = 0;
  uint32_t length = 0;
  std::string payload;
};

WireFrame ParseWire(const std::string& m) {
  WireFrame f;
  if (m.size() < 17) return f;
  auto big = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(m[at + i]);
    return v;
  };
  f.magic = m.substr(0, 4);
  f.flags = static_cast<unsigned char>(m[4]);
  f.pts = big(5, 8);
  f.length = static_cast<uint32_t>(big(13, 4));
  f.payload = m.substr(17);
  return f;
}

// ---- Video ----

TEST_F(ScreenSocketsTest, AViewerGetsTheMetadataThenTheFramesInWireFormUntilTheStreamEnds) {
  Json frames = fixtures::PhoneFrames();
  ASSERT_GE(frames.size(), 3u);
  // The configuration, the key frame and a P frame: with the end they fill
  // the socket's queue of 4, so none is dropped however slowly it is read.
  frames.erase(frames.begin() + 3, frames.end());
  Script({{"frames", frames},
          {"video_size", {fixtures::kFixtureWidth, fixtures::kFixtureHeight}},
          {"after_frames", "close"}});

  auto viewer = Open(std::string("/api/devices/") + kSerial + "/video");
  EXPECT_EQ(viewer->WaitClosed(), 1011) << viewer->At(0).data;
  EXPECT_EQ(viewer->close_reason(), "scrcpy video stream ended");
  EXPECT_EQ(viewer->JsonAt(0), (Json{{"type", "meta"},
                                    {"codec", "h264"},
                                    {"width", 320},
                                    {"height", 640},
                                    {"format", "annexb"},
                                    {"transport", "scrcpy-h264"}}));
  auto config = ParseWire(viewer->At(1).data);
  EXPECT_FALSE(viewer->At(1).text);
  EXPECT_EQ(config.magic, "AGV1");
  EXPECT_EQ(config.flags, 1);
  EXPECT_EQ(config.length, config.payload.size());
  EXPECT_EQ(config.payload, fixtures::FrameBytes(frames[0]));
  auto key = ParseWire(viewer->At(2).data);
  EXPECT_EQ(key.flags, 2);
  EXPECT_EQ(key.pts, 0u);
  EXPECT_EQ(key.payload, fixtures::FrameBytes(frames[1]));
  // Then the P frame, unless the viewer joined after it (it starts with the
  // configuration and key frame all the same).
  ASSERT_LE(viewer->Count(), 4u);
  if (viewer->Count() == 4) {
    auto p = ParseWire(viewer->At(3).data);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.pts, 33'333u);
    EXPECT_EQ(p.payload, fixtures::FrameBytes(frames[2]));
  }
  EXPECT_EQ(source_->buffers, (std::vector<size_t>{4}));
}

TEST_F(ScreenSocketsTest, AJoiningViewerCanDecodeAtOnceAndAClientsDataClosesTheSocket) {
  Script({{"frames", Json::array({{{"config", true}, {"data", "c"}},
                                  {{"key", true}, {"pts", 7}, {"data", "k1"}},
                                  {{"pts", 8}, {"data", "p"}},
                                  {{"key", true}, {"pts", 9}, {"data", "k2"}}})}});
  auto first = Open(std::string("/api/devices/") + kSerial + "/video");
  EXPECT_EQ(first->JsonAt(0)["type"], "meta");
  // Once the first viewer saw the last key frame, a second one joins.
  size_t n = 1;
  while (ParseWire(first->At(n).data).payload != "k2" && n < 5) ++n;
  ASSERT_EQ(ParseWire(first->At(n).data).payload, "k2");
  auto second = Open(std::string("/api/devices/") + kSerial + "/video");
  EXPECT_EQ(second->JsonAt(0)["type"], "meta");
  auto config = ParseWire(second->At(1).data), key = ParseWire(second->At(2).data);
  EXPECT_EQ(config.flags, 1);
  EXPECT_EQ(config.payload, "c");
  EXPECT_EQ(key.flags, 2);
  EXPECT_EQ(key.pts, 9u);
  EXPECT_EQ(key.payload, "k2");
  EXPECT_EQ(Runs(), 1u);

  second->Send("{}");
  EXPECT_EQ(second->WaitClosed(), 1008);
  EXPECT_EQ(second->close_reason(), "unexpected data message");
}

// Viewers that send their close frame but keep their connections open are
// let go all the same: the server's descriptors come back while the clients
// still hold their own ends, and the phone's session stops (its forward goes)
// once the one viewer that stays has closed as it should.
TEST_F(ScreenSocketsTest, ViewersThatCloseButKeepTheirConnectionsOpenGiveThePhoneBack) {
  Script({{"frames", Json::array({{{"config", true}, {"data", "c"}}, {{"key", true}, {"pts", 7}, {"data", "k"}}})}});
  const std::string target = std::string("/api/devices/") + kSerial + "/video";
  // It keeps the session running while the others come and go, so that the
  // count below is not one of a session starting or stopping.
  auto staying = Open(target);
  ASSERT_EQ(staying->JsonAt(0)["type"], "meta");
  size_t before = waits::OpenDescriptors();
  std::vector<std::unique_ptr<httptest::RawWsClient>> viewers;
  for (int i = 0; i < 2; ++i) {
    auto viewer = httptest::RawWsClient::Connect(server_->address(), target).value();
    auto meta = viewer->ReadFrame(20s);
    ASSERT_TRUE(meta && meta->opcode == 1) << "no metadata came";
    ASSERT_TRUE(viewer->SendClose(1000));
    viewers.push_back(std::move(viewer));
  }
  EXPECT_TRUE(waits::Eventually([&] { return waits::OpenDescriptors() == before + viewers.size(); }))
      << waits::OpenDescriptors() - before << " descriptors for " << viewers.size() << " viewers";
  staying->Close();
  EXPECT_TRUE(waits::Eventually([&] { return Forwards().empty(); }))
      << "the phone's session outlived the viewers' close handshakes: " << Forwards().dump();
}

// ---- Refusals of both sockets ----

TEST_F(ScreenSocketsTest, RefusalsAreToldOnTheSocket) {
  Script({{"codec", "h265"}});
  auto bare = std::make_shared<httpserver::Router>();
  RegisterScreenSocketRoutes(*bare, nullptr, gate_);
  httptest::TestServer no_hub(httpserver::AsHandler(bare));
  struct Case {
    std::string address, target;
    Json message;  // null: none
    int code;
    std::string reason;
  };
  const std::string a = server_->address(), b = no_hub.address();
  const std::string dev = std::string("/api/devices/") + kSerial;
  const std::vector<Case> cases = {
      {a, "/api/devices/bad%20serial/video", {{"type", "error"}, {"message", "设备序列号不合法"}}, 4400,
       "invalid device serial"},
      {b, dev + "/video", {{"type", "error"}, {"message", "scrcpy 媒体服务未配置"}}, 1011,
       "screen transport unavailable"},
      {a, dev + "/video?screen=Bad!", {{"type", "error"}, {"message", "后台屏幕名称不合法"}}, 4400,
       "invalid background screen name"},
      {a, "/api/devices/bad%20serial/control", nullptr, 4400, "invalid device serial"},
      {b, dev + "/control", nullptr, 1011, "screen transport unavailable"},
      {a, dev + "/control?screen=-x", {{"ok", false}, {"error", "后台屏幕名称不合法"}}, 4400,
       "invalid background screen name"},
  };
  for (const auto& c : cases) {
    auto peer = Open(c.target, c.address);
    ASSERT_TRUE(peer) << c.target;
    EXPECT_EQ(peer->WaitClosed(), c.code) << c.target;
    EXPECT_EQ(peer->close_reason(), c.reason) << c.target;
    EXPECT_EQ(peer->Count(), c.message.is_null() ? 0u : 1u) << c.target;
    if (!c.message.is_null()) {
      EXPECT_EQ(peer->JsonAt(0), c.message) << c.target;
    }
  }

  // A phone whose scrcpy server cannot start.
  for (const std::string kind : {"video", "control"}) {
    auto peer = Open(dev + "/" + kind);
    EXPECT_EQ(peer->WaitClosed(), 1011) << kind;
    EXPECT_EQ(peer->close_reason(), "could not start scrcpy") << kind;
    Json message = peer->JsonAt(0);
    EXPECT_EQ(message.value(kind == "video" ? "message" : "error", ""), "scrcpy 视频元数据无效：h265 488x1080")
        << message.dump();
  }
  EXPECT_TRUE(source_->buffers.size() == 1);
}

// ---- Control ----

std::string TouchEvent(const std::string& action, const std::string& pointer, int x, int y) {
  return fmt::format(R"({{"type":"touch","action":"{}","pointer_id":{},"x":{},"y":{},"screen_width":400,)"
                     R"("screen_height":800,"buttons":1}})",
                     action, pointer, x, y);
}

const Json kOkTouch = {{"ok", true}, {"type", "touch"}};

TEST_F(ScreenSocketsTest, InputPassesOnlyWhileAPersonMayActAndOnlyTheFirstFingerIsRecorded) {
  auto peer = Open(std::string("/api/devices/") + kSerial + "/control");
  size_t n = 0;
  // A tap of pointer 0 during a takeover is sent and recorded with its position.
  peer->Send(TouchEvent("down", "0", 200, 400));
  peer->Send(TouchEvent("up", "0", 202, 402));
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  // Pointer 1 is sent, never recorded; text keeps its length only.
  peer->Send(TouchEvent("down", "1", 100, 100));
  peer->Send(TouchEvent("up", "1", 300, 700));
  peer->Send(R"({"type":"text","text":"你好"})");
  peer->Send("null");
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  EXPECT_EQ(peer->JsonAt(n++), (Json{{"ok", true}, {"type", "text"}}));
  EXPECT_EQ(peer->JsonAt(n++), (Json{{"ok", false}, {"error", "control event must be a JSON object"}}));
  EXPECT_EQ(gate_->Records(),
            (std::vector<Json>{{{"serial", kSerial}, {"action", {{"action", "tap"}, {"pos", {0.5, 0.5}}}}},
                               {{"serial", kSerial}, {"action", {{"action", "text"}, {"length", 2}}}}}));

  // A finger pressed during the takeover is still lifted after the agent
  // took the phone back; nothing else passes, and the socket stays open.
  peer->Send(TouchEvent("down", "0", 200, 400));
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  ASSERT_EQ(Touches(5).size(), 5u);
  gate_->Allow(false);
  const Json blocked = {{"ok", false}, {"blocked", true}, {"error", kBlocked}};
  peer->Send(R"({"type":"key","action":"down","keycode":4})");
  peer->Send(TouchEvent("move", "0", 210, 410));
  peer->Send(TouchEvent("up", "1", 210, 410));  // pointer 1 is no longer held
  EXPECT_EQ(peer->JsonAt(n++), blocked);
  EXPECT_EQ(peer->JsonAt(n++), blocked);
  EXPECT_EQ(peer->JsonAt(n++), blocked);
  peer->Send(TouchEvent("up", "0", 200, 400));
  EXPECT_EQ(peer->JsonAt(n++), kOkTouch);
  peer->Send(TouchEvent("up", "0", 200, 400));  // lifted already
  EXPECT_EQ(peer->JsonAt(n++), blocked);
  auto touches = Touches(6);
  ASSERT_EQ(touches.size(), 6u);
  EXPECT_EQ(touches.back().action, 1);
  EXPECT_EQ(touches.back().pointer, 0u);
  auto controls = Controls();
  EXPECT_EQ(controls.size(), 7u);  // the six touches and the text
  auto records = gate_->Records();
  ASSERT_EQ(records.size(), 3u);  // the gate decides whether a late lift is kept
  // Held across the waits above: a tap, or a long press on a loaded machine.
  const Json& late = records[2]["action"];
  EXPECT_TRUE(late["action"] == "tap" || late["action"] == "long_press") << late.dump();
  EXPECT_EQ(late["pos"], Json({0.5, 0.5}));

  // A refused event is answered with the lease's message.
  gate_->Allow(true);
  peer->Send(R"({"type":"no_such_event"})");
  Json refused = peer->JsonAt(n++);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(refused.contains("blocked"));
  EXPECT_FALSE(refused.value("error", "").empty());
}

TEST_F(ScreenSocketsTest, AClosingSocketLiftsItsFingersWithoutPressure) {
  // Another hold keeps the phone's session, and so the stand-in, running.
  auto other = hub_->AttachControl(base::Context::Background(), kSerial);
  ASSERT_TRUE(other) << other.error().message();
  auto peer = Open(std::string("/api/devices/") + kSerial + "/control");
  peer->Send(TouchEvent("down", "3", 200, 400));
  EXPECT_EQ(peer->JsonAt(0), kOkTouch);
  ASSERT_EQ(Touches(1).size(), 1u);
  peer->Close();
  auto touches = Touches(2);
  ASSERT_EQ(touches.size(), 2u);
  const SentTouch& up = touches[1];
  EXPECT_EQ(up.action, 1);
  EXPECT_EQ(up.pointer, 3u);
  EXPECT_EQ(up.pressure, 0);
  EXPECT_EQ(up.buttons, 0);
  EXPECT_EQ(touches[0].buttons, 1);
  EXPECT_TRUE(gate_->Records().empty());
}

TEST_F(ScreenSocketsTest, AControlMessageMayBe128KiB) {
  auto peer = Open(std::string("/api/devices/") + kSerial + "/control");
  const std::string head = R"({"type":"nothing","pad":")", tail = "\"}";
  std::string exact = head + std::string(kControlReadLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 131072u);
  peer->Send(exact);
  EXPECT_EQ(peer->JsonAt(0)["ok"], false);  // read, then refused by the lease
  peer->Send(head + std::string(kControlReadLimit + 1 - head.size() - tail.size(), 'a') + tail);
  EXPECT_EQ(peer->WaitClosed(), 1009);
}

TEST_F(ScreenSocketsTest, NotJSONCloses1007AndTheSessionsEndCloses1000) {
  auto peer = Open(std::string("/api/devices/") + kSerial + "/control");
  peer->Send("{}");
  ASSERT_EQ(peer->JsonAt(0)["ok"], false) << peer->At(0).data;
  peer->Send("[1]");
  EXPECT_EQ(peer->WaitClosed(), 1007);
  EXPECT_EQ(peer->close_reason(), "failed to unmarshal JSON");

  ASSERT_TRUE(SessionStopped());
  Script({{"frames", Json::array({{{"key", true}, {"data", "k"}}})}, {"after_frames", "close"}});
  auto ending = Open(std::string("/api/devices/") + kSerial + "/control");
  EXPECT_EQ(ending->WaitClosed(), 1000);
  EXPECT_EQ(ending->close_reason(), "device session stopped");
}

TEST_F(ScreenSocketsTest, ABackgroundScreenRefusesPhoneWideInput) {
  auto peer = Open(std::string("/api/devices/") + kSerial + "/control?screen=side");
  const std::string home_refused = "后台屏幕没有主页键：Android 会把它作用到手机自己的屏幕上";
  const std::string phone_refused = "后台屏幕上不能执行这个操作：它会作用到手机本身";
  peer->Send(R"({"type":"key","action":"down","keycode":3})");
  peer->Send(R"({"type":"rotate"})");
  peer->Send(R"({"type":"expand_notifications"})");
  peer->Send(R"({"type":"key","action":"down","keycode":4})");
  EXPECT_EQ(peer->JsonAt(0), (Json{{"ok", false}, {"blocked", true}, {"error", home_refused}}));
  EXPECT_EQ(peer->JsonAt(1), (Json{{"ok", false}, {"blocked", true}, {"error", phone_refused}}));
  EXPECT_EQ(peer->JsonAt(2), (Json{{"ok", false}, {"blocked", true}, {"error", phone_refused}}));
  EXPECT_EQ(peer->JsonAt(3), (Json{{"ok", true}, {"type", "key"}}));
  EXPECT_EQ(gate_->Records(), (std::vector<Json>{{{"serial", kSerial}, {"action", {{"action", "key"}, {"key", "back"}}}}}));
  EXPECT_TRUE(hub_->HasVirtualScreen(kSerial, "side"));
}

}  // namespace
}  // namespace tarvio::web
