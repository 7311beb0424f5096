#pragma once
// The installer and uninstaller's run: command line, manifest check, the
// instance lock, then the install sequence (installer build) or the
// uninstall sequence (uninstaller build, always in its temporary copy).
// Every failure is one line on err, exit code 1 and, unless silent, the
// failure box; a declined question ends with 0.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "installer/dialogs.h"
#include "installer/manifest.h"
#include "installer/shell.h"

namespace tarvio::installer {

struct Setup {
  Dialogs& dialogs;
  std::ostream& err;
  std::string own_path;  // the running program's file
  ShellSetting shell;    // also the environment the run reads
};

int Run(const Manifest& manifest, const std::vector<std::string>& args, std::string_view raw, Setup& setup);

}  // namespace tarvio::installer
