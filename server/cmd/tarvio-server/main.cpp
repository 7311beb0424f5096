#include <string>
#include <vector>

#include "server/internal/app/app.h"
#include "server/internal/app/watchers.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  tarvio::app::BlockStopSignals();
  // A log pipe whose reader went away (the desktop program crashed) must
  // turn into failed writes, not end the server before it has closed down.
  tarvio::base::IgnoreSigpipe();
  // Ahead of curl and GStreamer's DTLS, which would set OpenSSL up with its
  // exit-time teardown.
  tarvio::base::InitCrypto();
  tarvio::app::RaiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvio::app::Main(args, tarvio::paths::ProcessEnvironment());
}
