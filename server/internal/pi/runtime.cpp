/*
 * Locates the agent's script, Node program and folders, and writes the JSON configuration the
 * agent reads. Discover copies the folder layout into a Runtime and chooses Node without checking
 * that the agent is usable; Available makes that check on the disk at the time of the call.
 * Prepare creates the folders before anything is written into them, merges the phone entry into
 * mcp.json and hands both configuration files to WriteJSON. WriteJSON fills a temporary file and
 * renames it over the target, so a failed write leaves the earlier file in place. Failures travel
 * back as error values that keep their cause.
 */
#include "server/internal/pi/runtime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/base/text.h"

extern char** environ;

namespace tarvio::pi {
namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Json;
using base::Status;

namespace {

// The last of several equal names wins, so "A=1" followed by "A=2" gives "2". Each entry is split
// at its first '=', so "A=b=c" gives "b=c". A variable set to nothing gives an empty string, not
// nullopt.
std::optional<std::string> Lookup(const std::vector<std::string>& environment, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == name) found = entry.substr(eq + 1);
  }
  return found;
}

// Links are followed, and whatever is not a folder counts, so a device or a pipe passes too.
bool IsFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Error SysError(int err) { return Error(ErrorKind::kOther, std::strerror(err)); }

std::unexpected<Error> Wrapf(const Error& cause, std::string message) {
  return base::FailWrap(cause, std::move(message));
}

Status MakeAgentDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st) {
    return Wrapf(st.error(), fmt::format("创建 Pi 目录 {}：{}", dir, st.error().message()));
  }
  return base::Ok();
}

// The file's bytes; none when it does not exist.
base::Result<std::optional<std::string>> ReadConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as no configuration. Other failures are reported, so that Prepare
    // does not replace a file it could not read.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError(errno));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken before close, which may change errno.
      Error cause = SysError(errno);
      ::close(fd);
      return Fail(cause);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// A file of zero bytes is a parse error here, unlike one that is missing or holds null.
base::Result<Json> ParseConfig(const std::string& bytes) {
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalidInput, e.what());
  }
}

}  // namespace

std::vector<std::string> ServerEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> FindOnPath(const std::string& name, const std::vector<std::string>& environment) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const std::string& path) { return IsFile(path) && ::access(path.c_str(), X_OK) == 0; };
  // A name with a slash is not searched for on the PATH and is returned as given, even when
  // relative.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  std::string path_list = Lookup(environment, "PATH").value_or("");
  size_t start = 0;
  // The "<=" lets a trailing colon count as an empty entry, meaning the current folder: in "/bin:"
  // the second round starts at 5, the length, and tries ".". An empty or unset PATH tries "." once
  // in the same way.
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    fs::path dir = end > start ? fs::path(path_list.substr(start, end - start)) : fs::path(".");
    std::string candidate = (dir / name).string();
    if (executable(candidate)) {
      std::error_code ec;
      fs::path abs = fs::absolute(candidate, ec);
      return ec ? candidate : abs.lexically_normal().string();
    }
    start = end + 1;
  }
  return std::nullopt;
}

Runtime Discover(const paths::Paths& paths) { return Discover(paths, ServerEnvironment()); }

Runtime Discover(const paths::Paths& paths, const std::vector<std::string>& environment) {
  Runtime rt;
  rt.PiDir = paths.PiDir;
  rt.CLI = paths.PiCLIPath;
  rt.AgentDir = paths.PiAgentDir;
  rt.MCPConfigPath = paths.PiMCPConfigPath;
  rt.ModelsPath = paths.PiModelsPath;
  rt.SessionsDir = paths.PiSessionsDir;
  rt.WorkDir = paths.PiWorkDir;
  rt.ADBPath = paths.ADBPath;
  rt.ScrcpyServerPath = paths.ScrcpyServerPath;
  rt.ScreenshotExtension = paths.PiScreenshotExtension;

  // The order is the override, then the installed Node, then the PATH. An override is taken
  // unchecked, and the bare "node" at the end leaves it to Available to report that nothing was
  // found.
  std::string node = Lookup(environment, "SELVANE_NODE").value_or("");
  if (!node.empty()) {
    rt.Node = node;
  } else if (IsFile(paths.PiNodePath)) {
    rt.Node = paths.PiNodePath;
  } else {
    rt.Node = FindOnPath("node", environment).value_or("node");
  }
  rt.Offline = Lookup(environment, "SELVANE_PI_OFFLINE").value_or("") == "1";
  return rt;
}

