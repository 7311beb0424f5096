#include "server/internal/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "server/internal/base/random.h"

namespace tarvio::base {
namespace fs = std::filesystem;

namespace {

Error SysError(std::string_view what, const fs::path& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error(kind, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

std::string TempName(const fs::path& path, const std::string& pattern) {
  std::string p = pattern.empty() ? "." + path.filename().string() + ".tmp-*" : pattern;
  auto random = RandomBytes(6);
  std::string unique = random ? HexEncode(*random) : std::to_string(::getpid());
  auto star = p.rfind('*');
  if (star == std::string::npos) return p + unique;
  return p.substr(0, star) + unique + p.substr(star + 1);
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kOther, std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status MakeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = MakeDirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST is fine only when a folder (perhaps made meanwhile) stands there.
    if (err != EEXIST) return Fail(SysError("mkdir", dir, err));
    if (!fs::is_directory(dir, ec)) return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  fs::path dir = path.parent_path();
  if (auto st = MakeDirs(dir); !st) return st;
  fs::path temp = (dir.empty() ? fs::path(".") : dir) / TempName(path, options.temp_pattern);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return Fail(SysError("create", temp, errno));
  ::fchmod(fd, options.mode);
  Status st = WriteAll(fd, bytes);
  if (st && options.sync && ::fsync(fd) != 0) st = Fail(SysError("sync", temp, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", temp, errno));
  if (st && options.exclusive) {
    if (::link(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      st = Fail(err == EEXIST ? Error(ErrorKind::kConflict, fmt::format("create {}: {}", path.string(), std::strerror(err)))
                              : SysError("link", path, err));
    }
    ::unlink(temp.c_str());
    return st;
  }
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Fail(SysError("rename", temp, errno));
  if (!st) ::unlink(temp.c_str());
  return st;
}

Status WriteJsonFileAtomic(const fs::path& path, const Json& value, const AtomicWriteOptions& options) {
  return WriteFileAtomic(path, DumpJsonIndented(value) + "\n", options);
}

Status WriteJsonFileAtomic(const fs::path& path, const OrderedJson& value, const AtomicWriteOptions& options) {
  return WriteFileAtomic(path, DumpJsonIndented(value) + "\n", options);
}

Result<std::string> ReadFile(const fs::path& path) {
  // Plain reads, so a folder or a failing read is an error rather than an
  // empty or cut-off text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(SysError("read", path, EISDIR));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarvio::base
