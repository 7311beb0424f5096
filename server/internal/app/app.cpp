#include "server/internal/app/app.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "server/internal/app/leftovers.h"
#include "server/internal/app/listener.h"
#include "server/internal/app/policy.h"
#include "server/internal/app/policy_routes.h"
#include "server/internal/app/watchers.h"
#include "server/internal/auth/codex.h"
#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/conversations/phone_opener.h"
#include "server/internal/conversations/policy.h"
#include "server/internal/device/adb.h"
#include "server/internal/device/hub.h"
#include "server/internal/device/installer.h"
#include "server/internal/device/settings.h"
#include "server/internal/device/webrtc.h"
#include "server/internal/extractions/service.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/guides/store.h"
#include "server/internal/skills/installer.h"
#include "server/internal/skills/store.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/httpserver/server.h"
#include "server/internal/netproxy/proxy.h"
#include "server/internal/persistence/store.h"
#include "server/internal/pi/runtime.h"
#include "server/internal/providers/gateways.h"
#include "server/internal/tasks/service.h"
#include "server/internal/gateway/mcp.h"
#include "server/internal/web/api.h"
#include "server/internal/web/gateway_handler.h"

namespace tarvio::app {

// Everything Run builds. It lives in Run's scope and is closed before Run
// returns.
struct Services {
  ListenSocket listener;
  int state_lock = -1;
  std::shared_ptr<persistence::Store> store;
  pi::Runtime runtime;
  std::shared_ptr<providers::Store> gateways;
  conversations::AppPolicy policy;
  std::string mcp_url;
  std::shared_ptr<flows::Repository> flows;
  std::shared_ptr<flows::Settings> flow_settings;
  std::shared_ptr<extractions::Service> extractions;
  std::shared_ptr<guides::Store> guides;
  std::shared_ptr<skills::Store> skills;
  std::shared_ptr<skills::Installer> skill_installer;
  std::shared_ptr<device::ScrcpyHub> hub;
  std::shared_ptr<device::SilentKeyboards> keyboards;
  std::shared_ptr<device::WebRTCViewers> viewers;
  std::shared_ptr<conversations::ScreenHub> screens;
  std::shared_ptr<device::DeviceSettings> device_settings;
  std::shared_ptr<conversations::SessionManager> manager;
  std::shared_ptr<auth::CodexLogin> codex;
  std::shared_ptr<tasks::Service> tasks;
  httpserver::Handler tool_endpoint;
  std::shared_ptr<PolicyWriter> policy_writer;
  std::shared_ptr<httpserver::Router> router;
};

namespace {

// Open task runs get this long to end at shutdown.
constexpr auto kTaskServiceCloseLimit = std::chrono::seconds(15);

// Within 20 s, cut short by a stop request.
void RestoreLeftoverKeyboards(const base::ContextPtr& stop, const std::string& adb_path,
                              device::SilentKeyboards& keyboards) {
  auto scan = base::Context::WithTimeout(stop, std::chrono::seconds(20));
  auto devices = device::ListDevices(scan, adb_path, false);
  if (!devices) {
    base::Logf("restore phone input methods after restart: {}", devices.error().message());
    return;
  }
  std::vector<std::string> serials;
  for (auto& d : *devices) {
    if (d["state"] == "device") serials.push_back(d["serial"]);
  }
  keyboards.RestoreLeftovers(scan, serials);
}

}  // namespace

void Closers::Close() {
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) base::Logf("raise the open-file limit: {}", std::strerror(errno));
}

int Main(const std::vector<std::string>& args, const paths::Environment& sys) {
  base::Status st = run(args, sys);
  if (st || st.error().Is(base::ErrorKind::kCancelled)) return 0;
  base::LogLine("后端启动或运行失败：" + st.error().message());
  return 1;
}

