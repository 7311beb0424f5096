/*
 * Builds the server's settings from environment values and command-line flags, then checks their
 * ranges. Environment values become the flag defaults, so a flag that is given wins and an empty
 * variable counts as unset. Parse checks the environment numbers, the flags, leftover arguments,
 * the mode, the port and the time limits in that order and returns at the first failure, so moving
 * a check changes which error is reported.
 */
#include "server/internal/config/config.h"

#include <fmt/format.h>

#include "server/internal/base/flags.h"
#include "server/internal/base/text.h"

namespace tarvio::config {
namespace {

using base::ErrorKind;

// Only an empty value falls back to def. The text is neither trimmed nor read with a base prefix,
// so " 80" and "0x3" are errors.
base::Result<int64_t> EnvInt(const base::EnvLookup& env, std::string_view name, int64_t def) {
  std::string value = base::EnvValue(env, name);
  if (value.empty()) return def;
  auto n = base::ParseInt(value);
  if (!n) {
    return base::Fail(ErrorKind::kInvalidInput, fmt::format("环境变量 {} 不是整数：{}", name, base::Quote(value)));
  }
  return *n;
}

// An empty variable cannot blank out a default here; an empty flag value such as -root-dir= can.
std::string EnvText(const base::EnvLookup& env, std::string_view name, std::string_view def) {
  std::string value = base::EnvValue(env, name);
  return value.empty() ? std::string(def) : value;
}

}  // namespace

// The names must match the spellings in ParseMode, or a printed mode would not parse back.
std::string_view ModeName(Mode mode) { return mode == Mode::kEmbedded ? "embedded" : "server"; }

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "server") return Mode::kServer;
  if (text == "embedded") return Mode::kEmbedded;
  return std::nullopt;
}

base::Result<ServerConfig> Parse(const std::vector<std::string>& args, const base::EnvLookup& env) {
  // Kept as text and not checked yet, so a bad SELVANE_MODE does no harm when --mode gives a good
  // one.
  const std::string mode_default = EnvText(env, "SELVANE_MODE", "server");
  // A malformed number in the environment stops the start even when the
  // matching flag is given, so these are read before any flag.
  auto port_default = EnvInt(env, "SELVANE_WEB_PORT", 8091);
  if (!port_default) return base::Fail(port_default.error());
  auto parent_default = EnvInt(env, "TARVIO_PARENT_PID", 0);
  if (!parent_default) return base::Fail(parent_default.error());
  auto lock_default = EnvInt(env, "TARVIO_LOCK_FD", -1);
  if (!lock_default) return base::Fail(lock_default.error());
  auto listener_default = EnvInt(env, "TARVIO_LISTENER_FD", -1);
  if (!listener_default) return base::Fail(listener_default.error());

  ServerConfig cfg;
  std::string mode;
  base::FlagSet flags("tarvio-server");
  // The flag fills a local string because cfg.Mode is an enum; ParseMode converts it after the
  // flags are read.
  flags.String("mode", &mode, mode_default, "运行模式：server 或 embedded");
  flags.String("host", &cfg.Host, EnvText(env, "SELVANE_WEB_HOST", "127.0.0.1"), "server 模式的监听地址");
  flags.Int("port", &cfg.Port, *port_default, "server 模式的监听端口");
  flags.Int("listener-fd", &cfg.ListenerFD, *listener_default, "embedded 模式继承的监听文件描述符");
  flags.Int("lock-fd", &cfg.LockFD, *lock_default, "embedded 模式继承的数据目录锁文件描述符");
  flags.String("root-dir", &cfg.RootDir, EnvText(env, "SELVANE_ROOT", ""), "应用资源根目录");
  flags.String("state-dir", &cfg.StateDir, EnvText(env, "SELVANE_STATE_DIR", ""), "持久化数据目录");
  flags.String("static-dir", &cfg.StaticDir, EnvText(env, "TARVIO_WEB_STATIC_DIR", ""), "前端静态文件目录");
  flags.Int("parent-pid", &cfg.ParentPID, *parent_default, "桌面壳进程 PID");
  flags.Duration("shutdown-timeout", &cfg.ShutdownTimeout, std::chrono::seconds(5), "HTTP 服务优雅关闭期限");
  flags.Duration("agent-idle-limit", &cfg.AgentIdleLimit, std::chrono::minutes(30), "空闲的 Pi 进程在多久后停止");

  // A help request also leaves through here, as kErrHelp.
  if (auto st = flags.Parse(args); !st) return base::Fail(st.error());
  // Flag parsing stops at the first plain argument, so "a --b" reports both words as positional.
  if (!flags.Args().empty()) {
    return base::Fail(ErrorKind::kInvalidInput, "不支持的位置参数：" + base::FormatList(flags.Args()));
  }
  auto parsed_mode = ParseMode(mode);
  if (!parsed_mode) {
    return base::Fail(ErrorKind::kInvalidInput,
                      fmt::format("未知运行模式 {}；可选 server 或 embedded", base::Quote(mode)));
  }
  cfg.Mode = *parsed_mode;
  // Compared as unsigned, so negative ports fail too.
  if (static_cast<uint64_t>(cfg.Port) > 65535) {
    // A port of -1 casts to 18446744073709551615 and lands here, but the message prints the signed
    // value.
    return base::Fail(ErrorKind::kInvalidInput, fmt::format("监听端口超出范围：{}", cfg.Port));
  }
  if (cfg.ShutdownTimeout <= base::Duration::zero()) {
    return base::Fail(ErrorKind::kInvalidInput, "shutdown-timeout 必须大于零");
  }
  if (cfg.AgentIdleLimit <= base::Duration::zero()) {
    return base::Fail(ErrorKind::kInvalidInput, "agent-idle-limit 必须大于零");
  }
  // A release time beyond the clock's range would come round at once.
  if (cfg.AgentIdleLimit > kMaxAgentIdleLimit) {
    return base::Fail(ErrorKind::kInvalidInput, "agent-idle-limit 不能超过 8760h");
  }
  return cfg;
}

}  // namespace tarvio::config
