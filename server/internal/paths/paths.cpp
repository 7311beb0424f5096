/*
 * Works out where the program's files and folders are. Resolve settles the root, state and static
 * folders in that order, each from its argument, then an environment variable, then a default; the
 * later defaults are built on the root. It then applies the single-path overrides and joins the
 * remaining paths onto the results. Paths are handled as text by Join and Clean, and existence is
 * tested only while findRepoRoot looks for a checkout. Variables and the current directory come
 * through Environment, so a caller can supply its own.
 */
#include "server/internal/paths/paths.h"

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace tarvio::paths {
namespace {

using base::ErrorKind;
namespace fs = std::filesystem;

// Empty parts are skipped so that they cannot add a leading slash and make a relative path
// absolute. A later part with a leading slash does not start over: "/a" and "/b" give "/a/b".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return Clean(joined);
}

std::string Parent(const std::string& dir) {
  auto slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that the parent of "/a" is "/" and not an empty string, which Clean would
  // turn into ".". The parent of "/" is "/" itself, and findRepoRoot relies on that to stop.
  return Clean(dir.substr(0, slash + 1));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as missing instead of
  // throwing.
  return fs::exists(path, ec);
}

std::string FirstNonEmpty(std::string_view a, const std::string& b) { return a.empty() ? b : std::string(a); }

// "prefix：cause", keeping the cause's kind and chain.
std::unexpected<base::Error> Wrap(std::string_view prefix, const base::Error& cause) {
  return base::FailWrap(cause, std::string(prefix) + cause.message());
}

// The checkout's root holds the server's build file, the web interface's
// package manifest and the agent runtime folder.
bool IsCheckoutRoot(const std::string& dir) {
  return Exists(Join({dir, "server", "cmd", "tarvio-server", "CMakeLists.txt"})) &&
         Exists(Join({dir, "apps", "web", "package.json"})) && Exists(Join({dir, "packages", "pi-runtime"}));
}

}  // namespace

Environment ProcessEnvironment() {
  return Environment{
      .env = base::ProcessEnv(),
      .current_dir = []() -> base::Result<std::string> {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return base::Fail(ErrorKind::kOther, "getwd: " + ec.message());
        return cwd.string();
      },
  };
}

// Works on the text alone, without following symbolic links: "/a/./b//../c" becomes "/a/c" even if
// b is a link to somewhere else.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the name before it. With no name to remove, a rooted path drops it, so
      // "/../a" is "/a", while a relative path keeps it, so "../../a" stays unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> absolute(std::string_view path, const Environment& sys) {
  std::string expanded(path);
  // Only a leading "~/" is expanded; "~" alone or "~name" is treated as an ordinary relative name.
  // A relative HOME still falls through to the current directory below.
  if (path.starts_with("~/")) {
    std::string home = base::EnvValue(sys.env, "HOME");
    if (home.empty()) return base::Fail(ErrorKind::kOther, "$HOME is not defined");
    expanded = Join({home, path.substr(2)});
  }
  if (expanded.starts_with('/')) return Clean(expanded);
  auto cwd = sys.current_dir();
  if (!cwd) return base::Fail(cwd.error());
  return Join({*cwd, expanded});
}

base::Result<std::string> overrideDir(std::string_view name, const std::string& def, const Environment& sys) {
  std::string value = base::EnvValue(sys.env, name);
  // An empty variable counts as unset. The default is returned untouched, so callers must pass one
  // that is already absolute and clean. A relative override is resolved against the current
  // directory, not against the root or state folder.
  if (value.empty()) return def;
  auto abs = absolute(value, sys);
  if (!abs) return Wrap("解析 " + std::string(name) + "：", abs.error());
  return abs;
}

base::Result<std::string> findRepoRoot(std::string_view dir, const Environment& sys) {
  auto abs = absolute(dir, sys);
  if (!abs) return Wrap("解析当前目录：", abs.error());
  // Climbs one folder at a time: from "/w/a" it tests "/w/a", "/w" and "/", then gives up because
  // the parent no longer changes. The nearest matching folder wins.
  for (std::string current = *abs;;) {
    if (IsCheckoutRoot(current)) return current;
    std::string parent = Parent(current);
    if (parent == current) {
      return base::Fail(ErrorKind::kNotFound, "找不到 Tarvio 资源根目录；请设置 SELVANE_ROOT");
    }
    current = parent;
  }
}