base::Status run(const std::vector<std::string>& args, const paths::Environment& sys) {
  auto cfg = config::Parse(args, sys.env);
  if (!cfg) return base::Fail(cfg.error());
  auto resolved = paths::Resolve(cfg->RootDir, cfg->StateDir, cfg->StaticDir, sys);
  if (!resolved) return base::Fail(resolved.error());
  if (auto st = base::MakeDirs(resolved->StateDir, 0700); !st) {
    return base::FailWrap(st.error(), "创建数据目录失败：" + st.error().message());
  }
  auto stop = base::Context::WithCancel(base::Context::Background());
  SignalWatcher signals(stop);
  std::optional<InputWatcher> input;
  std::optional<ParentWatcher> parent;
  if (cfg->Mode == config::Mode::kEmbedded) {
    input.emplace(stop);
    if (cfg->ParentPID > 0) parent.emplace(stop, cfg->ParentPID);
  }
  base::Status result = Server(std::move(*cfg), std::move(*resolved)).Run(stop);
  stop->Cancel();
  return result;
}

base::Status Server::Run(const base::ContextPtr& stop) {
  // Shared with the HTTP handler: a request that a forced shutdown cut off
  // may still be running when Run returns, and must find the services'
  // memory there (closed, but not destroyed).
  auto s = std::make_shared<Services>();
  Closers closers;
  if (auto st = build(stop, *s, closers); !st) return st;
  return serve(stop, s);
}

