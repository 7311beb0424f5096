#pragma once
// An X server of a test's own (Xvfb on a display number it picks itself),
// so that window tests need no display from the machine and never share one.

#include <sys/types.h>

#include <memory>
#include <string>

#include "server/internal/base/error.h"
#include "server/internal/base/process.h"

namespace tarvio::xvfb {

class Server {
 public:
  // Fails when Xvfb is not installed or does not come up within 20 s.
  static base::Result<std::unique_ptr<Server>> Start();
  ~Server();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

  // Asks every shown top-level window of the process to close, as a window
  // manager's close button does (WM_DELETE_WINDOW). kNotFound while the
  // process shows no window that takes the request.
  base::Status CloseWindowsOf(pid_t pid) const;

 private:
  Server() = default;
  std::unique_ptr<base::Child> child_;
  std::string display_;
};

}  // namespace tarvio::xvfb
