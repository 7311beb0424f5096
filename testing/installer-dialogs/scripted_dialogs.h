#pragma once
// Dialogs with answers set in advance, for in-process tests of the
// installer's flows; every dialog shown is recorded by its name.

#include <functional>
#include <string>
#include <vector>

#include "installer/dialogs.h"

namespace tarvio::fakes {

class ScriptedDialogs : public installer::Dialogs {
 public:
  // The answers.
  installer::InstallChoice install{"", false, true};  // an empty folder keeps the offered one
  bool uninstall = true;
  bool close_running = true;
  bool open_app = false;
  std::function<void()> on_finished;  // runs as the completion dialog shows

  std::vector<std::string> shown;    // "confirmInstall", "runProgress", ...
  std::vector<std::string> failures;  // the failure box's messages
  std::vector<uint32_t> percents;     // what the progress dialog showed

  base::Result<installer::InstallChoice> confirmInstall(const std::string& folder, const installer::Manifest&,
                                                        const installer::DialogWords&) override {
    shown.push_back("confirmInstall");
    auto choice = install;
    if (choice.folder.empty()) choice.folder = folder;
    return choice;
  }
  base::Result<bool> confirmUninstall(const std::string&, const installer::Manifest&,
                                      const installer::DialogWords&) override {
    shown.push_back("confirmUninstall");
    return uninstall;
  }
  bool confirmRunning(const installer::Manifest&, const installer::DialogWords&) override {
    shown.push_back("confirmRunning");
    return close_running;
  }
  void showFailure(const std::string&, const base::Error& error) override {
    shown.push_back("showFailure");
    failures.push_back(error.message());
  }
  base::Result<bool> showFinished(const installer::Manifest&, const installer::DialogWords&) override {
    shown.push_back("showFinished");
    if (on_finished) on_finished();
    return open_app;
  }
  base::Status runProgress(const installer::Work& work, const installer::Manifest&,
                           const installer::DialogWords&) override {
    shown.push_back("runProgress");
    return installer::runWithProgress(work, [this](uint32_t percent) { percents.push_back(percent); },
                                      std::chrono::milliseconds(5));
  }
};

}  // namespace tarvio::fakes
