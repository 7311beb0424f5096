// The device, background-screen and phone-settings routes over the fake phone.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/internal/base/json.h"
#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/device/hub.h"
#include "server/internal/device/settings.h"
#include "server/internal/persistence/store.h"
#include "server/internal/web/api.h"
#include "server/internal/web/route_deps_test.h"
#include "testing/fake-adb/harness.h"
#include "testing/waits/waits.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// Runs the web handler over a real store, session manager, hub and settings, with a fake adb in
// place of the phone. Most requests go straight into the handler through Call; uploads, raw
// requests and the control socket use a test server started on first use. Tests change the phone's
// state or answers in the fake, then check the replies and the adb commands it recorded. Teardown
// checks after each test that no temporary upload remains.
constexpr const char* kSerial = "SER1";

using waits::Eventually;

// A tiny APK: a ZIP holding AndroidManifest.xml.
std::string Apk() {
  // libarchive writes into a fixed 64 KiB buffer and keeps the number of bytes produced in used,
  // which is plenty for one tiny entry.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "AndroidManifest.xml");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // Must match the data written below: "<manifest/>" is 11 bytes.
  archive_entry_set_size(e, 11);
  archive_write_header(a, e);
  archive_write_data(a, "<manifest/>", 11);
  archive_entry_free(e);
  // Closing writes the ZIP's closing directory, so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Builds a complete set of services for every test in a folder of its own, so that tests share no
// database, settings or fake phone.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give a 12-digit hex suffix, which keeps runs at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("tarvio-web-dev-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "tmp");
    // Uploads go to the system's temporary folder, so pointing TMPDIR at an empty one makes
    // leftovers visible. The old value is kept as an optional because an unset variable must be
    // unset again, not set to an empty string.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    std::ofstream(dir_ / "scrcpy-server.jar") << "jar";
    fake_.AddPhone(kSerial, {{"fields", {{"model", "Pixel_7"}, {"transport_id", "3"}}}});
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto deps = InstalledLookingDeps(store_, dir_);
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    hub_ = device::NewScrcpyHub("", (dir_ / "scrcpy-server.jar").string());
    settings_ = device::DeviceSettings::NewDeviceSettings((dir_ / "device-settings.json").string(), "", hub_);
    services_.sessions = manager_;
    services_.hub = hub_;
    services_.device_settings = settings_;
    services_.paths.ADBPath = fake_.path();
    services_.paths.ScrcpyServerPath = (dir_ / "scrcpy-server.jar").string();
    services_.paths.ScreenSettingsPath = (dir_ / "screen-settings.json").string();
    // Comes last, because the handler is built from the services filled in above.
    Build();
  }
  // The order matters: the server goes before the handler it serves, and the handler before the
  // manager, hub and store, because its waiter threads use the manager until they are joined.
  void TearDown() override {
    server_.reset();
    handler_ = nullptr;  // ends reboot waiters
    settings_->Close();
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    EXPECT_TRUE(hub_->Close());
    (void)store_->Close();
    // Holds for every test here, including those whose uploads are refused or fail halfway.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "an upload was left";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  // Acts like a server restart: the routes are registered anew and the transport file is read
  // again. A test server on the old handler is dropped first.
  void Build() {
    server_.reset();
    handler_ = httpserver::AsHandler(NewHandler(services_));
  }
  // Calls the handler directly, without a socket.
  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }
  // Created on first use with no lock, so a test that starts threads has to call it once
  // beforehand.
  httptest::TestServer& server() {
    if (!server_) server_ = std::make_unique<httptest::TestServer>(handler_);
    return *server_;
  }
  // A body that is not JSON becomes null, so the comparison in the test fails instead of parsing
  // throwing.
  static Json Body(const httptest::Reply& reply) {
    auto v = base::ParseJson(reply.body);
    return v ? *v : Json();
  }
  static std::string Detail(const httptest::Reply& reply) { return Body(reply).value("detail", ""); }
  // Goes over a real connection, so the body is streamed as in use. A failed request is reported
  // and yields an empty reply, and the test carries on.
  httptest::Reply Upload(const std::string& query, const std::string& body) {
    auto r = httptest::Do(server().address(), "POST", "/api/devices/SER1/install-apk" + query, body);
    EXPECT_TRUE(r);
    return r.value_or(httptest::Reply{});
  }
  // Adds one for each recorded adb command whose first word matches.
  size_t Count(const std::string& first_word) {
    size_t n = 0;
    for (const auto& c : fake_.Commands()) n += !c.empty() && c[0] == first_word;
    return n;
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  fakeadb::FakeAdb fake_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<conversations::SessionManager> manager_;
  std::shared_ptr<device::ScrcpyHub> hub_;
  std::shared_ptr<device::DeviceSettings> settings_;
  Services services_;
  httpserver::Handler handler_;
  std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(DeviceRoutesTest, DevicesAreListedAndScanned) {
  auto listed = Call("GET", "/api/devices");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Product and device were not given in SetUp; they are the fake phone's own defaults.
  EXPECT_EQ(Body(listed), Json::parse(R"([{"serial": "SER1", "state": "device", "model": "Pixel_7",
      "product": "sdk_gphone64", "device": "emu64", "transport_id": "3"}])"));
  // Any value but "true" must leave the adb server running, which the count of kill-server
  // commands shows.
  ASSERT_EQ(Call("POST", "/api/devices/scan?restart=yes").status, 200);
  EXPECT_EQ(Count("kill-server"), 0u);
  ASSERT_EQ(Call("POST", "/api/devices/scan?restart=true").status, 200);
  EXPECT_EQ(Count("kill-server"), 1u);

  // The list needs no hub.
  Services bare;
  bare.paths.ADBPath = fake_.path();
  EXPECT_EQ(httptest::Serve(httpserver::AsHandler(NewHandler(bare)), "GET", "/api/devices").status, 200);
  EXPECT_EQ(httptest::Serve(httpserver::AsHandler(NewHandler(bare)), "GET", "/api/screens").status, 404);
}

