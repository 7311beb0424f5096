#include "desktop/state_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvio::desktop {
namespace {

// An open-file-description lock on byte 0.
bool LockByte(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

base::Result<std::unique_ptr<StateLock>> acquireStateLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::ErrorKind::kOther, "打开桌面锁: open " + path + ": " + std::strerror(errno));
  }
  if (!LockByte(fd, F_WRLCK)) {
    std::string cause = std::strerror(errno);
    ::close(fd);
    return base::Fail(base::ErrorKind::kConflict, "桌面应用已在使用此数据目录，或无法获取锁: " + cause);
  }
  return std::unique_ptr<StateLock>(new StateLock(fd));
}

void StateLock::Release() {
  if (fd_ < 0) return;
  LockByte(fd_, F_UNLCK);
  ::close(fd_);
  fd_ = -1;
}

StateLock::~StateLock() { Release(); }

}  // namespace tarvio::desktop
