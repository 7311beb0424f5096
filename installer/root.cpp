/*
 * Opens and creates folders below one held descriptor without letting a path lead outside it.
 * Root::OpenDir goes down one element at a time, making it if asked, and has OpenBeneath resolve
 * the path so far from the root again. Fd owns each descriptor on the way.
 */
#include "installer/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvio::installer {
namespace {

// Resolves rel below dirfd only: no "..", absolute or magic link out.
int OpenBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  // The kernel gives EAGAIN when a rename or mount running alongside keeps it from proving that
  // ".." stayed inside; trying again is the expected answer.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

base::Error SystemError(std::string_view what, std::string_view path, int err) {
  auto kind = err == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kOther;
  return base::Error(kind, std::string(what) + " " + std::string(path) + ": " + std::strerror(err));
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Take();
  }
  return *this;
}

// "a/b/c" gives "a/b" and "c". The views point into rel's text.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

base::Result<Root> Root::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError("open", dir, errno));
  return Root(Fd(fd), dir);
}

base::Result<Fd> Root::OpenDir(std::string_view rel, bool create) const {
  Fd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  std::string prefix;
  size_t start = 0;
  while (start < rel.size() && rel != ".") {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string element(rel.substr(start, end - start));
    // EEXIST is fine: the open below decides whether it is a folder.
    if (create && ::mkdirat(current.get(), element.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(SystemError("mkdir", rel.substr(0, end), errno));
    }
    prefix += prefix.empty() ? element : "/" + element;
    // Starting from the root lets a link such as a/l -> ../b work while it stays inside.
    int next = OpenBeneath(fd_.get(), prefix);
    if (next < 0) return base::Fail(SystemError("open", prefix, errno));
    current = Fd(next);
    start = end + 1;
  }
  return current;
}

}  // namespace tarvio::installer