// One bad serial per route, with an escaped space or a "$", must end in the same 400.
TEST_F(DeviceRoutesTest, EverySerialIsCheckedFirst) {
  for (const char* route : {"GET /api/devices/bad%20serial/settings", "POST /api/devices/bad$/screenshot",
                            "POST /api/devices/bad$/clipboard", "POST /api/devices/bad$/install-apk",
                            "POST /api/devices/bad$/reboot"}) {
    // The table holds method and target in one string, split at the first space; a space inside
    // the target is written as %20.
    std::string r(route);
    auto reply = Call(r.substr(0, r.find(' ')), r.substr(r.find(' ') + 1));
    EXPECT_EQ(reply.status, 400) << route;
    EXPECT_EQ(Detail(reply), "设备序列号不合法") << route;
  }
  // Here the serial is valid and only the screen name is bad, which covers the second half of the
  // combined check.
  auto release = Call("DELETE", "/api/devices/SER1/screens/Bad");
  EXPECT_EQ(release.status, 400);
  EXPECT_EQ(Detail(release), "设备序列号或后台屏幕名称不合法");
  // Proves that the refusals came before any adb command was run.
  EXPECT_TRUE(fake_.Commands().empty());
}

TEST_F(DeviceRoutesTest, ScreensListTheirConversationsAndAreReleased) {
  EXPECT_EQ(Body(Call("GET", "/api/screens")), Json::array());
  ASSERT_TRUE(hub_->EnsureVirtualScreen(base::Context::Background(), kSerial, "s1"));
  Json alone = Body(Call("GET", "/api/screens"));
  ASSERT_EQ(alone.size(), 1u);
  // A running screen that no conversation uses is listed with a null owner.
  EXPECT_EQ(alone[0]["conversation"], nullptr);
  auto older = store_->CreateConversation({.serial = kSerial, .display = "s1", .provider = "p", .model = "m", .title = "旧"});
  // Separates the creation times, so the order of the two conversations is certain.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(store_->CreateConversation({.serial = kSerial, .display = "s1", .provider = "p", .model = "m", .title = "新"}));
  // A task on the same screen, created last, must not show up as its owner.
  ASSERT_TRUE(store_->CreateConversation(
      {.serial = kSerial, .display = "s1", .provider = "p", .model = "m", .title = "任务", .kind = "task"}));
  ASSERT_TRUE(older);
  Json screens = Body(Call("GET", "/api/screens?serial=SER1"));
  ASSERT_EQ(screens.size(), 1u) << screens.dump();
  // Three conversations name this screen, and the oldest is the one shown.
  EXPECT_EQ(screens[0]["conversation"], Json({{"id", older->id}, {"title", "旧"}}));
  EXPECT_EQ(screens[0]["name"], "s1");
  EXPECT_EQ(screens[0]["display_id"], 2);
  EXPECT_EQ(Body(Call("GET", "/api/screens?serial=OTHER")), Json::array());

  // A person on that screen keeps it.
  ASSERT_TRUE(manager_->Takeover(base::Context::WithTimeout(base::Context::Background(), 10s), older->id));
  auto busy = Call("DELETE", "/api/devices/SER1/screens/s1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Detail(busy), "这个后台屏幕正在被使用（Agent 运行中或有人在操作），先停止它");
  ASSERT_TRUE(manager_->Release(older->id));
  auto released = Call("DELETE", "/api/devices/SER1/screens/s1");
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(Body(released), Json({{"ok", true}, {"released", true}}));
  // A second delete finds nothing to release, yet still succeeds.
  EXPECT_EQ(Body(Call("DELETE", "/api/devices/SER1/screens/s1")), Json({{"ok", true}, {"released", false}}));
}

// The control socket through the real queue: a person's tap reaches the
// conversation whose takeover holds the phone.
TEST_F(DeviceRoutesTest, ATapDuringATakeoverIsTheConversationsHumanAction) {
  // No display is given, so the conversation is not tied to a background screen, and the control
  // socket of the phone itself reaches it.
  auto conversation =
      store_->CreateConversation({.serial = kSerial, .provider = "p", .model = "m", .title = "接管"});
  ASSERT_TRUE(conversation);
  ASSERT_TRUE(manager_->Takeover(base::Context::WithTimeout(base::Context::Background(), 10s), conversation->id));
  auto ws = httptest::WsClient::Connect(server().address(), "/api/devices/SER1/control");
  ASSERT_TRUE(ws) << ws.error().message();
  (*ws)->SetReadTimeout(20s);
  // Sends one event and reads one frame, relying on the socket answering each event once. A failed
  // read or bad JSON gives null, which the comparison then reports.
  auto answer = [&](const std::string& event) {
    EXPECT_TRUE((*ws)->WriteText(event));
    auto frame = (*ws)->Read();
    if (!frame) return Json();
    auto value = base::ParseJson(frame->data);
    return value ? *value : Json();
  };
  // The point is (200, 400) on a 400 by 800 screen, so the recorded position must be 200/400 and
  // 400/800, both 0.5.
  const std::string touch = R"("type":"touch","pointer_id":0,"x":200,"y":400,"screen_width":400,"screen_height":800)";
  EXPECT_EQ(answer("{" + touch + R"(,"action":"down"})"), (Json{{"ok", true}, {"type", "touch"}}));
  // Down and up at the same point together form the tap; neither alone is the expected action.
  EXPECT_EQ(answer("{" + touch + R"(,"action":"up"})"), (Json{{"ok", true}, {"type", "touch"}}));
  // The event may be stored after the socket has answered, so the log is polled rather than read
  // once.
  ASSERT_TRUE(waits::Eventually([&] {
    auto events = manager_->Events(conversation->id, 0, 100);
    return events && std::any_of(events->begin(), events->end(), [](const persistence::Event& e) {
             return e.type == "human_action" && e.actor == "human" &&
                    e.payload == Json{{"action", "tap"}, {"pos", {0.5, 0.5}}};
           });
  }));

  (void)(*ws)->Close();
  ASSERT_TRUE(manager_->Release(conversation->id));
}

TEST_F(DeviceRoutesTest, ScreenshotsClipboardAndSettings) {
  // The name is well formed but no such screen runs, which is 404; "Bad!" below is malformed and
  // is 400.
  auto missing = Call("POST", "/api/devices/SER1/screenshot?screen=s9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "这块后台屏幕没有在运行");
  EXPECT_EQ(Detail(Call("POST", "/api/devices/SER1/screenshot?screen=Bad!")), "后台屏幕名称不合法");
  // Both refusals must come before adb is asked for a picture.
  EXPECT_EQ(Count("exec-out") + Count("shell"), 0u) << "no picture taken";
  auto shot = Call("POST", "/api/devices/SER1/screenshot");
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(Body(shot)["how"], "system");

  fake_.PatchPhone(kSerial, {{"clipboard", "复制的"}});
  auto clip = Call("POST", "/api/devices/SER1/clipboard");
  ASSERT_EQ(clip.status, 200) << clip.body;
  EXPECT_EQ(Body(clip), Json({{"text", "复制的"}, {"empty", false}}));

  auto view = Call("GET", "/api/devices/SER1/settings");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Body(view)["muted"], false);
  // Covers an empty object, an unknown key, a wrong type and a body that is not an object.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{{"{}", 400, "send screen_off, muted and/or take_apps"},
                                         {R"({"volume": true})", 400, "send screen_off, muted and/or take_apps"},
                                         {R"({"muted": "yes"})", 400, "muted must be a boolean"},
                                         {"[1]", 400, "send screen_off, muted and/or take_apps"}}) {
    auto r = Call("PUT", "/api/devices/SER1/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  // Null is accepted as false, so this request is valid although "muted" is no boolean.
  auto changed = Call("PUT", "/api/devices/SER1/settings", R"({"take_apps": true, "muted": null})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed)["take_apps"], true);

  // From here the phone is offline: the requests are valid, so the failures must be 502 and not
  // 400.
  fake_.PatchPhone(kSerial, {{"state", "offline"}});
  auto down = Call("GET", "/api/devices/SER1/settings");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(Detail(down).find("device offline"), std::string::npos) << Detail(down);
  auto no_clip = Call("POST", "/api/devices/SER1/clipboard");
  EXPECT_EQ(no_clip.status, 502);
  EXPECT_TRUE(Detail(no_clip).starts_with("读取剪贴板失败：")) << Detail(no_clip);
  auto no_shot = Call("POST", "/api/devices/SER1/screenshot");
  EXPECT_EQ(no_shot.status, 502);
  EXPECT_TRUE(Detail(no_shot).starts_with("截图失败：")) << Detail(no_shot);
}

TEST_F(DeviceRoutesTest, InstallsStreamAndAlwaysCleanUp) {
  const std::string apk = Apk();
  auto plain = Upload("", apk);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Body(plain)["name"], "app.apk");
  EXPECT_EQ(Body(plain)["size"], apk.size());
  // The escaped slash decodes to a path, of which only the last element stays. The upper-case
  // extension is accepted and kept as sent.
  EXPECT_EQ(Body(Upload("?name=dir%2FApp.APK", apk))["name"], "App.APK");
  // 126 letters and ".apk" make 130 bytes. The cut at 120 removes the whole extension, which shows
  // that it was checked before the cut.
  std::string long_name = std::string(126, 'n') + ".apk";
  EXPECT_EQ(Body(Upload("?name=" + long_name, apk))["name"], long_name.substr(0, 120));
  for (const char* bad : {"?name=app.aab", "?name=app"}) {
    auto r = Upload(bad, apk);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Detail(r), "只支持 .apk、.apks、.xapk、.apkm 文件（.aab 不能直接装到手机上）");
  }
  auto empty = Upload("", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Detail(empty), "没有收到文件");
  // A fault in the file is the client's, so 400; the phone's own refusal further down is 502.
  auto junk = Upload("", "not a zip");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(Detail(junk), "这不是安装包：文件不是有效的压缩包，可能没传完或已损坏");
  fake_.PatchPhone(kSerial, {{"install_result", "Failure [INSTALL_FAILED_TEST_ONLY]"}});
  auto refused = Upload("", apk);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Detail(refused), "安装失败：这是测试用的安装包，系统不允许直接安装");

  // A declared length over 500 MiB is refused before the body is read.
  auto client = httptest::Client::Connect(server().address());
  ASSERT_TRUE(client);
  // 524288001 is 500 × 1048576 + 1. No body follows, so a server that tried to read one first
  // would not answer in time.
  ASSERT_TRUE((*client)->Send("POST /api/devices/SER1/install-apk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 524288001\r\n\r\n"));
  auto big = (*client)->ReadReply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(Detail(*big), "文件太大：最多 500 MB");
}

