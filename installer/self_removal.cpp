/*
 * Moves an uninstall out of the folder being removed and cleans up after it. temporaryUninstaller
 * copies the program to a fresh folder, runs the copy and waits for its exit code.
 * removeTemporaryUninstaller, called from that copy, has removalCommand build a shell command and
 * starts it detached. The two share responsibility for the temporary folder: the waiting process
 * deletes it after a failure, the shell after a success.
 */
#include "installer/self_removal.h"

#include <stdlib.h>

#include <filesystem>

#include "installer/interrupts.h"
#include "installer/manifest.h"
#include "installer/options.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;

// Each pass retries the deletions, so a file that cannot go yet gets another chance a second
// later. Folders are removed with rmdir alone, so one that still holds anything stays. The script
// ends early once the temporary folder is gone, whether or not the installation folder went.
constexpr std::string_view kScript = R"(n=0
while [ "$n" -lt 30 ]; do
  n=$((n + 1))
  rm -f -- "$VELK_UNINSTALL_COPY" 2>/dev/null
  if [ -n "$VELK_UNINSTALL_ORIGINAL" ]; then rm -f -- "$VELK_UNINSTALL_ORIGINAL" 2>/dev/null; fi
  if [ ! -e "$VELK_UNINSTALL_COPY" ] && { [ -z "$VELK_UNINSTALL_ORIGINAL" ] || [ ! -e "$VELK_UNINSTALL_ORIGINAL" ]; }; then
    if [ -n "$VELK_UNINSTALL_ORIGINAL" ] && [ -n "$VELK_UNINSTALL_ROOT" ]; then rmdir -- "$VELK_UNINSTALL_ROOT" 2>/dev/null; fi
    rmdir -- "$VELK_UNINSTALL_TEMP" 2>/dev/null
    if [ ! -e "$VELK_UNINSTALL_TEMP" ]; then exit 0; fi
  fi
  sleep 1
done
)";

std::string temporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since the detached shell runs in / and would resolve it
  // there.
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

std::string cleanupMarker(std::string_view id) { return "VELkCleanup-" + base::Sha256Hex(id).substr(0, 16); }

std::string_view removalScript() { return kScript; }

RemovalCommand removalCommand(const std::string& copy, const std::string& original, std::string_view id,
                              std::vector<std::string> env) {
  base::SetEnv(env, "VELK_UNINSTALL_COPY", copy);
  base::SetEnv(env, "VELK_UNINSTALL_ORIGINAL", original);
  base::SetEnv(env, "VELK_UNINSTALL_ROOT", original.empty() ? "" : fs::path(original).parent_path().string());
  base::SetEnv(env, "VELK_UNINSTALL_TEMP", fs::path(copy).parent_path().string());
  // With sh -c the argument after the script becomes $0, so the marker shows in the process's
  // arguments without being run.
  return {{"/bin/sh", "-c", std::string(kScript), cleanupMarker(id)}, std::move(env)};
}

base::Result<int> temporaryUninstaller(const std::string& own_path, const std::string& dir, bool silent,
                                       uint16_t language) {
  std::string root = temporaryRoot();
  std::string pattern = root + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
  if (!mkdtemp(pattern.data())) {
    return base::Fail(base::ErrorKind::kOther, "create a temporary folder in " + root + ": " + std::strerror(errno));
  }
  fs::path temp = pattern;
  auto remove_temp = [&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };
  fs::path copy = temp / kUninstallerName;
  auto bytes = base::ReadFile(own_path);
  base::Status written = bytes ? base::Status() : base::Fail(bytes.error());
  if (written) {
    base::AtomicWriteOptions options;
    options.mode = 0700;
    written = base::WriteFileAtomic(copy, *bytes, options);
  }
  if (!written) {
    remove_temp();
    return base::Fail(written.error());
  }
  std::vector<std::string> argv = {copy.string(), std::string(kUninstallFromFlag) + dir};
  if (silent) argv.push_back("/S");
  if (language != 0) argv.push_back("/LANG=" + std::to_string(language));
  auto status = [&] {
    IgnoredInterrupt waiting;
    return base::RunAttached(base::Command{.argv = argv, .dir = root});
  }();
  if (!status) {
    remove_temp();
    return base::Fail(status.error());
  }
  // After exit code 0 the folder stays, because the copy's own shell deletes it; a crash or
  // another code leaves that to this process.
  if (!status->Success()) remove_temp();
  return status->signal != 0 ? -1 : status->code;
}

void removeTemporaryUninstaller(const std::string& copy, const std::string& original, std::string_view id) {
  auto command = removalCommand(copy, original, id, base::CurrentEnvironment());
  (void)base::StartDetached(base::Command{.argv = command.argv, .env = command.env, .dir = "/"});
}

}  // namespace tarvio::installer
