/*
 * Writes files whole, reads them whole and clears away temporary files that interrupted writes
 * left. A write creates the parent folders, fills a uniquely named temporary file beside the
 * target, and only then renames or links it into place, so readers of the target see the old
 * content or the complete new one. The cleanup recognises those temporary names by a pattern with
 * the same "*" that the writer replaced. System call failures come back as errors carrying the
 * path and the system's text, while the cleanup only logs them.
 */
#include "server/internal/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/base/random.h"

namespace tarvio::base {
namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument because later calls such as close may change errno. Only
// ENOENT becomes kNotFound.
Error SysError(std::string_view what, const fs::path& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error(kind, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

std::string TempName(const fs::path& path, const std::string& pattern) {
  std::string p = pattern.empty() ? "." + path.filename().string() + ".tmp-*" : pattern;
  auto random = RandomBytes(6);
  // Six random bytes give twelve hexadecimal digits, the default count in TempLeftovers.
  std::string unique = random ? HexEncode(*random) : std::to_string(::getpid());
  // The last star is the one replaced: for a target named "a*b" the default pattern is
  // ".a*b.tmp-*", and the star from the file name has to stay.
  auto star = p.rfind('*');
  if (star == std::string::npos) return p + unique;
  return p.substr(0, star) + unique + p.substr(star + 1);
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Fail(ErrorKind::kOther, std::strerror(errno));
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status MakeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  // The root folder is its own parent, and a bare relative name has an empty one; both end the
  // recursion.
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
  // The temporary file must be on the target's file system, since neither rename nor link works
  // across two of them.
  fs::path temp = (dir.empty() ? fs::path(".") : dir) / TempName(path, options.temp_pattern);
  // O_EXCL refuses a name that already exists, so no other writer's file is opened. The umask may
  // take bits from the mode given here, which is why fchmod sets it again.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  if (fd < 0) return Fail(SysError("create", temp, errno));
  ::fchmod(fd, options.mode);
  Status st = WriteAll(fd, bytes);
  // Syncing comes before the rename, so that after a crash the target's name does not stand for
  // content that never reached the disk.
  if (st && options.sync && ::fsync(fd) != 0) st = Fail(SysError("sync", temp, errno));
  // The descriptor is closed even after a failed write, but the first error is the one kept.
  if (::close(fd) != 0 && st) st = Fail(SysError("close", temp, errno));
  if (st && options.exclusive) {
    // link fails with EEXIST when the target exists, so checking and creating are one step. The
    // temporary name is then removed either way; after a success the content lives on under the
    // target's name.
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

namespace {

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Matches `name` against the pattern's rest; "{file}" takes any non-empty
// text, tried from the shortest.
bool MatchLeftover(std::string_view name, std::string_view pattern, size_t digits) {
  constexpr std::string_view kFile = "{file}";
  size_t star = pattern.find('*');
  // npos is the largest size_t, so min picks the earlier wildcard and gives npos only when there
  // is neither.
  size_t wild = std::min(star, pattern.find(kFile));
  if (wild == std::string_view::npos) return name == pattern;
  if (!name.starts_with(pattern.substr(0, wild))) return false;
  name.remove_prefix(wild);
  // The star takes exactly `digits` characters, so a shorter or longer random part fails here or
  // in the text after it.
  if (wild == star) {
    return name.size() >= digits && IsLowerHex(name.substr(0, digits)) &&
           MatchLeftover(name.substr(digits), pattern.substr(wild + 1), digits);
  }
  // With ".{file}.tmp-*" and ".a.tmp-b.tmp-0123456789ab", taking "a" fails because "b.tmp-012345"
  // is not hexadecimal; the loop goes on until "a.tmp-b" is taken and the rest fits.
  for (size_t taken = 1; taken <= name.size(); ++taken) {
    if (MatchLeftover(name.substr(taken), pattern.substr(wild + kFile.size()), digits)) return true;
  }
  return false;
}

void RemoveLeftoversIn(const fs::path& dir, const TempLeftovers& leftovers) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so links need the second check to be skipped.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!IsTempLeftover(it->path().filename().string(), leftovers)) continue;
    // ENOENT means the file is already gone, which is the wanted result.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      Logf("remove {}: {}", it->path().string(), std::strerror(errno));
    }
  }
}

}  // namespace

bool IsTempLeftover(std::string_view name, const TempLeftovers& leftovers) {
  return MatchLeftover(name, leftovers.pattern, leftovers.digits);
}

void RemoveTempLeftovers(const TempLeftovers& leftovers) {
  RemoveLeftoversIn(leftovers.dir, leftovers);
  if (!leftovers.subfolders) return;
  std::error_code ec;
  for (fs::directory_iterator it(leftovers.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) RemoveLeftoversIn(it->path(), leftovers);
  }
}

Result<std::string> ReadFile(const fs::path& path) {
  // Plain reads, so a folder or a failing read is an error rather than an
  // empty or cut-off text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  // A folder can be opened for reading, so it is caught here and reported as EISDIR. If fstat
  // itself fails, the read below decides.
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
      // Saved first, since close may overwrite errno.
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
