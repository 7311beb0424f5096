#pragma once
// A folder opened as a confined root: every path is relative to it, and
// nothing it names can reach outside it, neither by ".." nor by a link. Each
// create, rename or removal names one element relative to an opened folder,
// since the system calls that do those follow links inside longer paths.

#include <memory>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"

namespace tarvio::installer {

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.Take()) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  int Take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class Root {
 public:
  // Fails with an error of kind kNotFound when the folder does not exist.
  static base::Result<Root> Open(const std::string& dir);

  // The folder at rel ("" or "." for the root itself), created with its
  // parents (mode 0755) when create is set.
  base::Result<Fd> OpenDir(std::string_view rel, bool create) const;

  const std::string& path() const { return path_; }

 private:
  Root(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// rel split at its last "/": the folder part ("" at the top) and the name.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view rel);

}  // namespace tarvio::installer
