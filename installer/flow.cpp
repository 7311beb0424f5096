/*
 * Carries a setup program from its arguments to its exit code, as installer or as uninstaller. Run
 * parses and validates, opens the user's hive inside withCOM and hands over to a Flow, which takes
 * the installation lock and goes one of the two ways. Questions come first; the changes then run
 * as one block of steps through work, with or without a progress dialog. Errors travel back as
 * statuses to Run, where failed reports them and a cancellation ends quietly.
 */
#include "installer/flow.h"

#include <filesystem>
#include <mutex>

#include "installer/archive.h"
#include "installer/entries.h"
#include "installer/instance.h"
#include "installer/interrupts.h"
#include "installer/options.h"
#include "installer/payload.h"
#include "installer/registry.h"
#include "installer/runtime.h"
#include "installer/self_removal.h"
#include "installer/user_path.h"
#include "installer/words.h"
#include "server/internal/base/process.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;

// Marks a declined question among the errors: cancelledError carries it, and Run looks for it to
// return 0 without a failure message.
constexpr std::string_view kCancelled = "installation_cancelled";

base::Error cancelledError() { return base::Error(base::ErrorKind::kCancelled, "installation cancelled", std::string(kCancelled)); }
base::Status fail(std::string message) { return base::Fail(base::ErrorKind::kOther, std::move(message)); }

// Runs a function when the scope ends.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

// Holds references to what Run owns, so it must not outlive that call. Dialogs get shown_ with the
// display name, while registry entries, files and the default folder use manifest_, whose name
// does not change with the language.
class Flow {
 public:
  Flow(const Manifest& manifest, const Options& options, Setup& setup, Registry& registry)
      : manifest_(manifest), options_(options), setup_(setup), registry_(registry) {
    // A language of 0 means none was chosen, and the user's own is looked up.
    uint16_t language = options.language ? options.language : userLanguage(setup.shell.env);
    words_ = installerWords(language, manifest);
    shown_ = manifest;
    shown_.Name = displayName(language, manifest);
  }

  // An uninstaller started without uninstallFrom passes the job to a temporary copy, along with
  // its own folder, and takes over the exit code. It returns before the lock is taken, leaving
  // that to a run that does the removal itself.
  base::Status run() {
    if (manifest_.Uninstall && options_.uninstallFrom.empty()) {
      if (!options_.directory.empty() || options_.relaunch) {
        return fail("the uninstaller does not take installation options");
      }
      auto code = temporaryUninstaller(setup_.own_path, fs::path(setup_.own_path).parent_path().string(),
                                       options_.silent, options_.language);
      if (!code) return base::Fail(code.error());
      exit_code_ = *code;
      return base::Ok();
    }
    if (!manifest_.Uninstall && !options_.uninstallFrom.empty()) {
      return fail("this is an installer, not an uninstaller");
    }
    auto release = lockInstallation(manifest_.ID);
    if (!release) return base::Fail(release.error());
    // Keeps the lock through questions and work alike and gives it back on each way out.
    Deferred unlock{*release};
    return manifest_.Uninstall ? uninstall() : install();
  }

  int exitCode() const { return exit_code_; }

 private:
  base::Status work(const Work& steps) {
    if (options_.silent) return steps([](int64_t, int64_t) {});
    return setup_.dialogs.runProgress(steps, shown_, words_);
  }

  // Runs as a step of the work, before any file is touched, so a refusal changes nothing and comes
  // back through work as a cancellation. A silent run closes the program without asking.
  base::Status stopApp(const std::string& dir) {
    auto pids = installedProcesses(dir, manifest_);
    if (!pids) return base::Fail(pids.error());
    if (pids->empty()) return base::Ok();
    if (!options_.silent && !setup_.dialogs.confirmRunning(shown_, words_)) return base::Fail(cancelledError());
    return closeInstalledProcesses(*pids, dir, manifest_);
  }

