#pragma once
// The adb command layer: one handle per phone serial with runners for plain
// adb commands, phone shell commands and raw byte output, plus the phone-level
// operations that need nothing but adb.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"

namespace tarvio::device {

inline constexpr base::Duration kRunLimit = std::chrono::seconds(60);
inline constexpr base::Duration kExecOutLimit = std::chrono::seconds(20);
inline constexpr base::Duration kStateLimit = std::chrono::seconds(10);

// One phone of adb's device list: "serial", "state" and every key:value
// field of its line.
using Device = std::map<std::string, std::string>;

// Where a gallery screenshot went: "how" ("system" or "frame"), "folder"
// ("DCIM/Screenshots") and "file".
using GalleryShot = std::map<std::string, std::string>;

// A shell command's exit code and combined output.
struct ShellOutcome {
  int ExitCode = 0;
  std::string Output;
};

// The adb handle on one serial. Immutable; safe to share between threads,
// since every call starts an adb process of its own.
struct ADB {
  std::string Serial;  // kept exactly as given
  std::string Path;    // the adb program

  // adb -s SERIAL args..., under `limit` unless ctx has a deadline of its
  // own. Returns stdout and stderr together, in write order.
  base::Result<std::string> RunWithTimeout(const base::ContextPtr& ctx, base::Duration limit,
                                           const std::vector<std::string>& args) const;
  base::Result<std::string> Run(const base::ContextPtr& ctx, const std::vector<std::string>& args) const;
  // One phone shell command: every word is quoted, so the phone's shell
  // takes it literally. Combined output.
  base::Result<std::string> Shell(const base::ContextPtr& ctx, const std::vector<std::string>& words) const;
  // As Shell, but a non-zero exit is an outcome, not an error (for probes
  // such as `test -e`). Errors are adb failing to run or the context ending.
  base::Result<ShellOutcome> ShellStatus(const base::ContextPtr& ctx, const std::vector<std::string>& words) const;
  // Several phone shell commands in one adb round trip, for fixed commands
  // the caller reads together and that may run twice. Each command's words
  // are quoted as Shell quotes them; each command is followed by a newline,
  // the batch's marker and its exit status, by which the answer is split
  // again. An answer that does not split (a shell without printf, an output
  // that held the marker after all) is read again one command at a time, as
  // ShellStatus reads them. One outcome per command, in order; errors are
  // adb failing to run or the context ending.
  base::Result<std::vector<ShellOutcome>> ShellBatch(const base::ContextPtr& ctx,
                                                     const std::vector<std::vector<std::string>>& commands) const;
  // The error Shell gives when `words` ends with this (failed) outcome.
  base::Error ShellFailure(const std::vector<std::string>& words, const ShellOutcome& outcome) const;
  // adb exec-out words...: stdout byte for byte (stderr only in errors).
  base::Result<std::string> ExecOut(const base::ContextPtr& ctx, const std::vector<std::string>& words) const;
  // adb's word for this phone ("device", "offline", ...), "unknown" for a
  // line without a state and "absent" when adb does not list it.
  base::Result<std::string> State(const base::ContextPtr& ctx) const;
};

base::Result<ADB> NewADB(std::string serial, const std::string& configured_adb);

// Ends each command's output in a ShellBatch answer, on a line of its own
// with a space and the exit status after it: this prefix and random hex
// fresh for each batch, so that no app's text can foresee it.
inline constexpr std::string_view kBatchMarkerPrefix = "@@tarvio-exit-";

// A ShellBatch answer split at `marker` into `count` outcomes; an error when
// it holds a different number of parts.
base::Result<std::vector<ShellOutcome>> SplitBatchAnswer(std::string_view answer, std::string_view marker,
                                                         size_t count);

// Quotes one word for the phone's shell: 'it'\''s', '' for an empty word.
std::string ShellQuote(std::string_view word);

base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx, const std::string& configured_adb,
                                              bool restart);
// Waits until the phone is back in state "device" (after a reboot, say).
base::Status WaitForDevice(const base::ContextPtr& ctx, const std::string& serial, const std::string& configured_adb,
                           base::Duration limit);

// The phone's own screenshot (the screenshot key), found in its gallery.
base::Result<GalleryShot> CaptureSystemScreenshot(const base::ContextPtr& ctx, const std::string& serial,
                                                  const std::string& configured_adb);
// A frame of display `display_id` saved into the phone's gallery as JPEG.
base::Result<GalleryShot> CaptureDisplayScreenshot(const base::ContextPtr& ctx, const std::string& serial,
                                                   const std::string& configured_adb, int display_id);

// Where adb is: ADB_PATH, else the configured location, else the search path.
base::Result<std::string> FindADB(const std::string& configured_adb);

}  // namespace tarvio::device
