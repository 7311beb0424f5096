// installer-pack: the build step that assembles an installer.
//   installer-pack manifest STAGE ID NAME VERSION EXE [uninstall]
//       prints the manifest of a staged installation folder
//   installer-pack installer STAGE UNINSTALLER PROGRAM OUT
//       writes OUT: PROGRAM, then the ZIP of STAGE plus UNINSTALLER, then the footer
#include <cstdio>
#include <string>
#include <vector>

#include "installer/pack/pack.h"

using namespace tarvio::installer;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "installer-pack: %s\n", message.c_str());
    return 1;
  };
  if (args.size() >= 6 && args[0] == "manifest") {
    Manifest base;
    base.ID = args[2], base.Name = args[3], base.Version = args[4], base.Exe = args[5];
    base.Uninstall = args.size() > 6 && args[6] == "uninstall";
    base.Names = {{1033, base.Name}};
    auto manifest = pack::StageManifest(args[1], base);
    if (!manifest) return fail(manifest.error().message());
    if (auto valid = manifest->Validate(); !valid) return fail(valid.error().message());
    std::printf("%s\n", EncodeManifest(*manifest).c_str());
    return 0;
  }
  if (args.size() == 5 && args[0] == "installer") {
    std::string zip = args[4] + ".zip";
    if (auto st = pack::WriteZip(args[1], args[2], zip); !st) return fail(st.error().message());
    auto st = pack::WriteInstaller(args[3], zip, args[4]);
    std::remove(zip.c_str());
    if (!st) return fail(st.error().message());
    return 0;
  }
  return fail("usage: installer-pack manifest STAGE ID NAME VERSION EXE [uninstall] | "
              "installer STAGE UNINSTALLER PROGRAM OUT");
}
