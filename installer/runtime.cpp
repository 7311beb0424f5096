#include "installer/runtime.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/root.h"

namespace tarvio::installer {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

base::Error systemError(std::string_view what, int err) {
  return base::Error(base::ErrorKind::kOther, std::string(what) + ": " + std::strerror(err));
}

int openPidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int sig) { return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The program file of the process that pidfd holds; nothing when it is gone
// or its link cannot be read.
std::optional<std::string> imageOf(pid_t pid, int pidfd) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string image(4096, '\0');
  ssize_t n = readlink(link.c_str(), image.data(), image.size());
  if (n < 0 || size_t(n) == image.size()) return std::nullopt;
  image.resize(size_t(n));
  // The link was read from that id; it belongs to our process only if the
  // process still lives (an id is not reused while the pidfd holds it).
  if (signalPidfd(pidfd, 0) != 0) return std::nullopt;
  return image;
}

bool ownedByUs(pid_t pid) {
  struct stat st;
  std::string dir = "/proc/" + std::to_string(pid);
  return stat(dir.c_str(), &st) == 0 && st.st_uid == getuid();
}

}  // namespace

bool imageInDirectory(std::string_view image, std::string_view dir, const Manifest& manifest, PathStyle style) {
  if (image.ends_with(kDeletedMark)) image.remove_suffix(kDeletedMark.size());
  auto rel = relativeInside(dir, image, style);
  if (!rel || sameText(*rel, kUninstallerName, PathStyle::kWindows)) return false;
  for (const auto& file : manifest.Files) {
    if (sameText(*rel, file, style)) return true;
  }
  return false;
}

base::Result<std::vector<pid_t>> installedProcesses(const std::string& dir, const Manifest& manifest) {
  DIR* proc = opendir("/proc");
  if (!proc) return base::Fail(systemError("open /proc", errno));
  std::vector<pid_t> found;
  pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self || !ownedByUs(pid_t(pid))) continue;
    Fd pidfd(openPidfd(pid_t(pid)));
    if (pidfd.get() < 0) continue;  // gone, or not ours to open
    auto image = imageOf(pid_t(pid), pidfd.get());
    if (image && imageInDirectory(*image, dir, manifest)) found.push_back(pid_t(pid));
  }
  closedir(proc);
  return found;
}

base::Status closeInstalledProcesses(const std::vector<pid_t>& pids, const std::string& dir,
                                     const Manifest& manifest) {
  for (pid_t pid : pids) {
    Fd pidfd(openPidfd(pid));
    if (pidfd.get() < 0) {
      if (errno == ESRCH) continue;  // ended since the scan
      return base::Fail(systemError("open process " + std::to_string(pid), errno));
    }
    // The id may name another program by now.
    auto image = imageOf(pid, pidfd.get());
    if (!image || !imageInDirectory(*image, dir, manifest)) continue;
    if (signalPidfd(pidfd.get(), SIGKILL) != 0) {
      if (errno == ESRCH) continue;
      return base::Fail(systemError("terminate process " + std::to_string(pid), errno));
    }
    pollfd ready{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    int n;
    do {
      n = poll(&ready, 1, int(kExitWait.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return base::Fail(base::ErrorKind::kOther, "the running app did not exit");
  }
  return base::Ok();
}

}  // namespace tarvio::installer
