// Phones: the device list and scan, background screens, per-phone settings,
// gallery screenshots, the clipboard, APK installs, reboots, and the live
// screen's transport setting.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/device/adb.h"
#include "server/internal/device/control.h"
#include "server/internal/device/hub.h"
#include "server/internal/device/installer.h"
#include "server/internal/device/serial.h"
#include "server/internal/device/settings.h"
#include "server/internal/persistence/store.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"
#include "server/internal/web/settings_files.h"

namespace tarvio::web {

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::OrderedJson;
using namespace std::chrono_literals;

// Answers the HTTP routes for phones by checking the request, calling the device layer and writing
// the result as JSON. Failures map to statuses by cause: 400 for bad input, 409 for a phone or
// screen in use, 502 when the phone or adb fails, 500 for trouble on the server itself. Handlers
// share one Deps object, held by the registered routes, so it lives as long as they do. Installs
// and reboots also meet in a process-wide claim table. A reboot outlives its request: a waiter
// thread inherits its claim and queue slot.
constexpr uint64_t kMaxUpload = 500ull << 20;
// Counted in bytes and applied after the extension check, so a long name that loses its extension
// here is still accepted.
constexpr size_t kMaxResultName = 120;
constexpr auto kListLimit = 30s;
constexpr auto kScreenshotLimit = 10s;
constexpr auto kClipboardLimit = 15s;
constexpr auto kInstallLimit = 300s;
// Covers only the wait for a place in the phone's queue, not the reboot itself.
constexpr auto kRebootQueueWait = 2s;
// Used twice for the same wait: as the timeout of the waiter's context and as the limit given to
// WaitForDevice.
constexpr auto kRebootBack = 240s;
constexpr const char* kBadSerial = "设备序列号不合法";

// One install or reboot per phone, never waited for. A reboot's claim
// outlives its request and is given back by the waiter's thread, so it is a
// mark in a table, not a mutex (which only its locking thread may unlock).
class DeviceClaims {
 public:
  // Null when the phone is claimed already; the claim ends with its last copy.
  using Claim = std::shared_ptr<const std::string>;
  // The set insert both tests and marks under one lock, so of two simultaneous callers exactly one
  // gets a claim. Callers keep the result in a local, and every early return then gives the phone
  // back.
  Claim TryClaim(const std::string& serial) {
    std::lock_guard lock(mu_);
    if (!claimed_.insert(serial).second) return nullptr;
    // The deleter is what ends a claim. It reads the string before deleting it, and it captures
    // this, so the table must outlive its claims.
    return Claim(new std::string(serial), [this](const std::string* claimed) {
      Release(*claimed);
      delete claimed;
    });
  }

 private:
  // Takes mu_ itself, so the last copy of a claim must never be dropped by code already holding
  // that mutex.
  void Release(const std::string& serial) {
    std::lock_guard lock(mu_);
    claimed_.erase(serial);
  }
  std::mutex mu_;
  std::set<std::string> claimed_;
};

// One table for the whole process, so installs and reboots exclude each other even if the routes
// are registered more than once.
DeviceClaims& deviceClaims() {
  static DeviceClaims claims;
  return claims;
}

// Reboot waiters: each waits for its phone to come back, then gives back the
// queue slot and the phone's lock, in that order. Destroying the table (the
// router going away at shutdown) ends their waits and joins them.
class RebootWaiters {
 public:
  // stop_ is a child of the shutdown context, so the waits end either on server shutdown or when
  // this object is destroyed.
  explicit RebootWaiters(base::ContextPtr shutdown) : stop_(base::Context::WithCancel(std::move(shutdown))) {}
  // Cancelling has to come before joining; otherwise destruction could block for as long as a
  // phone takes to return, up to 240 s. The joins run with mu_ held, so a wait function must not
  // call Start.
  ~RebootWaiters() {
    stop_->Cancel();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  // The timeout context is built in the capture, on the calling thread, so the 240 s count from
  // this call. A finished thread stays in threads_ until the destructor joins it.
  void Start(std::function<void(const base::ContextPtr&)> wait) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([wait = std::move(wait), ctx = base::Context::WithTimeout(stop_, kRebootBack)] { wait(ctx); });
  }

