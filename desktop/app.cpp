#include "desktop/app.h"

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/external_links.h"
#include "desktop/installer_launch.h"
#include "desktop/internal/backend/process.h"
#include "desktop/signals.h"
#include "desktop/startup.h"
#include "desktop/state_lock.h"
#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/base/process.h"

namespace tarvio::desktop {
namespace {

using namespace std::chrono_literals;

// The port reservation, the start and the readiness wait together.
constexpr base::Duration kStartLimit = 30s;
constexpr int kWatchIntervalMs = 100;

std::string ExitText(const base::Status& status) { return status ? "exit status 0" : status.error().message(); }

// Waits for a signal until the program stops. A signal stops the server
// and ends the process at once, whatever state the server is in; an
// unexpected end of the server is logged, and the window stays.
void watch(const SignalQueue& signals, backend::Process& process, std::atomic<bool>& stopping) {
  bool ended = false;
  while (!stopping) {
    pollfd fd{signals.fd(), POLLIN, 0};
    if (::poll(&fd, 1, kWatchIntervalMs) > 0) {
      stopping = true;
      process.Stop();
      std::_Exit(0);
    }
    if (!ended && process.Done().Raised()) {
      ended = true;
      if (!stopping) base::Logf("后端已退出：{}", ExitText(process.Err()));
    }
  }
}

}  // namespace

framework::RootComponent rootComponent(const std::string& server_url) {
  return [server_url](framework::Scope& scope) -> std::optional<framework::WebViewOptions> {
    scope.ProvideAccessPolicy(std::make_shared<localAccess>(server_url));
    framework::WebViewOptions options;
    options.source = server_url + "/";
    options.script = kExternalLinkScript;
    options.on_message = [&scope](const std::string& text) {
      if (auto url = externalURLFromMessage(text)) openExternal(scope, *url);
    };
    options.on_error = [&scope](const framework::WebError& error) {
      if (auto url = refusedExternalNavigation(error)) {
        openExternal(scope, *url);
        return;
      }
      base::Logf("页面加载失败：{}", error.message);
    };
    return options;
  };
}

base::Status run(const std::vector<std::string>& args) {
  auto env = base::ProcessEnv();
  auto root = appRoot(env, RunningProgram());
  if (!root) return base::Fail(root.error());
  auto server = backendExecutable(root->path, env);
  if (!server) return base::Fail(server.error());
  auto state = stateDir(env);
  if (!state) return base::Fail(state.error());
  if (auto made = base::MakeDirs(*state, 0700); !made) {
    return base::FailWrap(made.error(), "创建数据目录: " + made.error().message());
  }

  // Released last, by the destructor on every early return.
  auto lock = acquireStateLock((std::filesystem::path(*state) / kLockFileName).string());
  if (!lock) return base::Fail(lock.error());

  // A window that cannot open must not cost a server start.
  framework::Application app(kIdentity, framework::SystemBrowser());
  if (auto display = app.OpenDisplay(); !display) return display;

  // Taken in from before the start: a signal that comes while the server
  // starts or just after it is ready stops it once the watch begins, instead
  // of killing the program by the default action with its server running.
  SignalQueue signals;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kStartLimit);
  auto process = backend::Start(ctx, *server, childArguments(*root, *state),
                                childEnvironment(base::CurrentEnvironment(), *root, *state));
  ctx->Cancel();
  if (!process) return base::Fail(process.error());
  base::Logf("桌面控制台已就绪：{}（数据目录 {}，后端以嵌入模式运行）", (*process)->URL(), *state);

  std::atomic<bool> stopping{false};
  std::thread watcher([&] { watch(signals, **process, stopping); });
  auto shown = app.Run(args, rootComponent((*process)->URL()), framework::WindowOptions{1200, 800});

  // The handlers stay until the end: a signal while the server stops is
  // taken in, not a death by signal.
  stopping = true;
  (*process)->Stop();
  watcher.join();
  signals.Unsubscribe();
  (*lock)->Release();
  return shown;
}

int Main(const std::vector<std::string>& args) {
  if (installerMaintenanceLaunch()) {
    framework::Application app(kIdentity, framework::SystemBrowser());
    if (auto done = app.Run(args, framework::EmptyRoot, std::nullopt); !done) {
      base::Logf("启动失败：{}", done.error().message());
      return 1;
    }
    return 0;
  }
  if (auto done = run(args); !done) {
    base::Logf("启动失败：{}", done.error().message());
    return 1;
  }
  return 0;
}

}  // namespace tarvio::desktop
