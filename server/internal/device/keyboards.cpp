/*
 * Puts a phone on an input method without a visible keyboard and later gives it back the one it
 * had. Quiet reads the current input method, installs the silent one if needed, switches, reads
 * the setting again to learn whether it worked, and only then notes the old one in previous_ and
 * on disk. Restore takes that note out, saves, and then acts on the phone. RestoreLeftovers runs
 * Restore for phones found silent or still noted from an earlier run. mu_ guards previous_ and
 * installTried_ and stays held during the adb commands of Quiet and Restore.
 */
#include "server/internal/device/keyboards.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/utf8.h"

namespace tarvio::device {

using base::ContextPtr;
using base::Status;

namespace {

// Ends the warnings about a failed install or switch, where the phone keeps its ordinary keyboard.
constexpr const char* kWarningTail = "；后台屏幕的输入框获得焦点时，键盘可能显示在手机主屏上";
// The closing slash makes each prefix match a whole package name: "dev.selvane.ime/.X" is refused,
// "dev.selvane.imex/.X" is not.
constexpr const char* kNeverChosen[] = {"dev.selvane.ime/", "com.github.uiautomator/", "com.rosan.ruto/"};
// The install runs with mu_ held, so work on other phones can wait this long too.
constexpr auto kInstallLimit = std::chrono::seconds(90);

// Android prints the word "null" when the setting is unset, so callers must expect that text as
// well as an empty string.
base::Result<std::string> CurrentIME(const ContextPtr& ctx, const ADB& adb) {
  auto out = adb.Shell(ctx, {"settings", "get", "secure", "default_input_method"});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

bool Chosen(std::string_view ime) {
  for (const char* prefix : kNeverChosen) {
    if (ime.starts_with(prefix)) return false;
  }
  return true;
}

// The first listed input method that is neither ours nor an automation one.
std::string Replacement(const ContextPtr& ctx, const ADB& adb) {
  // -a lists disabled input methods too, which is why Restore enables its choice before setting
  // it. A failed listing counts as an empty one.
  auto listed = adb.Shell(ctx, {"ime", "list", "-a", "-s"});
  std::string text = listed ? *listed : std::string();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string word = text.substr(start, i - start);
    // Trailing white space gives one last empty word, which must not pass as a choice.
    if (!word.empty() && Chosen(word)) return word;
  }
  return {};
}

// Entries that are not strings are skipped one by one, so a single odd value does not lose the
// other phones.
std::map<std::string, std::string> ReadRecord(const std::string& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  auto json = base::ParseJson(*text);
  if (!json || !json->is_object()) return out;
  for (const auto& [serial, ime] : json->items()) {
    if (ime.is_string()) out[serial] = ime.get<std::string>();
  }
  return out;
}

}  // namespace

// previous_ is read through statePath_, not the moved-from parameter. This relies on statePath_
// being declared before previous_ in the class.
SilentKeyboards::SilentKeyboards(std::string adb_path, std::string apk_path, std::string record_path)
    : adbPath_(std::move(adb_path)),
      apkPath_(std::move(apk_path)),
      statePath_(std::move(record_path)),
      previous_(ReadRecord(statePath_)) {}

std::shared_ptr<SilentKeyboards> NewSilentKeyboards(std::string adb_path, std::string apk_path,
                                                    std::string record_path) {
  return std::make_shared<SilentKeyboards>(std::move(adb_path), std::move(apk_path), std::move(record_path));
}

std::map<std::string, std::string> SilentKeyboards::Previous() const {
  std::lock_guard lock(mu_);
  return previous_;
}

// A non-empty result is warning text for the user. The first check comes before the lock, so
// phones of other SDK versions neither wait nor get a command.
std::string SilentKeyboards::Quiet(const ContextPtr& ctx, const std::string& serial, int sdk) {
  if (sdk != 29 && sdk != 30) return {};
  std::lock_guard lock(mu_);
  auto adb = NewADB(serial, adbPath_);
  if (!adb) return adb.error().message();
  auto before = CurrentIME(ctx, *adb);
  if (!before) return "读取手机输入法失败：" + before.error().message();
  // Returning here keeps an existing entry from being overwritten with the silent input method
  // itself.
  if (*before == kSilentIME) return {};
  if (!installed(ctx, *adb)) {
    if (auto warning = install(ctx, *adb, serial); !warning.empty()) return warning;
  }
  (void)adb->Shell(ctx, {"ime", "enable", kSilentIME});
  (void)adb->Shell(ctx, {"ime", "set", kSilentIME});
  // The results of enable and set are ignored because this second reading decides: only the silent
  // id counts as switched.
  auto now = CurrentIME(ctx, *adb);
  if (!now || *now != kSilentIME) return std::string("无法切换到静默输入法") + kWarningTail;
  // Neither value names an input method that could be set again. Without an entry, Restore picks
  // one from the phone's list.
  if (!before->empty() && *before != "null") {
    previous_[serial] = *before;
    if (auto saved = saveLocked(); !saved) return "静默输入法已启用，但无法保存原输入法：" + saved.error().message();
  }
  return {};
}

// "pm path" prints a line with "package:" for an installed package. A failed command counts as not
// installed.
bool SilentKeyboards::installed(const ContextPtr& ctx, const ADB& adb) const {
  auto out = adb.Shell(ctx, {"pm", "path", kSilentIMEPackage});
  return out && out->find("package:") != std::string::npos;
}

// Makes one attempt per serial in the life of this object. Later calls only look again, so a
// package that has arrived by other means is still used.
std::string SilentKeyboards::install(const ContextPtr& ctx, const ADB& adb, const std::string& serial) {
  if (installTried_.contains(serial)) {
    if (!installed(ctx, adb)) return std::string("静默输入法没有安装") + kWarningTail;
    return {};
  }
  // Noted before the file checks, so a missing package file uses up the attempt as well.
  installTried_.insert(serial);
  if (apkPath_.empty()) return std::string("找不到静默输入法安装包（selvane-ime.apk）") + kWarningTail;
  struct stat st;
  if (::stat(apkPath_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return fmt::format("找不到静默输入法安装包 {}{}", apkPath_, kWarningTail);
  }
  auto out = adb.RunWithTimeout(ctx, kInstallLimit, {"install", "-r", apkPath_});
  if (!out) return fmt::format("安装静默输入法失败：{}{}", out.error().message(), kWarningTail);
  // adb's own text decides, since the command can return output that reports a failure.
  if (out->find("Success") == std::string::npos) {
    return fmt::format("安装静默输入法失败：{}{}", base::TrimSpace(*out), kWarningTail);
  }
  return {};
}

// The entry is copied out before it is erased, and the record is saved before the first phone
// command, so an offline phone is forgotten as well.
Status SilentKeyboards::Restore(const ContextPtr& ctx, const std::string& serial) {
  std::lock_guard lock(mu_);
  auto adb = NewADB(serial, adbPath_);
  if (!adb) return base::Fail(adb.error());
  std::string entry;
  if (auto it = previous_.find(serial); it != previous_.end()) {
    entry = it->second;
    previous_.erase(it);
  }
  if (auto saved = saveLocked(); !saved) return saved;
  auto current = CurrentIME(ctx, *adb);
  if (!current) return base::Fail(current.error());
  // The user has chosen another keyboard meanwhile, and that choice is left alone.
  if (*current != kSilentIME) return base::Ok();
  std::string back = entry.empty() ? Replacement(ctx, *adb) : entry;
  if (!back.empty()) {
    (void)adb->Shell(ctx, {"ime", "enable", back});
    // A failed set ends the restore here, so the silent input method is not disabled while it is
    // still the current one.
    if (auto set = adb->Shell(ctx, {"ime", "set", back}); !set) return base::Fail(set.error());
  }
  auto disabled = adb->Shell(ctx, {"ime", "disable", kSilentIME});
  if (!disabled) return base::Fail(disabled.error());
  return base::Ok();
}

void SilentKeyboards::RestoreLeftovers(const ContextPtr& ctx, const std::vector<std::string>& serials) {
  for (const auto& serial : serials) {
    if (ctx->Done()) return;
    bool noted = false;
    {
      // The lock covers just this lookup. Restore takes mu_ itself, and a std::mutex cannot be
      // locked twice by one thread.
      std::lock_guard lock(mu_);
      auto it = previous_.find(serial);
      noted = it != previous_.end() && !it->second.empty();
    }
    auto adb = NewADB(serial, adbPath_);
    if (!adb) continue;
    auto current = CurrentIME(ctx, *adb);
    // A phone that does not answer is passed over with its entry kept, so a later call can still
    // restore it.
    if (!current) continue;
    // A noted phone that is no longer silent goes through Restore too: its entry is dropped and no
    // ime command is sent.
    if (*current == kSilentIME || noted) (void)Restore(ctx, serial);
  }
}

// The caller holds mu_. The whole map is written each time, so an erased phone vanishes from the
// file.
Status SilentKeyboards::saveLocked() const {
  if (statePath_.empty()) return base::Ok();
  base::OrderedJson record = base::OrderedJson::object();
  for (const auto& [serial, ime] : previous_) record[serial] = ime;
  return base::WriteJsonFileAtomic(statePath_, record,
                                   {.temp_pattern = ".keyboards-*.json", .mode = 0600, .sync = true});
}

}  // namespace tarvio::device