  base::Status uninstall() {
    fs::path own(setup_.own_path);
    // The program deletes its own copy at the end, so it has to be running from a temporary folder
    // and not from the installed one.
    if (!own.parent_path().filename().string().starts_with(kTemporaryPrefix)) {
      return fail("the uninstaller runs from its temporary copy");
    }
    const std::string dir = options_.uninstallFrom;
    const std::string key = manifest_.UninstallKey();
    // The uninstall entry may describe another folder than the one being removed. In that case
    // just the files in dir go, and shortcuts, Path, declarations and the entry stay.
    bool registered = sameDirectory(registry_.readString(key, kInstallLocation), dir, setup_.shell.style);
    bool removed = false;
    std::once_flag started;
    // Both an interrupt and the end of the scope can get here; the first call decides and the
    // other does nothing. Success passes on the installed uninstaller's path, failure an empty
    // one.
    auto remove_copy = [&](bool succeeded) {
      std::call_once(started, [&] {
        removeTemporaryUninstaller(setup_.own_path, succeeded ? joinPath(dir, kUninstallerName) : "", manifest_.ID);
      });
    };
    // An interrupted removal counts as failed: the installed uninstaller stays.
    Interrupts interrupted{[&] { remove_copy(false); }};
    Deferred cleanup{[&] { remove_copy(removed); }};
    if (!options_.silent) {
      auto confirmed = setup_.dialogs.confirmUninstall(dir, shown_, words_);
      if (!confirmed) return base::Fail(confirmed.error());
      // Declining returns Ok but leaves removed false, so the temporary copy goes and the
      // installed uninstaller stays.
      if (!*confirmed) return base::Ok();
    }
    auto status = work([&](const Progress&) -> base::Status {
      if (auto stopped = stopApp(dir); !stopped) return stopped;
      if (!registered) return RemoveFiles(dir, true, manifest_);
      if (auto links = shortcuts(dir, false, true, manifest_, setup_.shell); !links) return links;
      std::string path_dir = registry_.readString(key, kPathAddedDir);
      if (!path_dir.empty()) {
        auto changed = updatePath(registry_, path_dir, true, setup_.shell.style, setup_.shell.env);
        if (!changed) return base::Fail(changed.error());
      }
      if (auto declarations = removeDeclarations(registry_, manifest_, setup_.shell.style); !declarations) {
        return declarations;
      }
      if (auto files = RemoveFiles(dir, true, manifest_); !files) return files;
      // The entry goes last: it holds the Path folder and the declaration records that the steps
      // above read, and after an error it is still there for another attempt.
      return registry_.deleteTree(key);
    });
    // Has to be set before the return, since cleanup reads it when the scope ends.
    removed = status.has_value();
    return status;
  }

  base::Status install() {
    // Opened before the first question, so an unusable payload is reported before the person has
    // answered anything.
    auto payload = OpenPayload(setup_.own_path);
    if (!payload) return base::Fail(payload.error());
    auto dir = installationDirectory(registry_, options_.directory, manifest_, setup_.shell.env, setup_.shell.style);
    if (!dir) return base::Fail(dir.error());
    bool desktop = false;
    if (!options_.silent) {
      auto choice = setup_.dialogs.confirmInstall(*dir, shown_, words_);
      if (!choice) return base::Fail(choice.error());
      if (!choice->install) return base::Ok();
      desktop = choice->desktop;
      // The dialog may return another folder, so it goes through the same resolving again: it is
      // made absolute, and a volume root is refused.
      dir = installationDirectory(registry_, choice->folder, manifest_, setup_.shell.env, setup_.shell.style);
      if (!dir) return base::Fail(dir.error());
    }
    auto status = work([&](const Progress& progress) { return installInto(*dir, **payload, desktop, progress); });
    if (!status) return status;
    // The relaunch option counts in silent runs; otherwise the answer in the closing dialog
    // replaces it.
    bool open = options_.relaunch;
    if (!options_.silent) {
      auto chosen = setup_.dialogs.showFinished(shown_, words_);
      if (!chosen) return base::Fail(chosen.error());
      open = *chosen;
    }
    if (!open) return base::Ok();
    auto started = base::StartDetached(base::Command{.argv = {joinPath(*dir, manifest_.Exe)}, .dir = *dir});
    if (!started) return base::Fail(started.error());
    return base::Ok();
  }

