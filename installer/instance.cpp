#include "installer/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

constexpr std::string_view kBusy = "another installer for this app is running";

// Ours alone, or another user could hold or swap our lock.
bool privateFolder(const std::string& dir) {
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

base::Status makeTemporaryFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrorKind::kOther, "create " + dir + ": " + std::strerror(errno));
  }
  if (!privateFolder(dir)) return base::Fail(base::ErrorKind::kOther, dir + " is not a private folder of this user");
  return base::Ok();
}

// The descriptor holding the lock in `folder`; a conflict when another run
// holds it.
base::Result<int> lockIn(const std::string& folder, std::string_view id) {
  std::string path = folder + "/" + lockName(id);
  // Close-on-exec, so an app started from here does not hold it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrorKind::kOther, "open " + path + ": " + std::strerror(errno));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return base::Fail(base::ErrorKind::kConflict, std::string(kBusy));
  }
  return fd;
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

}  // namespace

std::string lockName(std::string_view id) { return "VELkInstaller-" + base::Sha256Hex(id).substr(0, 32); }

std::string InstanceLock::runtimeFolder() const { return roots_.runtime + "/" + std::to_string(getuid()); }

std::string InstanceLock::temporaryFolder() const {
  return roots_.temporary + "/tarvio-installer-" + std::to_string(getuid());
}

base::Result<std::function<void()>> InstanceLock::lock(std::string_view id) const {
  // The runtime folder is the system's to make; one that is not the user's
  // private folder is passed over.
  std::vector<std::string> folders;
  if (privateFolder(runtimeFolder())) folders.push_back(runtimeFolder());
  auto temporary = makeTemporaryFolder(temporaryFolder());
  if (temporary) folders.push_back(temporaryFolder());
  if (folders.empty()) return base::Fail(temporary.error());

  std::vector<int> held;
  std::optional<base::Error> failed;
  for (const std::string& folder : folders) {
    auto fd = lockIn(folder, id);
    if (fd) {
      held.push_back(*fd);
      continue;
    }
    if (fd.error().kind() == base::ErrorKind::kConflict) {
      closeAll(held);
      return base::Fail(fd.error());
    }
    failed = fd.error();
  }
  if (held.empty()) return base::Fail(*failed);
  return std::function<void()>([held] { closeAll(held); });
}

base::Result<std::function<void()>> lockInstallation(std::string_view id) { return InstanceLock().lock(id); }

}  // namespace tarvio::installer
