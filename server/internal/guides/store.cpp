/*
 * Stores guides as files named after their package and keeps the set of switched-off packages in
 * memory. Path turns a package name into a file path and refuses invalid names, so the methods
 * that touch a guide file go through it first. Guide texts are read from disk on each call, while
 * the set is loaded once by the constructor and written back whole after a change. The mutex
 * guards only that set and its file; guide files rely on atomic replacement instead.
 */
#include "server/internal/guides/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::guides {
namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

constexpr std::string_view kGuideSuffix = ".md";
// The longest file name the file systems take.
constexpr size_t kMaxFileName = 255;

// Needs at least one dot, each followed by a letter, digit or underscore: "com.example" passes,
// "notes" and "com..x" do not. Slashes never match, so a name cannot lead out of the guides
// folder.
const RE2& PackagePattern() {
  static const RE2 pattern(R"(^[A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+)+$)");
  return pattern;
}

base::Error FileError(std::string_view what, const fs::path& path, int err) {
  return base::Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther,
                     fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

base::Result<double> ModTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(FileError("stat", path, errno));
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Any problem with the file as a whole gives an empty set. One entry that is not a string discards
// the entire list, while a string that is no valid package is skipped alone: ["com.a.b", "bad"]
// keeps "com.a.b", but ["com.a.b", 5] keeps nothing.
std::set<std::string> LoadOff(const fs::path& path) {
  std::set<std::string> off;
  if (path.empty()) return off;
  auto bytes = base::ReadFile(path);
  if (!bytes) return off;
  auto doc = base::ParseJson(*bytes);
  if (!doc || !doc->is_object() || !doc->contains("off") || !(*doc)["off"].is_array()) return off;
  const auto& list = (*doc)["off"];
  if (!std::all_of(list.begin(), list.end(), [](const base::Json& v) { return v.is_string(); })) return off;
  for (const auto& name : list) {
    if (ValidPackage(name.get<std::string>())) off.insert(name.get<std::string>());
  }
  return off;
}

}  // namespace

base::OrderedJson Guide::ToJson() const {
  return {{"package", package}, {"text", text}, {"chars", chars}, {"updated", updated}, {"enabled", enabled}};
}

base::OrderedJson Preview::ToJson() const { return {{"text", text}, {"truncated", truncated}}; }

bool ValidPackage(std::string_view package) {
  // The suffix counts towards the file name limit, which leaves 255 - 3 = 252 bytes for the
  // package.
  return package.size() + kGuideSuffix.size() <= kMaxFileName &&
         RE2::FullMatch(re2::StringPiece(package.data(), package.size()), PackagePattern());
}

// LoadOff reads the member, since the parameter has been moved from by then. This needs
// switches_path_ to stay declared before off_ in the class.
Store::Store(fs::path dir, fs::path switches_path)
    : dir_(std::move(dir)), switches_path_(std::move(switches_path)), off_(LoadOff(switches_path_)) {}

std::shared_ptr<Store> NewStore(fs::path dir, fs::path switches_path) {
  return std::make_shared<Store>(std::move(dir), std::move(switches_path));
}

base::Result<fs::path> Store::Path(std::string_view package) const {
  if (!ValidPackage(package)) {
    return base::Fail(ErrorKind::kInvalidInput, "不是有效的包名：" + base::Quote(package));
  }
  return dir_ / (std::string(package) + std::string(kGuideSuffix));
}

// Only switched-off packages are stored, so an unknown one counts as enabled. It takes the lock
// itself and must not be called with mu_ held.
bool Store::Enabled(std::string_view package) const {
  std::shared_lock lock(mu_);
  return !off_.contains(std::string(package));
}

std::optional<Preview> Store::ForPackage(std::string_view package) const { return MakePreview(package, false); }

std::optional<Preview> Store::PreviewIgnoringSwitch(std::string_view package) const {
  return MakePreview(package, true);
}

// Invalid names and read errors also end as no preview. Length is counted after trimming: 4000
// characters pass whole, 4001 are cut to 4000 and marked truncated.
std::optional<Preview> Store::MakePreview(std::string_view package, bool ignore_switch) const {
  if (!ignore_switch && !Enabled(package)) return std::nullopt;
  auto path = Path(package);
  if (!path) return std::nullopt;
  auto content = base::ReadFile(*path);
  if (!content) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(*content);
  if (trimmed.empty()) return std::nullopt;
  return Preview{std::string(base::TruncateRunes(trimmed, kMaxChars)), base::RuneCount(trimmed) > kMaxChars};
}

