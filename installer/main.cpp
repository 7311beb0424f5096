// The installer and uninstaller of one product, as its embedded manifest
// says: "Uninstall [/S] [/RELAUNCH] [/LANG=id] [/D=folder]".
#include <filesystem>
#include <iostream>

#include "installer/config.h"
#include "installer/flow.h"
#include "installer/options.h"

using namespace tarvio::installer;

int main(int argc, char** argv) {
  auto manifest = DecodeManifest(embeddedManifest());
  if (!manifest) {
    std::cerr << manifest.error().message() << "\n";
    return 1;
  }
  std::error_code ec;
  auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  TerminalDialogs dialogs(std::cin, std::cout);
  Setup setup{dialogs, std::cerr, own.string(), {}};
  if (ec) {
    std::cerr << "cannot find the program's own file: " << ec.message() << "\n";
    return 1;
  }
  return Run(*manifest, std::vector<std::string>(argv + 1, argv + argc), rawCommandLine(), setup);
}
