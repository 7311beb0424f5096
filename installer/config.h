#pragma once
// The install manifest compiled into this build of the program.

#include <string_view>

namespace tarvio::installer {

std::string_view embeddedManifest();

}  // namespace tarvio::installer