Status Runtime::Available() const {
  if (!Exists(CLI)) {
    return Fail(ErrorKind::kUnavailable, fmt::format("Pi is not installed ({} missing); run scripts/setup-pi.sh", CLI));
  }
  // A backslash marks a path as well, so "C:\x\node.exe" is looked up as a file and not searched
  // for on the PATH.
  bool is_path = fs::path(Node).is_absolute() || Node.find('\\') != std::string::npos;
  if (is_path) {
    if (!IsFile(Node)) return Fail(ErrorKind::kUnavailable, fmt::format("Node runtime is unavailable at {}", Node));
    return base::Ok();
  }
  // This searches the PATH of the running process, not the environment that was given to Discover.
  if (!FindOnPath(Node, ServerEnvironment())) {
    return Fail(ErrorKind::kUnavailable, fmt::format("Node runtime {} is not on PATH", base::Quote(Node)));
  }
  return base::Ok();
}

Status Runtime::Prepare(const std::string& mcp_url, const std::optional<Json>& models) const {
  for (const auto& dir : {AgentDir, SessionsDir, WorkDir}) {
    if (auto st = MakeAgentDir(dir); !st) return st;
  }

  Json config = Json::object();
  auto read = ReadConfig(MCPConfigPath);
  if (!read) return Wrapf(read.error(), fmt::format("读取 Pi MCP 配置 {}：{}", MCPConfigPath, read.error().message()));
  if (*read) {
    auto parsed = ParseConfig(**read);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      Error cause = parsed ? Error(ErrorKind::kInvalidInput,
                                   fmt::format("content is a JSON {}, not an object", parsed->type_name()))
                           : parsed.error();
      return Wrapf(cause, fmt::format("读取 Pi MCP 配置 {}：{}", MCPConfigPath, cause.message()));
    }
    // A file holding only null counts as empty.
    if (parsed->is_object()) config = std::move(*parsed);
  }

  Json servers = Json::object();
  // An "mcpServers" that is not an object is dropped and replaced by a new one.
  if (auto it = config.find("mcpServers"); it != config.end() && it->is_object()) servers = *it;
  // The entry is replaced whole, so members of an earlier "phone" do not survive. ${PHONE_TOKEN}
  // is written literally, which keeps the token itself out of the file.
  servers["phone"] = Json{
      {"url", mcp_url},
      {"headers", Json{{"Authorization", "Bearer ${PHONE_TOKEN}"}}},
      {"exposure", "direct"},
      {"timeout", 3600},
  };
  config["mcpServers"] = std::move(servers);
  // When writing the models fails afterwards, the new mcp.json stays in place.
  if (auto st = WriteJSON(MCPConfigPath, config); !st) return st;
  if (models) return WriteJSON(ModelsPath, *models);
  return base::Ok();
}

Status WriteJSON(const fs::path& path, const Json& value) {
  std::string bytes = base::DumpJsonIndented(value) + "\n";

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string random = base::HexEncode(base::RandomBytes(8).value_or(std::to_string(::getpid())));
  // The temporary file lies in the target's own folder because rename cannot move a file between
  // file systems.
  fs::path temp = dir / fmt::format(".tarvio-pi-{}.tmp", random);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error cause = SysError(errno);
    return Wrapf(cause, fmt::format("创建 Pi 配置临时文件：{}", cause.message()));
  }
  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto fail = [&](std::string_view what, int err, bool close_file) -> Status {
    Error cause = SysError(err);
    if (close_file) ::close(fd);
    ::unlink(temp.c_str());
    return Wrapf(cause, fmt::format("{}：{}", what, cause.message()));
  };
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("设置 Pi 配置权限", errno, true);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("写入 Pi 配置", errno, true);
    // A write of zero bytes would otherwise repeat this loop without end.
    if (n == 0) return fail("写入 Pi 配置", EIO, true);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The bytes are flushed before the rename, so that a crash after it does not leave the target's
  // name on unwritten data.
  if (::fsync(fd) != 0) return fail("同步 Pi 配置", errno, true);
  // The descriptor is not closed again after a failed close, as its number may by then belong to
  // another file.
  if (::close(fd) != 0) return fail("关闭 Pi 配置", errno, false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("安装 Pi 配置", errno, false);
  return base::Ok();
}

}  // namespace tarvio::pi
