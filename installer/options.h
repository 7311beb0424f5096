#pragma once
// The installer's command line: switches in any case, "/D=" taking the rest
// of the line as the folder, as the raw line quotes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::installer {

struct Options {
  bool silent = false;         // "/S": no dialogs, no prompts, no error box
  bool relaunch = false;       // "/RELAUNCH": start the app after a silent install
  std::string directory;       // "/D="
  std::string uninstallFrom;   // "--velk-uninstall-from=", for the temporary copy
  uint16_t language = 0;       // "/LANG=", a Windows language ID; 0 when not given
};

inline constexpr std::string_view kUninstallFromFlag = "--velk-uninstall-from=";

struct Arguments {
  Options options;  // as far as parsed, also on error
  base::Status status;
};

// args: the arguments after the program path; raw: the whole command line
// as the system keeps it ("" where there is none).
Arguments arguments(const std::vector<std::string>& args, std::string_view raw);

// The "/D=" folder of a raw command line, when it has one.
std::optional<std::string> rawDirectory(std::string_view raw);

// The process's raw command line; this platform keeps none, so argv decides.
std::string rawCommandLine();

}  // namespace tarvio::installer
