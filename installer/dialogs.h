#pragma once
// Everything the installer shows a person: the install, uninstall, progress
// and completion dialogs and the two message boxes, behind one interface.
// A declined question is an answer, not an error. The progress logic is
// shared: the work runs on its own thread inside withCOM while the dialog
// follows its percentage, and the dialog ends only after the work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "installer/archive.h"
#include "installer/manifest.h"
#include "installer/words.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

struct InstallChoice {
  std::string folder;
  bool desktop = false;
  bool install = false;
};

using Work = std::function<base::Status(const Progress& progress)>;

// The dialogs get a manifest whose Name is the display name.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual base::Result<InstallChoice> confirmInstall(const std::string& folder, const Manifest& manifest,
                                                     const DialogWords& words) = 0;
  virtual base::Result<bool> confirmUninstall(const std::string& folder, const Manifest& manifest,
                                              const DialogWords& words) = 0;
  // Asked from the work's thread while the progress dialog runs.
  virtual bool confirmRunning(const Manifest& manifest, const DialogWords& words) = 0;
  virtual void showFailure(const std::string& title, const base::Error& error) = 0;
  virtual base::Result<bool> showFinished(const Manifest& manifest, const DialogWords& words) = 0;
  virtual base::Status runProgress(const Work& work, const Manifest& manifest, const DialogWords& words) = 0;
};

// done × 100 / total; a total of 0 leaves the percentage as it was.
uint32_t progressPercent(uint32_t previous, int64_t done, int64_t total);

// Runs work on a thread of its own inside withCOM and calls tick with the
// percentage about every interval, and once more at the end; returns the
// work's result once it has ended.
base::Status runWithProgress(const Work& work, const std::function<void(uint32_t percent)>& tick,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(200));

// The dialogs as text: buttons answered by their words (or numbers), the
// checkbox as yes/no, the folder button asking for a path, end of input as
// Cancel, progress printed as it changes.
class TerminalDialogs : public Dialogs {
 public:
  TerminalDialogs(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  base::Result<InstallChoice> confirmInstall(const std::string& folder, const Manifest& manifest,
                                             const DialogWords& words) override;
  base::Result<bool> confirmUninstall(const std::string& folder, const Manifest& manifest,
                                      const DialogWords& words) override;
  bool confirmRunning(const Manifest& manifest, const DialogWords& words) override;
  void showFailure(const std::string& title, const base::Error& error) override;
  base::Result<bool> showFinished(const Manifest& manifest, const DialogWords& words) override;
  base::Status runProgress(const Work& work, const Manifest& manifest, const DialogWords& words) override;

 private:
  // The index of the chosen button; nothing at end of input.
  std::optional<size_t> choose(const std::vector<std::string>& buttons);
  std::optional<std::string> readLine();

  std::istream& in_;
  std::ostream& out_;
  // Held by a question so progress lines wait until it is answered.
  std::mutex terminal_;
};

}  // namespace tarvio::installer