  // The program is stopped before its files are replaced. pathRecord must come before
  // registerUninstall, because it reads the earlier Path folder that registerUninstall then
  // overwrites or deletes.
  base::Status installInto(const std::string& dir, const Payload& payload, bool desktop, const Progress& progress) {
    if (auto stopped = stopApp(dir); !stopped) return stopped;
    if (auto extracted = Extract(dir, payload, progress, manifest_); !extracted) return extracted;
    if (auto declared = registerDeclarations(registry_, dir, manifest_, setup_.shell.style); !declared) {
      return declared;
    }
    if (auto links = shortcuts(dir, desktop, false, manifest_, setup_.shell); !links) return links;
    auto recorded = pathRecord(dir);
    if (!recorded) return base::Fail(recorded.error());
    return registerUninstall(registry_, dir, *recorded, manifest_, setup_.shell.style);
  }

  // The Path folder to record: an earlier one stays only while it is still
  // this folder and wanted; a folder the user put there is never recorded.
  base::Result<std::string> pathRecord(const std::string& dir) {
    // Say /opt/a was recorded and the program now goes to /opt/b with Command set: /opt/a leaves
    // the Path, /opt/b is added and recorded. Reinstalling into /opt/a adds nothing and keeps the
    // record. If nothing was recorded and the folder is already on the Path, the result is empty,
    // and uninstalling will leave that Path entry alone.
    const auto style = setup_.shell.style;
    std::string previous = registry_.readString(manifest_.UninstallKey(), kPathAddedDir);
    std::string record = previous;
    if (!previous.empty() && (!manifest_.Command || !sameDirectory(previous, dir, style))) {
      auto removed = updatePath(registry_, previous, true, style, setup_.shell.env);
      if (!removed) return base::Fail(removed.error());
      // Without this, a new folder that is already on the Path would leave the old one recorded.
      record.clear();
    }
    if (manifest_.Command) {
      auto added = updatePath(registry_, dir, false, style, setup_.shell.env);
      if (!added) return base::Fail(added.error());
      if (*added) record = dir;
    }
    return record;
  }

  const Manifest& manifest_;
  const Options& options_;
  Setup& setup_;
  Registry& registry_;
  DialogWords words_;
  Manifest shown_;
  // Stays 0 unless the temporary uninstaller supplied a code; errors are turned into exit codes by
  // Run.
  int exit_code_ = 0;
};

// Writes the message to err even in a silent run, where just the dialog is left out.
int failed(const base::Error& error, bool silent, const Manifest& manifest, Setup& setup) {
  setup.err << error.message() << "\n" << std::flush;
  if (!silent) setup.dialogs.showFailure(manifest.Name, error);
  return 1;
}

}  // namespace

// Arguments are parsed first because the silent option decides how later errors are shown. The
// manifest is validated before its ID and names reach the lock, the registry or a path.
int Run(const Manifest& manifest, const std::vector<std::string>& args, std::string_view raw, Setup& setup) {
  Arguments parsed = arguments(args, raw);
  if (!parsed.status) return failed(parsed.status.error(), parsed.options.silent, manifest, setup);
  const Options& options = parsed.options;
  if (auto valid = manifest.Validate(); !valid) return failed(valid.error(), options.silent, manifest, setup);
  int exit_code = 0;
  auto status = withCOM([&]() -> base::Status {
    auto hive_path = userHivePath(setup.shell.env);
    if (!hive_path) return base::Fail(hive_path.error());
    auto hive = openFileHive(*hive_path);
    Registry registry(*hive);
    Flow flow(manifest, options, setup, registry);
    auto result = flow.run();
    // Copied out here because flow ends with the lambda.
    exit_code = flow.exitCode();
    return result;
  });
  if (!status) {
    if (status.error().Is(kCancelled)) return 0;
    return failed(status.error(), options.silent, manifest, setup);
  }
  return exit_code;
}

}  // namespace tarvio::installer
