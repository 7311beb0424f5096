#include "desktop/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/internal/paths/paths.h"

namespace tarvio::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServerName = "tarvio-server";

std::string Exe(std::string_view name) { return std::string(name) + std::string(paths::kExeSuffix); }

std::string Join(std::initializer_list<std::string_view> parts) {
  fs::path out;
  for (auto part : parts) out /= part;
  return out.string();
}

// Variables the desktop program always sets itself, or that would send the
// server's folders elsewhere.
constexpr std::array kAlwaysDropped = {
    "SELVANE_ROOT", "SELVANE_STATE_DIR", "SELVANE_WEB_PORT", "TARVIO_PARENT_PID",      "TARVIO_SERVER_EXE",
    "FLOWS_DIR",    "APP_GUIDES_DIR",    "SKILLS_DIR",       "SELVANE_PI_AGENT_DIR", "PI_CODING_AGENT_DIR",
};
// An installed copy runs only its own tools.
constexpr std::array kPackagedDropped = {
    "SELVANE_NODE", "SELVANE_PI_CLI",   "ADB_PATH",         "SCRCPY_SERVER_PATH",
    "PYTHONPATH",   "PYTHONHOME",       "PYTHONNOUSERSITE", "PATH",
};

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

template <size_t N>
bool Listed(const std::array<const char*, N>& names, std::string_view name) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

ProgramPath RunningProgram() {
  return []() -> base::Result<std::string> {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::ErrorKind::kOther, "readlink /proc/self/exe: " + ec.message());
    return path.string();
  };
}

std::vector<std::string> appRootCandidates(const std::string& program_path, std::string_view os) {
  fs::path dir = fs::path(program_path).parent_path();
  if (os == "windows") return {(dir / "TarvioRuntime").string(), (dir / "resources" / "TarvioRuntime").string()};
  if (os == "darwin") return {(dir.parent_path() / "Resources" / "TarvioRuntime").string()};
  return {(dir / "resources" / "TarvioRuntime").string()};
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<AppRoot> appRoot(const base::EnvLookup& env, const ProgramPath& program) {
  std::string given = base::EnvValue(env, "TARVIO_ROOT");
  if (!given.empty()) {
    if (!fs::path(given).is_absolute()) return base::Fail(base::ErrorKind::kInvalidInput, "TARVIO_ROOT 必须是绝对路径");
    return AppRoot{given, false};
  }
  auto self = program();
  if (!self) return base::FailWrap(self.error(), "定位应用程序: " + self.error().message());
  for (const auto& candidate : appRootCandidates(*self, kInstalledLayout)) {
    if (isFile(Join({candidate, ".toolchain", Exe(kServerName)}))) return AppRoot{candidate, true};
  }
  return base::Fail(base::ErrorKind::kNotFound, "应用内运行资源缺失，请重新安装 Tarvio");
}

base::Result<std::string> backendExecutable(const std::string& root, const base::EnvLookup& env) {
  const std::string candidates[] = {
      base::EnvValue(env, "TARVIO_SERVER_EXE"),
      Join({root, ".toolchain", Exe(kServerName)}),
      // A development runtime folder sits in the build folder, beside the
      // server's build output.
      Join({fs::path(root).parent_path().string(), "server", "cmd", "tarvio-server", Exe(kServerName)}),
  };
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    if (!fs::path(candidate).is_absolute()) {
      return base::Fail(base::ErrorKind::kInvalidInput, "后端程序的路径必须是绝对路径：" + candidate);
    }
    if (isFile(candidate)) return candidate;
  }
  return base::Fail(base::ErrorKind::kNotFound,
                    "找不到后端程序 tarvio-server；开发时请用 desktop/run-dev 构建并启动");
}

base::Result<std::string> stateDir(const base::EnvLookup& env) {
  std::string dir = base::EnvValue(env, "TARVIO_DESKTOP_STATE_DIR");
  if (dir.empty()) {
    std::string config = base::EnvValue(env, "XDG_CONFIG_HOME");
    if (config.empty()) {
      std::string home = base::EnvValue(env, "HOME");
      if (home.empty()) {
        return base::Fail(base::ErrorKind::kOther, "找不到用户数据目录: neither $XDG_CONFIG_HOME nor $HOME are defined");
      }
      config = Join({home, ".config"});
    }
    dir = Join({config, "Tarvio"});
  }
  if (!fs::path(dir).is_absolute()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "TARVIO_DESKTOP_STATE_DIR 必须是绝对路径");
  }
  return dir;
}

std::vector<std::string> childArguments(const AppRoot& root, const std::string& state_dir) {
  return {"--mode=embedded", "--root-dir=" + root.path, "--state-dir=" + state_dir};
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& own, const AppRoot& root,
                                          const std::string& state_dir) {
  std::vector<std::string> env;
  std::string own_path;
  for (const auto& entry : own) {
    auto name = NameOf(entry);
    if (name == "PATH" && own_path.empty()) own_path = entry.substr(5);
    if (Listed(kAlwaysDropped, name) || (root.packaged && Listed(kPackagedDropped, name))) continue;
    env.push_back(entry);
  }
  env.push_back("SELVANE_ROOT=" + root.path);
  env.push_back("SELVANE_STATE_DIR=" + state_dir);
  if (!root.packaged) return env;

  const std::string& r = root.path;
  std::string platform_tools = Join({r, ".toolchain", "android-sdk", "platform-tools"});
  std::string node_dir = Join({r, ".toolchain", "node-22"});
  std::string path = platform_tools + ":" + node_dir;
  if (!own_path.empty()) path += ":" + own_path;
  env.push_back("PATH=" + path);
  env.push_back("SELVANE_NODE=" + Join({node_dir, Exe("node")}));
  env.push_back("SELVANE_PI_CLI=" + Join({r, "packages", "pi-runtime", "node_modules", "@earendil-works",
                                          "pi-coding-agent", "dist", "bundle", "cli.js"}));
  env.push_back("ADB_PATH=" + Join({platform_tools, Exe("adb")}));
  env.push_back("SCRCPY_SERVER_PATH=" + Join({r, "artifacts", "scrcpy-server-v3.2"}));
  return env;
}

}  // namespace tarvio::desktop
