#include "installer/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

// One folder per user, whatever the environment says: two runs started
// with different XDG_RUNTIME_DIR or TMPDIR still meet at the same lock. It
// must be ours alone, or another user could hold or swap our lock.
base::Result<std::string> lockFolder() {
  std::string dir = std::string(kLockRoot) + "/tarvio-installer-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrorKind::kOther, "create " + dir + ": " + std::strerror(errno));
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::ErrorKind::kOther, dir + " is not a private folder of this user");
  }
  return dir;
}

}  // namespace

std::string lockName(std::string_view id) { return "VELkInstaller-" + base::Sha256Hex(id).substr(0, 32); }

base::Result<std::function<void()>> lockInstallation(std::string_view id) {
  auto folder = lockFolder();
  if (!folder) return base::Fail(folder.error());
  std::string path = *folder + "/" + lockName(id);
  // Close-on-exec, so an app started from here does not hold it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrorKind::kOther, "open " + path + ": " + std::strerror(errno));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return base::Fail(base::ErrorKind::kConflict, "another installer for this app is running");
  }
  return std::function<void()>([fd] { close(fd); });
}

}  // namespace tarvio::installer
