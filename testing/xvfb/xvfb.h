#pragma once
// An X server of a test's own (Xvfb on a display number it picks itself),
// so that window tests need no display from the machine and never share one.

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

 private:
  Server() = default;
  std::unique_ptr<base::Child> child_;
  std::string display_;
};

}  // namespace tarvio::xvfb
