/*
 * Asks the installer's questions and shows its progress as text on a pair of streams. The
 * questions print numbered buttons and read a line through choose, where the end of input counts
 * as no choice. runWithProgress runs the work on a second thread while the calling thread reports
 * the percentage. Because the work may ask a question meanwhile, the dialogs share the terminal_
 * lock, which keeps a progress line from breaking into a question.
 */
#include "installer/dialogs.h"

#include <condition_variable>
#include <istream>
#include <ostream>
#include <thread>

#include "installer/pathnames.h"
#include "installer/shell.h"
#include "server/internal/base/utf8.h"

namespace tarvio::installer {

// Rounds down, so 91 of 92 bytes gives 98 and 100 appears only once done reaches total. Without a
// positive total the previous value stays, which also avoids dividing by zero.
uint32_t progressPercent(uint32_t previous, int64_t done, int64_t total) {
  if (total <= 0) return previous;
  return uint32_t(uint64_t(done) * 100 / uint64_t(total));
}

// Calls tick on the caller's thread about once per interval and once more at the end. Only
// percent, an atomic, is shared without mu; result and finished are written under it.
base::Status runWithProgress(const Work& work, const std::function<void(uint32_t)>& tick,
                             std::chrono::milliseconds interval) {
  std::atomic<uint32_t> percent{0};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  base::Status result;
  std::thread worker([&] {
    auto status = withCOM([&] {
      return work([&](int64_t done, int64_t total) {
        percent.store(progressPercent(percent.load(), done, total));
      });
    });
    std::lock_guard lock(mu);
    result = std::move(status);
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // wait_for returns false when the interval passes before the work ends. The lock is released
    // around tick, so a slow tick doesn't hold up the worker's finish.
    while (!cv.wait_for(lock, interval, [&] { return finished; })) {
      lock.unlock();
      tick(percent.load());
      lock.lock();
    }
  }
  worker.join();
  // Shows the last value even when the work ended before the first interval was over.
  tick(percent.load());
  return result;
}

std::optional<std::string> TerminalDialogs::readLine() {
  std::string line;
  if (!std::getline(in_, line)) return std::nullopt;
  return std::string(base::TrimSpace(line));
}

// Returns the button's index, counted from 0 although the labels start at 1: typing 2 gives 1. The
// button's text works too, and an answer that fits neither prints the buttons again.
std::optional<size_t> TerminalDialogs::choose(const std::vector<std::string>& buttons) {
  while (true) {
    for (size_t i = 0; i < buttons.size(); ++i) out_ << (i ? "  " : "") << "[" << i + 1 << "] " << buttons[i];
    out_ << "\n> " << std::flush;
    auto line = readLine();
    if (!line) return std::nullopt;
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (sameText(*line, buttons[i], PathStyle::kWindows) || *line == std::to_string(i + 1)) return i;
    }
  }
}

namespace {

void header(std::ostream& out, const std::string& title, const std::string& instruction, const std::string& content) {
  out << "== " << title << " ==\n" << instruction << "\n" << content << "\n";
}

bool yes(std::string_view answer) {
  for (const char* word : {"y", "yes", "ok", "1"}) {
    if (sameText(answer, word, PathStyle::kWindows)) return true;
  }
  return false;
}

}  // namespace

base::Result<InstallChoice> TerminalDialogs::confirmInstall(const std::string& folder, const Manifest& manifest,
                                                            const DialogWords& words) {
  std::lock_guard lock(terminal_);
  InstallChoice choice{folder, false, false};
  while (true) {
    header(out_, manifest.Name, words.Install + " " + manifest.Name, choice.folder);
    auto pressed = choose({words.Cancel, words.Install, words.Browse});
    // Cancel and the end of input return the choice with install still false.
    if (!pressed || *pressed == 0) return choice;
    if (*pressed == 2) {
      out_ << words.Browse << " " << std::flush;
      auto path = readLine();
      // An empty line keeps the folder shown before; either way the question is asked again with
      // the current folder.
      if (path && !path->empty()) choice.folder = *path;
      continue;
    }
    out_ << words.Desktop << "? [yes/no] " << std::flush;
    auto answer = readLine();
    // An answer that yes() doesn't know, or the end of input, means no desktop; the install itself
    // was already chosen.
    choice.desktop = answer && yes(*answer);
    choice.install = true;
    return choice;
  }
}

base::Result<bool> TerminalDialogs::confirmUninstall(const std::string& folder, const Manifest& manifest,
                                                     const DialogWords& words) {
  std::lock_guard lock(terminal_);
  header(out_, manifest.Name, words.Uninstall + " " + manifest.Name, folder);
  auto pressed = choose({words.Cancel, words.Uninstall});
  return pressed && *pressed == 1;
}

bool TerminalDialogs::confirmRunning(const Manifest& manifest, const DialogWords& words) {
  std::lock_guard lock(terminal_);
  out_ << "\n== " << manifest.Name << " ==\n" << runningText(words, manifest.Name) << "\n";
  auto pressed = choose({"OK", words.Cancel});
  // OK comes first here, so agreement is index 0, whereas in the other questions index 0 is the
  // button that declines.
  return pressed && *pressed == 0;
}

void TerminalDialogs::showFailure(const std::string& title, const base::Error& error) {
  std::lock_guard lock(terminal_);
  out_ << "== " << title << " ==\n" << error.message() << "\n" << std::flush;
}

base::Result<bool> TerminalDialogs::showFinished(const Manifest& manifest, const DialogWords& words) {
  std::lock_guard lock(terminal_);
  header(out_, manifest.Name, manifest.Name, words.Done);
  auto pressed = choose({words.Close, words.Open});
  return pressed && *pressed == 1;
}

base::Status TerminalDialogs::runProgress(const Work& work, const Manifest& manifest, const DialogWords& words) {
  {
    // Released before the work starts: a question asked from the worker thread needs this lock and
    // would otherwise wait for good.
    std::lock_guard lock(terminal_);
    header(out_, manifest.Name, manifest.Name, words.Working);
    out_ << std::flush;
  }
  std::optional<uint32_t> shown;
  auto status = runWithProgress(work, [&](uint32_t percent) {
    // A question of the work holds the terminal; the line waits for it.
    std::unique_lock lock(terminal_, std::try_to_lock);
    // When the lock is taken, shown stays unchanged, so a later tick prints the current
    // percentage. shown starts empty, so 0 is printed once too.
    if (!lock || shown == percent) return;
    shown = percent;
    out_ << percent << "%\n" << std::flush;
  });
  std::lock_guard lock(terminal_);
  out_ << "[" << words.Close << "]\n" << std::flush;
  return status;
}

}  // namespace tarvio::installer