// Without a declared length the body is read to one byte past the limit, and
// what was read is not handed on as a package.
TEST_F(DeviceRoutesTest, AChunkedUploadPastTheLimitIsRefused) {
  auto chunked = httptest::Client::Connect(server().address());
  ASSERT_TRUE(chunked);
  ASSERT_TRUE((*chunked)->Send("POST /api/devices/SER1/install-apk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"));
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes.
  const std::string mebibyte = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  // The 500 chunks add up to exactly the limit, which is still allowed.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE((*chunked)->Send(mebibyte)) << i;
  // Hexadecimal 10000 is 65536 bytes, of which the first already passes the limit. No closing
  // chunk is sent, so the answer must come without the end of the body.
  ASSERT_TRUE((*chunked)->Send("10000\r\n" + std::string(1 << 16, 'a') + "\r\n"));
  auto cut = (*chunked)->ReadReply(false, 20s);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 413);
  EXPECT_EQ(Detail(*cut), "文件太大：最多 500 MB");
}

TEST_F(DeviceRoutesTest, OneInstallOrRebootPerPhoneAtATime) {
  // Delays the fake's install answer by 1.5 s, which keeps the first install running while the
  // others are tried.
  fake_.Respond({.cmd = {"install"}, .prefix = true, .out = "Success\n", .delay_ms = 1500});
  (void)server();  // made before a second thread uses it
  auto first = std::async(std::launch::async, [&] { return Upload("", Apk()); });
  // Once adb has received the install command, the first request surely holds the phone's claim.
  ASSERT_TRUE(Eventually([&] { return Count("install") == 1; }));
  auto second = Upload("", Apk());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Detail(second), "这台手机正在安装另一个 APK，等它装完");
  // An install takes a claim but no queue slot, so the refusal comes from the claim table and
  // names the APK.
  auto reboot = Call("POST", "/api/devices/SER1/reboot");
  EXPECT_EQ(reboot.status, 409);
  EXPECT_EQ(Detail(reboot), "现在不能重启：这台手机正在安装 APK");
  // The refused requests must not have disturbed the install in progress.
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(DeviceRoutesTest, RebootsHoldThePhonesQueueUntilItIsBack) {
  // Another operation holds the phone's queue, so the reboot is refused by the early busy check.
  auto hold = manager_->AcquireDeviceOperation(base::Context::Background(), kSerial, "flow", "f1", "f1", "运行 Flow");
  ASSERT_TRUE(hold);
  auto busy = Call("POST", "/api/devices/SER1/reboot");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Detail(busy), "现在不能重启：这台手机上有对话或 Flow 正在运行，先停止它");
  (*hold)();

  // A paused queue runs nothing, so the busy check passes and the reboot is refused only when its
  // 2 s wait for a slot runs out.
  manager_->SetQueuePaused(kSerial, true);
  auto paused = Call("POST", "/api/devices/SER1/reboot");
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(Detail(paused), "现在不能重启：这台手机刚被别的任务用上");
  manager_->SetQueuePaused(kSerial, false);

  auto rebooted = Call("POST", "/api/devices/SER1/reboot");
  ASSERT_EQ(rebooted.status, 200) << rebooted.body;
  EXPECT_EQ(Body(rebooted), Json({{"ok", true}}));
  EXPECT_EQ(fake_.Phone(kSerial)["reboots"], 1);
  EXPECT_EQ(manager_->DeviceBusy(kSerial), "这台手机上有对话或 Flow 正在运行");  // the reboot holds it
  // The claim passed to the waiter when the request ended, so an install is still refused.
  EXPECT_EQ(Detail(Upload("", Apk())), "这台手机正在安装另一个 APK，等它装完");
  ASSERT_TRUE(Eventually([&] { return manager_->DeviceBusy(kSerial).empty(); }, 20s));
  EXPECT_EQ(Upload("", Apk()).status, 200);  // and the lock is free

  // A shutdown ends the wait, and still frees the queue.
  fake_.PatchPhone(kSerial, {{"after_reboot", {"offline", "offline", "offline"}}});
  ASSERT_EQ(Call("POST", "/api/devices/SER1/reboot").status, 200);
  fake_.PatchPhone(kSerial, {{"state", "device"}, {"state_queue", nullptr}});
  server_.reset();
  // Dropping the handler destroys the waiter table, which joins its threads. The queue is
  // therefore free as soon as this line returns, and no polling is needed.
  handler_ = nullptr;
  EXPECT_EQ(manager_->DeviceBusy(kSerial), "");
}