base::Result<Paths> Resolve(std::string_view root_dir, std::string_view state_dir, std::string_view static_dir,
                            const Environment& sys) {
  // A root given by argument or variable is used without the checkout test; the search upwards
  // runs only when both are empty.
  std::string root = FirstNonEmpty(root_dir, base::EnvValue(sys.env, "SELVANE_ROOT"));
  if (root.empty()) {
    auto cwd = sys.current_dir();
    if (!cwd) return Wrap("读取当前目录：", cwd.error());
    auto found = findRepoRoot(*cwd, sys);
    if (!found) return base::Fail(found.error());
    root = *found;
  }
  auto abs_root = absolute(root, sys);
  if (!abs_root) return Wrap("解析应用资源根目录：", abs_root.error());

  Paths p;
  p.RootDir = *abs_root;
  std::string state = FirstNonEmpty(state_dir, base::EnvValue(sys.env, "SELVANE_STATE_DIR"));
  if (state.empty()) state = Join({p.RootDir, "state"});
  auto abs_state = absolute(state, sys);
  if (!abs_state) return Wrap("解析数据目录：", abs_state.error());
  p.StateDir = *abs_state;

  std::string web = FirstNonEmpty(static_dir, base::EnvValue(sys.env, "TARVIO_WEB_STATIC_DIR"));
  if (web.empty()) web = Join({p.RootDir, "apps", "server", "src", "selvane", "web", "static"});
  auto abs_static = absolute(web, sys);
  if (!abs_static) return Wrap("解析前端目录：", abs_static.error());
  p.StaticDir = *abs_static;

  const std::string& r = p.RootDir;
  const std::string& s = p.StateDir;
  p.ArtifactsDir = Join({r, "artifacts"});
  p.PiDir = Join({r, "packages", "pi-runtime"});
  const std::string exe(kExeSuffix);
  // Each row pairs a variable with its default and the field to fill. The defaults are computed
  // when the table is built, so PiDir and ArtifactsDir must be set before it.
  struct Override {
    std::string_view name;
    std::string def;
    std::string* target;
  } overrides[] = {
      {"FLOWS_DIR", Join({s, "flows"}), &p.FlowsDir},
      {"APP_GUIDES_DIR", Join({s, "app-guides"}), &p.AppGuidesDir},
      {"SKILLS_DIR", Join({s, "skills"}), &p.SkillsDir},
      {"SELVANE_PI_AGENT_DIR", Join({s, "pi-agent"}), &p.PiAgentDir},
      {"SELVANE_PI_CLI",
       Join({p.PiDir, "node_modules", "@earendil-works", "pi-coding-agent", "dist", "bundle", "cli.js"}),
       &p.PiCLIPath},
      {"SCRCPY_SERVER_PATH", Join({p.ArtifactsDir, "scrcpy-server-v3.2"}), &p.ScrcpyServerPath},
      {"ADB_PATH", Join({r, ".toolchain", "android-sdk", "platform-tools", "adb" + exe}), &p.ADBPath},
  };
  for (const auto& o : overrides) {
    auto value = overrideDir(o.name, o.def, sys);
    // overrideDir has already put the variable's name in the message, so the error is passed on
    // without another prefix.
    if (!value) return base::Fail(value.error());
    *o.target = *value;
  }

  // These paths have no variable of their own and follow the state folder. Moving SKILLS_DIR, for
  // example, leaves the staging and installed skill folders where they were.
  p.DatabasePath = Join({s, "conversations.sqlite3"});
  p.ConversationArtifactsDir = Join({s, "artifacts"});
  p.PolicyPath = Join({s, "policy.json"});
  p.GatewayConfigPath = Join({s, "model-gateways.json"});
  p.FlowSettingsPath = Join({s, "flow-settings.json"});
  p.GuideSwitchesPath = Join({s, "guide-switches.json"});
  p.SkillSwitchesPath = Join({s, "skill-switches.json"});
  p.SkillsStagingDir = Join({s, "skills-staging"});
  p.DeviceSettingsPath = Join({s, "device-settings.json"});
  p.ScreenSettingsPath = Join({s, "screen-settings.json"});
  p.InterfaceSettingsPath = Join({s, "interface-settings.json"});
  p.KeyboardsPath = Join({s, "keyboards.json"});
  p.SkillsInstalledDir = Join({s, "skills-installed"});
  // Must come after the override loop: these three files follow PiAgentDir, which
  // SELVANE_PI_AGENT_DIR may have moved out of the state folder.
  p.PiAuthPath = Join({p.PiAgentDir, "auth.json"});
  p.PiMCPConfigPath = Join({p.PiAgentDir, "mcp.json"});
  p.PiModelsPath = Join({p.PiAgentDir, "models.json"});
  p.PiSessionsDir = Join({s, "pi-sessions"});
  p.PiWorkDir = Join({s, "pi-work"});
  p.PiNodePath = Join({r, ".toolchain", "node-22", "node" + exe});
  p.PiScreenshotExtension = Join({p.PiDir, "extensions", "screenshot-window.mjs"});
  p.StaticAssetsDir = Join({p.StaticDir, "assets"});
  p.StaticIndexPath = Join({p.StaticDir, "index.html"});
  return p;
}

}  // namespace tarvio::paths