// The services in their order of construction. Each row registers its
// closing step at once, so a failure further down closes what exists.
base::Status Server::build(const base::ContextPtr& stop, Services& s, Closers& closers) {
  bool embedded = cfg_.Mode == config::Mode::kEmbedded;

  // 1. The listener.
  auto listener = OpenListener(cfg_);
  if (!listener) return base::Fail(listener.error());
  s.listener = std::move(*listener);
  closers.Add([&s] { s.listener.Close(); });

  // 2. The desktop program's state-folder lock, kept for the server's life.
  if (embedded && cfg_.LockFD >= 0 && ::fcntl(static_cast<int>(cfg_.LockFD), F_SETFD, FD_CLOEXEC) == 0) {
    s.state_lock = static_cast<int>(cfg_.LockFD);
    closers.Add([&s] { ::close(std::exchange(s.state_lock, -1)); });
  }

  // 3. The store.
  auto store = persistence::Open(paths_.DatabasePath, paths_.ConversationArtifactsDir);
  if (!store) return base::Fail(store.error());
  s.store = *store;
  closers.Add([&s] {
    if (auto st = s.store->Close(); !st) base::Logf("close store: {}", st.error().message());
  });

  // 4. The agent runtime record.
  s.runtime = pi::Discover(paths_);

  // 5. The model gateways; Sync rewrites the agent's models file.
  s.gateways = std::make_shared<providers::Store>(paths_.GatewayConfigPath, paths_.PiModelsPath, s.runtime.CLI);
  if (auto st = s.gateways->Sync(); !st) {
    return base::FailWrap(st.error(), "同步 Pi model gateways：" + st.error().message());
  }

  // 6. The start-up app policy, installed in row 16.
  auto policy = LoadStartupPolicy(paths_.PolicyPath);
  if (!policy) return base::Fail(policy.error());
  s.policy = std::move(*policy);

  // 7. The agent's MCP configuration points at this listener, always on loopback.
  if (!s.listener.tcp()) {
    return base::Fail(base::ErrorKind::kOther, "MCP Gateway 需要 TCP listener，当前地址为 " + s.listener.address());
  }
  s.mcp_url = ToolEndpointURL(s.listener.address(), s.listener.port());
  if (auto st = s.runtime.Prepare(s.mcp_url); !st) {
    return base::FailWrap(st.error(), "准备 Pi 手机 MCP 配置：" + st.error().message());
  }

  // 8. The flow repository and the flow settings.
  s.flows = std::make_shared<flows::Repository>(paths_.FlowsDir, s.store);
  s.flow_settings = flows::Settings::NewSettings(paths_.FlowSettingsPath);

  // 9. The flow extraction service; closed by Shutdown within 15 s. A job still running then holds what
  //    it uses.
  s.extractions = extractions::Service::NewService(s.store, s.flows, s.flow_settings, s.runtime);
  closers.Add([&s] {
    auto limit = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    if (auto st = s.extractions->Shutdown(limit); !st) base::Logf("stop Flow extractions: {}", st.error().message());
  });

  // 10. The guide store, handed to the SessionManager and the router.
  s.guides = guides::NewStore(paths_.AppGuidesDir, paths_.GuideSwitchesPath);

  // 11. The skill store and installer; the enabled skills' folders go to every agent.
  s.skills = skills::Store::NewStore(paths_.SkillsDir, paths_.SkillsInstalledDir, paths_.SkillSwitchesPath);
  s.skill_installer = skills::Installer::NewInstaller(s.skills, paths_.SkillsStagingDir, s.runtime.Node);

  // 12. The screen hub with the silent keyboards; closed after the services that hold its screens.
  s.hub = device::NewScrcpyHub(s.runtime.ADBPath, s.runtime.ScrcpyServerPath);
  s.keyboards = device::NewSilentKeyboards(
      s.runtime.ADBPath, (std::filesystem::path(paths_.ArtifactsDir) / "selvane-ime.apk").string(),
      paths_.KeyboardsPath);
  s.hub->SetSilentKeyboards(s.keyboards);
  closers.Add([&s] {
    if (auto st = s.hub->Close(); !st) base::Logf("stop screen hub: {}", st.error().message());
  });

  // 13. The device scan: phones a former run left on the silent keyboard get theirs back; packages a
  //     crashed server left in the temporary folder go, and so do the temporary files of its atomic
  //     writes (no service has written in the background yet).
  RestoreLeftoverKeyboards(stop, s.runtime.ADBPath, *s.keyboards);
  std::error_code temp_ec;
  if (auto temp = std::filesystem::temp_directory_path(temp_ec); !temp_ec) device::RemoveLeftoverPackages(temp);
  RemoveAtomicWriteLeftovers(paths_);

  // 14. The WebRTC viewers, gathering on loopback behind a loopback listener; closed by CloseAll.
  s.viewers = device::NewWebRTCViewers(s.hub, WebRTCAddresses(s.listener.address()));
  closers.Add([&s] { s.viewers->CloseAll(); });

  // 15. The device settings; the screen-off keepers start now and turn the screens back on at Close.
  s.device_settings = device::DeviceSettings::NewDeviceSettings(paths_.DeviceSettingsPath, s.runtime.ADBPath, s.hub);
  s.device_settings->Resume();
  closers.Add([&s] { s.device_settings->Close(); });

  // 16. The SessionManager with its tool registry, holding the start-up policy; runs left open by an
  //     earlier process are marked interrupted.
  s.screens = conversations::HubScreens(s.hub);
  s.manager = std::make_shared<conversations::SessionManager>(conversations::ManagerDeps{
      .store = s.store,
      .runtime = s.runtime,
      .flows = s.flows.get(),
      .flow_settings = s.flow_settings.get(),
      .screens = s.screens.get(),
      .guides = s.guides.get(),
      .open_phone = conversations::AdbPhoneOpener(s.runtime.ADBPath, s.runtime.ScrcpyServerPath, s.hub),
      .proxy_signature = [] { return netproxy::Signature(); },
      .skill_dirs = [skills = s.skills] { return skills->EnabledDirs(); },
      .getenv = nullptr,
      .clock = nullptr,
      .agent_idle_limit = cfg_.AgentIdleLimit,
  });
  closers.Add([&s] {
    if (auto st = s.manager->Shutdown(base::Context::Background()); !st) {
      base::Logf("stop conversations: {}", st.error().message());
    }
  });
  if (auto installed = s.manager->SetDefaultPolicy(s.policy); !installed) return base::Fail(installed.error());
  if (auto st = s.manager->Recover(); !st) {
    return base::FailWrap(st.error(), "恢复中断的会话：" + st.error().message());
  }

  // 17. The Codex sign-in driver, whose changes restart idle "openai-codex" agents; closed by Shutdown,
  //     which cancels the sign-in and lets no later one start.
  s.codex = std::make_shared<auth::CodexLogin>(s.runtime, [manager = s.manager] {
    manager->RestartIdlePi("openai-codex");
  });
  closers.Add([&s] { s.codex->Shutdown(); });

  // 18. The task service with its runner and scheduler, whose loop starts in every mode; closed first,
  //     within 15 s.
  s.tasks = std::make_shared<tasks::Service>(s.store, s.manager);
  closers.Add([&s] {
    auto limit = base::Context::WithTimeout(base::Context::Background(), kTaskServiceCloseLimit);
    if (auto st = s.tasks->Close(limit); !st) base::Logf("stop Task scheduler: {}", st.error().message());
  });
  if (auto st = s.tasks->Start(); !st) {
    return base::FailWrap(st.error(), "启动 Task scheduler：" + st.error().message());
  }

  // 19. The tool endpoint's handler over the manager's tool registry.
  s.tool_endpoint = web::GatewayHandler(gateway::NewHTTPHandler(s.manager->registry()));

  // 20. The router, with the policy routes over the manager and the policy file.
  s.router = web::NewHandler(web::Services{
      .mode = std::string(config::ModeName(cfg_.Mode)),
      .paths = paths_,
      .sessions = s.manager,
      .gateways = s.gateways,
      .codex = s.codex,
      .tasks = s.tasks,
      .gateway = s.tool_endpoint,
      .guides = s.guides,
      .extractions = s.extractions,
      .skills = s.skills,
      .skill_installer = s.skill_installer,
      .viewers = s.viewers,
      .hub = s.hub,
      .device_settings = s.device_settings,
      .shutdown = stop,
  });
  auto* manager = s.manager.get();
  s.policy_writer = std::make_shared<PolicyWriter>(
      paths_.PolicyPath, [manager](const conversations::AppPolicy& p) { return manager->SetDefaultPolicy(p); });
  RegisterPolicyRoutes(*s.router, [manager] { return manager->DefaultPolicy(); }, s.policy_writer);
  return base::Ok();
}

