#include <string>
#include <vector>

#include "server/internal/app/app.h"
#include "server/internal/app/watchers.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  tarvio::app::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvio::app::Main(args, tarvio::paths::ProcessEnvironment());
}
