#include "server/internal/app/app.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "server/internal/base/files.h"
#include "server/internal/base/log.h"
#include "server/internal/guides/store.h"
#include "server/internal/persistence/store.h"
#include "server/internal/pi/runtime.h"

namespace tarvio::app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Cancels the stop context on the first SIGINT or SIGTERM. The signals must
// be blocked in every thread (BlockStopSignals), or one could end the process
// before the watcher sees it.
class SignalWatcher {
 public:
  explicit SignalWatcher(base::ContextPtr stop) : stop_(std::move(stop)) {
    // The thread starts with the signals blocked, so the wake-up signal of
    // the destructor can never take the default action.
    sigset_t set = StopSignals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    thread_ = std::thread([this] { Watch(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~SignalWatcher() {
    closing_ = true;
    // A signal sent to the watcher's own thread ends its wait.
    if (!fired_) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch() {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    fired_ = true;
    if (closing_) return;
    base::Logf("收到信号 {}，关闭本地后端", sig == SIGINT ? "SIGINT" : "SIGTERM");
    stop_->Cancel();
  }

  base::ContextPtr stop_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Closers::Close() {
  while (!steps_.empty()) {
    auto step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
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
  // Embedded mode's watchers of standard input and of the parent process
  // start here.
  base::Status result = Server(std::move(*cfg), std::move(*resolved)).Run(stop);
  stop->Cancel();
  return result;
}

base::Status Server::Run(const base::ContextPtr& stop) {
  Closers closers;
  // The services are built here in this order, each registering its closing
  // step in `closers`:
  //   1 listener, 2 inherited state lock, 3 store, 4 agent runtime record,
  //   5 model gateways, 6 app policy, 7 agent MCP configuration, 8 flow
  //   repository and settings, 9 flow extractions, 10 guides, 11 skills,
  //   12 screen hub and silent keyboards, 13 device scan, 14 WebRTC viewers,
  //   15 device settings, 16 tool registry and SessionManager, 17 Codex
  //   sign-in, 18 task service, 19 tool endpoint handler, 20 router.

  auto store = persistence::Open(paths_.DatabasePath, paths_.ConversationArtifactsDir);
  if (!store) return base::Fail(store.error());
  closers.Add([store = *store] {
    if (auto st = store->Close(); !st) base::Logf("close store: {}", st.error().message());
  });

  // 4: the agent runtime record.
  pi::Runtime runtime = pi::Discover(paths_);

  // 7: the agent's MCP configuration, pointing at the tool endpoint. The
  // listener's own port once it is built here; the configured one until then.
  std::string mcp_url = fmt::format("http://127.0.0.1:{}/gw/mcp", cfg_.Port);
  if (auto st = runtime.Prepare(mcp_url); !st) {
    return base::FailWrap(st.error(), "准备 Pi 手机 MCP 配置：" + st.error().message());
  }

  // 10: the guide store, handed to the SessionManager and the router.
  auto guide_store = guides::NewStore(paths_.AppGuidesDir, paths_.GuideSwitchesPath);

  base::Logf("后端已就绪 mode={} state={}", config::ModeName(cfg_.Mode), paths_.StateDir);
  stop->Wait();
  return base::Ok();
}

}  // namespace tarvio::app