// Serves until the stop request or a serving failure, then shuts HTTP down
// within shutdown-timeout. The services are closed by the caller.
base::Status Server::serve(const base::ContextPtr& stop, const std::shared_ptr<Services>& s) {
  auto listener = httpserver::Listener::FromFd(s->listener.fd());
  if (!listener) return base::FailWrap(listener.error(), "HTTP 服务停止：" + listener.error().message());
  s->listener.Release();
  httpserver::Server http(
      [s, router = httpserver::AsHandler(s->router)](httpserver::Request& r, httpserver::Response& w) { router(r, w); },
      {.read_header_timeout = std::chrono::seconds(5)});

  // The serving result arrives in a one-slot queue; its arrival also ends
  // the wait below.
  auto either = base::Context::WithCancel(stop);
  std::optional<base::Status> served;
  std::thread serving([&, l = std::move(*listener)]() mutable {
    served = http.Serve(std::move(l));
    either->Cancel();
  });
  auto finish_serving = [&]() -> base::Status {
    serving.join();
    if (!served || *served || served->error().Is(httpserver::kErrServerClosed)) return base::Ok();
    return base::FailWrap(served->error(), "HTTP 服务停止：" + served->error().message());
  };

  base::Logf("后端已就绪 mode={} addr={} state={}", config::ModeName(cfg_.Mode), s->listener.address(),
             paths_.StateDir);
  either->Wait();
  if (!stop->Done()) return finish_serving();

  // A fresh limit: the stop request that brought us here must not cut it.
  auto limit = base::Context::WithTimeout(base::Context::Background(), cfg_.ShutdownTimeout);
  if (auto st = http.Shutdown(limit); !st) {
    http.Close();
    serving.join();
    return base::FailWrap(st.error(), "HTTP 服务优雅关闭失败：" + st.error().message());
  }
  return finish_serving();
}

}  // namespace tarvio::app
