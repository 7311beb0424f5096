/*
 * Places the manifest's JSON file in the program's read-only data at build time and offers it as a
 * view.
 */
#include "installer/config.h"

// Each build names its manifest's JSON file in TARVIO_INSTALL_MANIFEST.
asm(".section .rodata\n"
    ".global tarvio_install_manifest_begin\n"
    "tarvio_install_manifest_begin:\n"
    ".incbin \"" TARVIO_INSTALL_MANIFEST "\"\n"
    ".global tarvio_install_manifest_end\n"
    "tarvio_install_manifest_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char tarvio_install_manifest_begin[];
extern "C" const char tarvio_install_manifest_end[];

namespace tarvio::installer {

// The zero byte follows the end symbol, so the view doesn't include it.
std::string_view embeddedManifest() {
  return std::string_view(tarvio_install_manifest_begin,
                          size_t(tarvio_install_manifest_end - tarvio_install_manifest_begin));
}

}  // namespace tarvio::installer