 private:
  base::ContextPtr stop_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The interface's choice of carrier for the live screen.
class ScreenTransport {
 public:
  // A missing file, broken JSON, a non-object or an unknown value leaves the default "websocket"
  // in place, so a damaged settings file does not stop the server from starting.
  explicit ScreenTransport(fs::path path) : path_(std::move(path)) {
    auto text = base::ReadFile(path_);
    if (!text) return;
    auto json = base::ParseJson(*text);
    if (!json || !json->is_object()) return;
    auto v = json->value("transport", Json());
    // A value that is not a string compares unequal to both names, so get<std::string>() is
    // reached only for a string.
    if (v == "websocket" || v == "webrtc") value_ = v.get<std::string>();
  }
  std::string Get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Does not check the value; PutTransport has to reject unknown names first.
  base::Status Set(const std::string& value) {
    std::string bytes = base::DumpJsonIndented(OrderedJson{{"transport", value}}) + "\n";
    // The file goes first: if the write fails, value_ is untouched and Get keeps returning the old
    // choice.
    if (auto st = WriteAtomicFile(path_, bytes); !st) return st;
    std::lock_guard lock(mu_);
    value_ = value;
    return base::Ok();
  }

 private:
  const fs::path path_;
  // Guards value_ only; path_ is const and needs no lock.
  std::mutex mu_;
  std::string value_ = "websocket";
};

// What the handlers work with. They get it as const, but the pointers lead to shared, changing
// objects.
struct Deps {
  std::shared_ptr<conversations::SessionManager> sessions;
  std::shared_ptr<device::ScrcpyHub> hub;
  std::shared_ptr<device::DeviceSettings> settings;
  std::string adb;
  std::string scrcpy_server;
  std::shared_ptr<ScreenTransport> transport;
  // Declared last and so destroyed first: the waiter threads are joined while the other members
  // still exist.
  std::shared_ptr<RebootWaiters> waiters;
};

// Derives from the request's context, so the limit adds a deadline to whatever already ends the
// request.
base::ContextPtr Limited(const Request& r, base::Duration limit) { return base::Context::WithTimeout(r.context(), limit); }

// The serial of the path, or the answer already written.
std::optional<std::string> Serial(Request& request, Response& response) {
  std::string serial = request.PathValue("serial");
  if (!device::ValidSerial(serial)) {
    WriteDetail(response, 400, kBadSerial);
    return std::nullopt;
  }
  return serial;
}

// Serves both the plain list and the scan. It takes only the adb path, which lets these routes
// work without a hub or a session manager.
void ListPhones(const std::string& adb, Request& request, Response& response, bool restart) {
  auto devices = device::ListDevices(Limited(request, kListLimit), adb, restart);
  if (!devices) return WriteDetail(response, 502, devices.error().message());
  Json list = Json::array();
  for (const auto& d : *devices) list.push_back(Json(d));
  WriteJSON(response, 200, list);
}

// Joins the hub's running screens with the stored conversations through a "serial#display" key,
// such as "SER1#s1".
void ListScreens(const Deps& d, Request& request, Response& response) {
  auto conversations = d.sessions->store()->ListConversations(1000, true);
  if (!conversations) return WriteDetail(response, 500, conversations.error().message());
  std::map<std::string, Json> owners;
  for (const auto& c : *conversations) {
    // Conversations on the main display own no background screen and must not appear as an owner.
    if (c.display.empty() || c.display == "main") continue;
    // Assignment overwrites, so when several conversations share a screen the one latest in the
    // store's order is shown.
    owners[c.serial + "#" + c.display] = Json{{"id", c.id}, {"title", c.title}};
  }
  Json list = Json::array();
  for (const auto& screen : d.hub->ListVirtualScreens(request.Query("serial").value_or(""))) {
    auto owner = owners.find(screen.Serial + "#" + screen.Name);
    OrderedJson shown = device::ToJson(screen);
    // A screen without a conversation gets an explicit null. The dump and parse convert between
    // the two JSON types.
    shown["conversation"] = owner == owners.end() ? OrderedJson() : OrderedJson::parse(owner->second.dump());
    list.push_back(Json::parse(base::DumpJson(shown)));
  }
  WriteJSON(response, 200, list);
}

// Releasing a screen that is not running still answers 200, with "released" false, so repeating
// the request does no harm.
void ReleaseScreen(const Deps& d, Request& request, Response& response) {
  std::string serial = request.PathValue("serial"), name = request.PathValue("name");
  if (!device::ValidSerial(serial) || !device::ValidVirtualScreenName(name)) {
    return WriteDetail(response, 400, "设备序列号或后台屏幕名称不合法");
  }
  // An empty result means the screen is free. A result with an "error" key means the check itself
  // failed, which is 500 rather than 409.
  if (auto busy = d.sessions->DisplayBusy(serial, name)) {
    if (busy->contains("error")) return WriteDetail(response, 500, (*busy)["error"].get<std::string>());
    return WriteDetail(response, 409, "这个后台屏幕正在被使用（Agent 运行中或有人在操作），先停止它");
  }
  bool released = d.hub->ReleaseVirtualScreen(serial, name);
  WriteJSON(response, 200, OrderedJson{{"ok", true}, {"released", released}});
}

void GetSettings(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  auto view = d.settings->Get(request.context(), *serial);
  if (!view) return WriteDetail(response, 502, view.error().message());
  WriteJSON(response, 200, *view);
}

// Every key is checked before Set is called, so a request with one bad key changes nothing on the
// phone.
void PutSettings(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  Json body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  constexpr const char* kWhich = "send screen_off, muted and/or take_apps";
  // An empty object is refused too, so Set receives at least one change.
  if (!body.is_object() || body.empty()) return WriteDetail(response, 400, kWhich);
  std::map<std::string, bool> changes;
  for (const auto& [key, value] : body.items()) {
    if (key != "screen_off" && key != "muted" && key != "take_apps") return WriteDetail(response, 400, kWhich);
    if (!value.is_null() && !value.is_boolean()) return WriteDetail(response, 400, key + " must be a boolean");
    // Null counts as false: {"take_apps": true, "muted": null} becomes take_apps true and muted
    // false. A key left out is not in the map at all.
    changes[key] = value.is_boolean() && value.get<bool>();
  }
  auto view = d.settings->Set(request.context(), *serial, changes);
  if (!view) return WriteDetail(response, 502, view.error().message());
  WriteJSON(response, 200, *view);
}

// The 10 s start before the screen lookup and cover the capture as well.
void Screenshot(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  auto ctx = Limited(request, kScreenshotLimit);
  base::Result<device::GalleryShot> shot;
  // An absent or empty "screen" means the ordinary system screenshot.
  if (auto screen = request.Query("screen"); screen && !screen->empty()) {
    if (!device::ValidVirtualScreenName(*screen)) return WriteDetail(response, 400, "后台屏幕名称不合法");
    // The capture needs the numeric display, so the name is looked up among this phone's running
    // screens. No match ends in 404 before any picture is taken.
    std::optional<int> display;
    for (const auto& s : d.hub->ListVirtualScreens(*serial)) {
      if (s.Name == *screen) display = s.DisplayID;
    }
    if (!display) return WriteDetail(response, 404, "这块后台屏幕没有在运行");
    shot = device::CaptureDisplayScreenshot(ctx, *serial, d.adb, *display);
  } else {
    shot = device::CaptureSystemScreenshot(ctx, *serial, d.adb);
  }
  if (!shot) return WriteDetail(response, 502, "截图失败：" + shot.error().message());
  WriteJSON(response, 200, Json(*shot));
}

// An empty clipboard is a success with "empty" true; a clipboard that could not be read is 502.
void Clipboard(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  auto text = device::ReadClipboard(Limited(request, kClipboardLimit), *serial, d.adb, d.scrcpy_server);
  if (!text) return WriteDetail(response, 502, "读取剪贴板失败：" + text.error().message());
  WriteJSON(response, 200, OrderedJson{{"text", *text}, {"empty", text->empty()}});
}

// The upload's display name: the last path element, "app.apk" when empty.
std::string UploadName(const std::string& query) {
  // Both separators count, so "dir/App.APK" gives "App.APK", and "dir/" gives an empty element and
  // thus the fallback name.
  size_t cut = query.find_last_of("/\\");
  std::string name = cut == std::string::npos ? query : query.substr(cut + 1);
  if (name.empty() || name == ".") name = "app.apk";
  return name;
}

// Looks only at the part from the last dot, ignoring case: "a.b.APK" passes, and a name without a
// dot fails.
bool InstallableExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  // The cast matters because std::tolower is undefined for negative char values, which non-ASCII
  // bytes can be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".apk" || ext == ".apks" || ext == ".xapk" || ext == ".apkm";
}

// The upload on disk, removed whatever happens.
class UploadFile {
 public:
  // Each step is guarded, so an object whose Create failed, or whose file CopyBody already closed,
  // is destroyed without touching a wrong descriptor or path.
  ~UploadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Status Create() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return base::Fail(base::ErrorKind::kOther, "temporary folder: " + ec.message());
    std::string pattern = device::UploadTempPattern(dir);
    // The 4 is the length of the suffix after the placeholder characters. mkstemps rewrites the
    // pattern in place, so afterwards it holds the real path.
    fd_ = ::mkstemps(pattern.data(), 4);
    if (fd_ < 0) return base::Fail(base::ErrorKind::kOther, fmt::format("create {}: {}", pattern, std::strerror(errno)));
    // Set only once the file exists, so the destructor unlinks nothing that this object did not
    // create.
    path_ = pattern;
    return base::Ok();
  }
  // Copies the body, stopping one byte past the limit; nullopt on a failed read or write.
  std::optional<uint64_t> CopyBody(Request& request) {
    char buf[64 << 10];
    uint64_t total = 0;
    while (total <= kMaxUpload) {
      // The extra byte tells a full-size upload from an oversized one. After exactly 524288000
      // bytes one more is requested: end of body leaves the total at the limit, while a byte makes
      // it 524288001 and ends the loop.
      auto n = request.ReadBodySome(buf, std::min<uint64_t>(sizeof buf, kMaxUpload + 1 - total));
      if (!n) return std::nullopt;
      if (*n == 0) break;
      // write may take only part of the buffer, so the rest is sent again from done; an
      // interrupted call is simply retried.
      for (size_t done = 0; done < *n;) {
        ssize_t w = ::write(fd_, buf + done, *n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::nullopt;
        done += static_cast<size_t>(w);
      }
      total += *n;
    }
    // A write error can surface only at close, so its result counts. The exchange marks the
    // descriptor as gone first, which keeps the destructor from closing it again.
    if (::close(std::exchange(fd_, -1)) != 0) return std::nullopt;
    return total;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Cheap checks on serial, name and declared size come before the claim, and the claim before
// anything is read or stored.
void InstallApk(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  std::string name = UploadName(request.Query("name").value_or(""));
  if (!InstallableExtension(name)) {
    return WriteDetail(response, 400, "只支持 .apk、.apks、.xapk、.apkm 文件（.aab 不能直接装到手机上）");
  }
  if (name.size() > kMaxResultName) name.resize(kMaxResultName);
  // Refuses an oversized upload before reading it. A chunked body declares no length, so the count
  // from CopyBody is checked again below.
  if (auto declared = request.content_length(); declared && *declared > kMaxUpload) {
    return WriteDetail(response, 413, "文件太大：最多 500 MB");
  }
  // Held until return. It is declared before the upload, so the temporary file is removed before
  // the phone is free for the next install.
  auto claim = deviceClaims().TryClaim(*serial);
  if (!claim) return WriteDetail(response, 409, "这台手机正在安装另一个 APK，等它装完");
  UploadFile upload;
  if (auto made = upload.Create(); !made) return WriteDetail(response, 500, made.error().message());
  auto received = upload.CopyBody(request);
  if (!received) return WriteDetail(response, 400, "读取安装包失败");
  if (*received > kMaxUpload) return WriteDetail(response, 413, "文件太大：最多 500 MB");
  if (*received == 0) return WriteDetail(response, 400, "没有收到文件");
  // The install limit starts only now, so a slow upload does not use it up.
  auto result = device::InstallAPK(Limited(request, kInstallLimit), *serial, d.adb, upload.path(),
                                   static_cast<int64_t>(*received), name, request.Query("downgrade") == "true");
  if (!result) {
    // A fault in the package itself is 400; other failures, such as the phone refusing the
    // install, are 502.
    return WriteDetail(response, device::IsAPKPackageError(result.error()) ? 400 : 502, result.error().message());
  }
  WriteJSON(response, 200, device::ToJson(*result));
}

// The state is checked before anything is torn down, so a phone that cannot reboot keeps its
// background screens.
base::Status RebootPhone(const Deps& d, const base::ContextPtr& ctx, const std::string& serial) {
  auto adb = device::NewADB(serial, d.adb);
  if (!adb) return base::Fail(adb.error());
  auto state = adb->State(ctx);
  if (!state) return base::Fail(state.error());
  if (*state != "device") {
    return base::Fail(base::ErrorKind::kDeviceFailure, fmt::format("这台手机现在不能重启：状态是“{}”", *state));
  }
  for (const auto& screen : d.hub->ListVirtualScreens(serial)) (void)d.hub->ReleaseVirtualScreen(serial, screen.Name);
  if (auto r = adb->RunWithTimeout(ctx, device::kRunLimit, {"reboot"}); !r) return base::Fail(r.error());
  return base::Ok();
}

// DeviceBusy gives a readable reason early, but another task can still take the phone after it.
// The queue slot acquired below settles that race.
void Reboot(const Deps& d, Request& request, Response& response) {
  auto serial = Serial(request, response);
  if (!serial) return;
  if (auto reason = d.sessions->DeviceBusy(*serial); !reason.empty()) {
    return WriteDetail(response, 409, "现在不能重启：" + reason + "，先停止它");
  }
  auto claim = deviceClaims().TryClaim(*serial);
  if (!claim) return WriteDetail(response, 409, "现在不能重启：这台手机正在安装 APK");
  auto release = d.sessions->AcquireDeviceOperation(Limited(request, kRebootQueueWait), *serial, "reboot",
                                                    "reboot:" + *serial, "重启手机", "重启手机");
  if (!release) return WriteDetail(response, 409, "现在不能重启：这台手机刚被别的任务用上");
  // On failure the slot must be given back by hand, while the claim ends by itself on return.
  if (auto rebooted = RebootPhone(d, request.context(), *serial); !rebooted) {
    (*release)();
    return WriteDetail(response, 502, "重启失败：" + rebooted.error().message());
  }
  // The waiter owns the slot and the claim now; it keeps the manager alive.
  d.waiters->Start([sessions = d.sessions, release = *release, claim = std::move(claim), serial = *serial,
                    adb = d.adb](const base::ContextPtr& ctx) mutable {
    (void)device::WaitForDevice(ctx, serial, adb, kRebootBack);
    // Reached whatever the wait returned: a phone that never came back, or a shutdown, must still
    // free the queue.
    release();
    claim.reset();
  });
  // Tells the client that the reboot command went through, not that the phone is back.
  WriteJSON(response, 200, OrderedJson{{"ok", true}});
}

// The value is checked here before it is stored; a failed write answers 500 and leaves the old
// choice in force.
void PutTransport(const Deps& d, Request& request, Response& response) {
  struct Body {
    std::string transport;
    void Fields(JsonFields& f) { f("transport", transport); }
  } body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  if (body.transport != "websocket" && body.transport != "webrtc") {
    return WriteDetail(response, 400, "transport must be one of websocket, webrtc");
  }
  if (auto st = d.transport->Set(body.transport); !st) return WriteDetail(response, 500, st.error().message());
  WriteJSON(response, 200, OrderedJson{{"transport", body.transport}});
}

}  // namespace

// Kept apart from the other device routes because the list and scan need nothing but the adb path.
void RegisterDeviceListRoutes(httpserver::Router& router, const Services& services) {
  std::string adb = services.paths.ADBPath;
  router.Handle("GET /api/devices", [adb](Request& r, Response& w) { ListPhones(adb, r, w, false); });
  // Only the exact text "true" asks for a restart; "yes" is a plain list.
  router.Handle("POST /api/devices/scan",
                [adb](Request& r, Response& w) { ListPhones(adb, r, w, r.Query("restart") == "true"); });
}

void RegisterDeviceRoutes(httpserver::Router& router, const Services& services) {
  // The transport file is read here, once. A later edit of the file on disk goes unseen until the
  // routes are registered again.
  auto d = std::make_shared<Deps>(Deps{
      .sessions = services.sessions,
      .hub = services.hub,
      .settings = services.device_settings,
      .adb = services.paths.ADBPath,
      .scrcpy_server = services.paths.ScrcpyServerPath,
      .transport = std::make_shared<ScreenTransport>(services.paths.ScreenSettingsPath),
      .waiters = std::make_shared<RebootWaiters>(services.shutdown ? services.shutdown : base::Context::Background()),
  });
  // Each handler copies the shared pointer d. When the router drops its handlers the last copy
  // goes, and the reboot waiters end with it.
  auto route = [&](const char* pattern, void (*fn)(const Deps&, Request&, Response&)) {
    router.Handle(pattern, [d, fn](Request& r, Response& w) { fn(*d, r, w); });
  };
  route("GET /api/screens", ListScreens);
  route("DELETE /api/devices/{serial}/screens/{name}", ReleaseScreen);
  route("GET /api/devices/{serial}/settings", GetSettings);
  route("PUT /api/devices/{serial}/settings", PutSettings);
  route("POST /api/devices/{serial}/screenshot", Screenshot);
  route("POST /api/devices/{serial}/clipboard", Clipboard);
  route("POST /api/devices/{serial}/install-apk", InstallApk);
  route("POST /api/devices/{serial}/reboot", Reboot);
  // Captures nothing, since it has to convert to the plain function pointer that route takes; its
  // data comes through deps.
  route("GET /api/settings/screen", [](const Deps& deps, Request&, Response& w) {
    WriteJSON(w, 200, OrderedJson{{"transport", deps.transport->Get()}});
  });
  route("PUT /api/settings/screen", PutTransport);
  if (services.viewers) registerWebRTCRoutes(router, services.viewers);
}

}  // namespace tarvio::web