TEST_F(DeviceRoutesTest, TheScreenTransportSetting) {
  EXPECT_EQ(Body(Call("GET", "/api/settings/screen")), Json({{"transport", "websocket"}}));
  // Unreadable JSON must fall back to the default rather than fail at startup.
  std::ofstream(dir_ / "screen-settings.json") << "{broken";
  Build();
  EXPECT_EQ(Body(Call("GET", "/api/settings/screen")), Json({{"transport", "websocket"}}));
  auto bad = Call("PUT", "/api/settings/screen", R"({"transport": "carrier-pigeon"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Detail(bad), "transport must be one of websocket, webrtc");
  ASSERT_EQ(Call("PUT", "/api/settings/screen", R"({"transport": "webrtc"})").status, 200);
  // Checks the file itself, since Get would also return the value from memory.
  EXPECT_EQ(Json::parse(std::ifstream(dir_ / "screen-settings.json")), Json({{"transport", "webrtc"}}));
  // A fresh handler has only the file to go by, so the next check proves the choice survives a
  // restart.
  Build();
  EXPECT_EQ(Body(Call("GET", "/api/settings/screen")), Json({{"transport", "webrtc"}}));

  // A failed write keeps the old value.
  fs::remove(dir_ / "screen-settings.json");
  // A non-empty directory at the file's path cannot be replaced by a file, which forces the write
  // to fail.
  fs::create_directories(dir_ / "screen-settings.json" / "in-the-way");
  auto failed = Call("PUT", "/api/settings/screen", R"({"transport": "websocket"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(Call("GET", "/api/settings/screen")), Json({{"transport", "webrtc"}}));
}

}  // namespace
}  // namespace tarvio::web