base::Result<std::optional<Guide>> Store::Read(std::string_view package) const {
  auto path = Path(package);
  if (!path) return base::Fail(path.error());
  auto content = base::ReadFile(*path);
  if (!content) {
    if (content.error().Is(ErrorKind::kNotFound)) return std::optional<Guide>();
    return base::Fail(content.error());
  }
  auto updated = ModTime(*path);
  if (!updated) return base::Fail(updated.error());
  Guide guide;
  guide.package = std::string(package);
  // Counted before the next line moves the content away.
  guide.chars = static_cast<int64_t>(base::RuneCount(base::TrimSpace(*content)));
  guide.text = std::move(*content);
  guide.updated = *updated;
  guide.enabled = Enabled(package);
  return std::optional<Guide>(std::move(guide));
}

base::Result<std::vector<Guide>> Store::List() const {
  std::vector<Guide> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(ErrorKind::kOther, fmt::format("read {}: {}", dir_.string(), ec.message()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(ErrorKind::kOther, fmt::format("read {}: {}", dir_.string(), ec.message()));
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kGuideSuffix)) continue;
    // "com.example.notes.md" becomes "com.example.notes", which must still be a valid package
    // because Read takes it as one.
    name.resize(name.size() - kGuideSuffix.size());
    if (ValidPackage(name)) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    auto guide = Read(name);
    if (!guide || !*guide) continue;  // one unreadable guide never hides the others
    (*guide)->text.clear();
    out.push_back(std::move(**guide));
  }
  std::sort(out.begin(), out.end(), [](const Guide& a, const Guide& b) { return a.package < b.package; });
  return out;
}

// The limits apply to the trimmed text, which is stored with one newline: "  hi " is written as
// "hi\n" and has 2 characters. The result is read back from disk, so it carries the real
// modification time and the current switch.
base::Result<Guide> Store::Save(std::string_view package, std::string_view text) {
  auto path = Path(package);
  if (!path) return base::Fail(path.error());
  std::string_view trimmed = base::TrimSpace(text);
  size_t count = base::RuneCount(trimmed);
  if (count == 0) return base::Fail(ErrorKind::kInvalidInput, "内容是空的；不想要这份指南就删除它");
  if (count > kMaxChars) {
    return base::Fail(ErrorKind::kInvalidInput, fmt::format("指南最多 {} 个字符，现在是 {} 个", kMaxChars, count));
  }
  if (auto st = base::MakeDirs(dir_); !st) return base::Fail(st.error());
  // Each save has a temporary file of its own, so two saves of one guide
  // never write into the same file; the later rename wins whole.
  base::AtomicWriteOptions options;
  options.temp_pattern = path->filename().string() + ".tmp-*";
  options.mode = 0600;
  if (auto st = base::WriteFileAtomic(*path, std::string(trimmed) + "\n", options); !st) return base::Fail(st.error());
  auto saved = Read(package);
  if (!saved) return base::Fail(saved.error());
  if (!*saved) return base::Fail(FileError("open", *path, ENOENT));  // deleted right after the save
  return std::move(**saved);
}

// The guide need not exist, so a package can be switched off beforehand. The exclusive lock is
// held through the save, so concurrent changes reach the file in the order they reach the set.
base::Status Store::SetEnabled(std::string_view package, bool on) {
  if (auto path = Path(package); !path) return base::Fail(path.error());
  std::unique_lock lock(mu_);
  if (on) {
    off_.erase(std::string(package));
  } else {
    off_.insert(std::string(package));
  }
  return SaveOffLocked();
}

base::Result<bool> Store::Delete(std::string_view package) {
  auto path = Path(package);
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0) {
    // Nothing was deleted, so the switch stays as it is.
    if (errno == ENOENT) return false;
    return base::Fail(FileError("remove", *path, errno));
  }
  std::unique_lock lock(mu_);
  off_.erase(std::string(package));
  if (auto st = SaveOffLocked(); !st) return base::Fail(st.error());
  return true;
}

// The caller must hold mu_ exclusively, as this reads off_ and replaces the file without locking.
// With no package switched off it writes an empty "off" list.
base::Status Store::SaveOffLocked() const {
  if (switches_path_.empty()) return base::Ok();
  if (auto st = base::MakeDirs(switches_path_.parent_path()); !st) return st;
  base::OrderedJson doc = {{"off", base::OrderedJson::array()}};
  for (const auto& name : off_) doc["off"].push_back(name);  // a std::set is already sorted
  base::AtomicWriteOptions options;
  options.temp_pattern = switches_path_.filename().string() + ".tmp-*";
  options.mode = 0600;
  return base::WriteJsonFileAtomic(switches_path_, doc, options);
}

}  // namespace tarvio::guides
