/*
 * Reads skill folders from a local and an installed root and decides which of them are usable and
 * switched on. No list is kept: Entries scans both roots anew on each call, and Get, EnabledDirs
 * and TakenNames filter its result. A switch is held in memory under mu_ and, for an installed
 * skill, stores the ContentHash of the moment it was turned on, so a later edit turns the skill
 * off and marks it changed. Scan takes mu_ itself, so no caller may hold that lock while it asks
 * for entries.
 */
#include "server/internal/skills/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/skills/checks.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::skills {

using base::Json;
namespace fs = std::filesystem;

namespace {

// Written into an installed folder to record where it came from. Walk leaves it out at the top
// level, so it counts neither as a file of the skill nor towards its hash.
constexpr const char* kSourceFile = ".source.json";

base::Error Invalid(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

// symlink_status looks at the entry itself, so a link to a folder is not a folder here. An
// unreadable or missing path has another type and gives false.
bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool IsRegularNoLink(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

std::string Relative(const fs::path& path, const fs::path& base) { return path.lexically_relative(base).generic_string(); }

// Every entry below folder that is not a folder, links not followed, in
// byte order of their paths.
base::Result<std::vector<fs::directory_entry>> Walk(const fs::path& folder) {
  // Links and special files are returned too: ListFiles drops them, while ContentHash needs to see
  // them.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", folder.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
    auto type = it->symlink_status(ec).type();
    if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
    if (type == fs::file_type::directory) continue;
    // Depth 0 is the skill folder itself; a file of this name further down is ordinary content and
    // stays in.
    if (it.depth() == 0 && it->path().filename() == kSourceFile) continue;
    out.push_back(*it);
  }
  // A failed increment makes the iterator equal to end and so leaves the loop, which means its
  // error is seen only here.
  if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
  // The order in which a folder is read depends on the file system; the hash is fed in this order,
  // so without the sort equal folders could hash differently.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().native() < b.path().native(); });
  return out;
}

struct Split {
  std::optional<std::string> header;
  std::string body;
};

// A missing or unclosed header gives no header at all, and the whole text is then the body. The
// byte order mark and CRLF line ends go first, since either would keep the text from starting with
// the exact "---\n".
Split SplitSkillFile(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string normal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  auto trim_newlines = [](std::string s) {
    // For "\n\nBody\n" the first kept character is at 2 and the last at 5, so 5 - 2 + 1 = 4
    // characters remain. Blank lines inside the text are kept.
    size_t a = s.find_first_not_of('\n');
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of('\n') - a + 1);
  };
  if (!normal.starts_with("---\n")) return {std::nullopt, trim_newlines(normal)};
  size_t close = normal.find("\n---", 4);
  if (close == std::string::npos) return {std::nullopt, trim_newlines(normal)};
  std::string header = normal.substr(4, close - 4);
  // Steps over the newline, the three dashes and the line end after them. In "---\nname:
  // c\n---\nBody\n" close is 11, the header is the 7 characters from 4, and the body starts at 16.
  size_t body_at = close + 4 + 1;
  // When the file ends right at the closing dashes, body_at is one past the size, and substr would
  // throw.
  std::string body = body_at < normal.size() ? normal.substr(body_at) : std::string();
  return {header, trim_newlines(body)};
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// The size check counts bytes and comes first, so an overlong name never reaches the pattern.
bool ValidSkillName(const std::string& name) {
  return name.size() <= kMaxNameBytes && RE2::FullMatch(name, SkillNamePattern());
}

// Regular files only: a link is neither listed nor counted in the size, though ContentHash still
// covers it. Any failed read fails the whole list, so a caller never gets a partial one.
base::Result<std::vector<FileInfo>> ListFiles(const std::string& folder) {
  auto entries = Walk(folder);
  if (!entries) return base::Fail(entries.error());
  std::vector<FileInfo> files;
  for (const auto& e : *entries) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
    if (st.type() != fs::file_type::regular) continue;
    auto size = e.file_size(ec);
    if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
    bool exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                fs::perms::none;
    files.push_back(FileInfo{Relative(e.path(), folder), static_cast<int64_t>(size), exec});
  }
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  return files;
}

// One hit is enough: an executable bit, a place below the top-level scripts folder, or a known
// ending. The ending is lowered first, so "Run.SH" counts as ".sh".
bool HasScripts(const std::vector<FileInfo>& files) {
  static const char* const kExtensions[] = {".sh", ".bash", ".zsh", ".py", ".js",  ".mjs", ".cjs",
                                            ".ts", ".rb",   ".pl",  ".php", ".ps1", ".bat", ".cmd"};
  for (const FileInfo& f : files) {
    if (f.executable || f.path.starts_with("scripts/")) return true;
    size_t sep = f.path.find_last_of("/\\");
    std::string base = sep == std::string::npos ? f.path : f.path.substr(sep + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = base.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* known : kExtensions) {
      if (ext == known) return true;
    }
  }
  return false;
}

// Two folders with the same relative paths, file contents and link targets get the same hash
// wherever they stand, because only relative paths are fed in. SetEnabled stores the result and
// Scan compares against it, so a change to what is fed, or to its order, would turn off each
// installed skill enabled by hash.
base::Result<std::string> ContentHash(const std::string& folder) {
  auto entries = Walk(folder);
  if (!entries) return base::Fail(entries.error());
  base::InitCrypto();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto feed = [&](std::string_view bytes) { EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()); };
  for (const auto& e : *entries) {
    std::error_code ec;
    auto type = e.symlink_status(ec).type();
    feed(Relative(e.path(), folder));
    // The length is given because a view built from the bare literal would stop at the NUL and be
    // empty.
    feed(std::string_view("\0", 1));
    if (type == fs::file_type::symlink) {
      auto target = fs::read_symlink(e.path(), ec);
      if (ec) return base::Fail(base::ErrorKind::kOther, ec.message());
      // A link adds its target text, not what the target holds, so pointing it elsewhere changes
      // the hash while an edit behind it does not.
      feed("link:");
      feed(target.native());
      feed(std::string_view("\0", 1));
    } else if (type == fs::file_type::regular) {
      auto data = base::ReadFile(e.path());
      if (!data) return base::Fail(data.error());
      feed(*data);
      feed(std::string_view("\0", 1));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The one gate a skill folder passes, returning the first rule it breaks. Scan asks for the folder
// name to match, while a fetched source may keep its skill in a folder of another name, which is
// why that check is optional.
base::Result<Definition> ParseDefinition(const std::string& folder, bool check_folder_name) {
  fs::path file = fs::path(folder) / "SKILL.md";
  // A linked SKILL.md is treated like a missing one, so the text cannot come from outside the
  // folder.
  if (!IsRegularNoLink(file)) return base::Fail(Invalid("没有 SKILL.md"));
  auto text = base::ReadFile(file);
  if (!text) return base::FailWrap(text.error(), "读不了 SKILL.md：" + text.error().message());
  Split split = SplitSkillFile(std::move(*text));
  Definition def;
  def.body = split.body;
  std::string description;
  std::string folder_name = fs::path(folder).lexically_normal().filename().string();
  // A path with a final slash has an empty filename: "a/b/" gives "" first and "b" from its
  // parent.
  if (folder_name.empty()) folder_name = fs::path(folder).lexically_normal().parent_path().filename().string();
  if (split.header) {
    auto header = yamlvalue::Read(*split.header);
    if (!header) {
      return base::Fail(Invalid("SKILL.md 开头的 frontmatter 不是合法的 YAML：" + FirstLine(header.error().message())));
    }
    // A value of another type is passed over, not reported: with "name: 3" the folder name is used
    // instead, and a description that is no text ends in the missing-description error below.
    if (const auto* name = header->Find("name"); name && name->is_text()) def.name = name->text();
    if (const auto* d = header->Find("description"); d && d->is_text()) description = d->text();
    if (const auto* off = header->Find("disable-model-invocation"); off && off->is_bool()) {
      def.disable_model_invocation = off->boolean();
    }
  }
  if (def.name.empty()) def.name = folder_name;
  // Checked after the fallback, so a folder name standing in for a missing name has to keep the
  // same rules.
  if (!ValidSkillName(def.name)) {
    return base::Fail(Invalid(fmt::format("名称 {} 不合规：只能用小写字母、数字和连字符，最多 {} 个字符",
                                          base::Quote(def.name), kMaxNameBytes)));
  }
  def.description = std::string(base::TrimSpace(description));
  if (def.description.empty()) {
    return base::Fail(Invalid("缺少 description：它决定模型什么时候想到用这个 Skill，必须写"));
  }
  if (size_t n = base::RuneCount(description); n > kMaxDescriptionRunes) {
    return base::Fail(Invalid(fmt::format("description 最多 {} 个字符，现在是 {} 个", kMaxDescriptionRunes, n)));
  }
  if (check_folder_name && folder_name != def.name) {
    return base::Fail(Invalid(fmt::format("目录名 {} 和 SKILL.md 里的名称 {} 不一致", folder_name, def.name)));
  }
  auto files = ListFiles(folder);
  if (!files) return base::Fail(files.error());
  def.files = std::move(*files);
  return def;
}

// ---- the store ----

Store::Store(std::string local_dir, std::string installed_dir, std::string switches_path)
    : local_dir_(std::move(local_dir)), installed_dir_(std::move(installed_dir)), switches_path_(std::move(switches_path)) {}

// A missing or unreadable switches file is no error: the store starts with nothing enabled. A
// value that is neither null nor text discards the whole file, whereas an entry with an invalid
// name is merely skipped.
std::shared_ptr<Store> Store::NewStore(std::string local_dir, std::string installed_dir, std::string switches_path) {
  std::shared_ptr<Store> store(new Store(std::move(local_dir), std::move(installed_dir), std::move(switches_path)));
  if (store->switches_path_.empty()) return store;
  auto text = base::ReadFile(store->switches_path_);
  if (!text) return store;
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends at the
  // next check.
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("enabled") || !doc["enabled"].is_object()) return store;
  // Collected on the side, so an early return for a bad value leaves enabled_ empty and not half
  // filled.
  std::map<std::string, std::optional<std::string>> loaded;
  for (const auto& [name, value] : doc["enabled"].items()) {
    if (!value.is_null() && !value.is_string()) return store;
    if (!ValidSkillName(name)) continue;
    loaded[name] = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
  }
  store->enabled_ = std::move(loaded);
  return store;
}

std::string Store::InstallPath(const std::string& name) const { return (fs::path(installed_dir_) / name).string(); }

// An empty source marks the installed root, where the origin comes from .source.json; otherwise
// the given source applies to each folder. A folder that fails to parse still becomes an entry,
// with its error and no definition, so that it can be shown and removed.
std::vector<Entry> Store::Scan(const std::string& root, const std::string& source) const {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names with a leading dot are skipped, which also hides the installer's .new- and .old- work
    // folders while a replace is running.
    if (!name.starts_with('.') && IsRealFolder(it->path())) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  std::vector<Entry> out;
  for (const fs::path& folder : folders) {
    Entry e;
    e.name = folder.filename().string();
    e.path = folder.string();
    // An installed folder whose record is missing, broken or of another type is reported as git.
    e.source = source.empty() ? "git" : source;
    if (source.empty()) {
      if (auto text = base::ReadFile(folder / kSourceFile)) {
        Json origin = Json::parse(*text, nullptr, false);
        if (origin.is_object()) {
          e.origin = origin;
          if (origin.value("type", Json()) == "git" || origin.value("type", Json()) == "npm") e.source = origin["type"];
        }
      }
    }
    auto def = ParseDefinition(e.path, true);
    if (!def) {
      e.error = def.error().message();
      out.push_back(std::move(e));
      continue;
    }
    e.description = def->description;
    e.body = def->body;
    e.files = def->files;
    for (const auto& f : e.files) e.size += f.size;
    e.file_count = static_cast<int>(e.files.size());
    e.has_scripts = HasScripts(e.files);
    e.def = std::move(*def);
    // The outer optional says whether there is a switch at all, the inner one whether it holds a
    // hash or was stored as null.
    std::optional<std::optional<std::string>> sw;
    {
      // The lock covers the lookup alone; hashing reads every file of the skill and would hold up
      // SetEnabled for that long.
      std::shared_lock lock(mu_);
      auto it = enabled_.find(e.name);
      if (it != enabled_.end()) sw = it->second;
    }
    if (sw) {
      if (!sw->has_value() || e.source == "local") {
        e.enabled = true;
      } else {
        auto hash = ContentHash(e.path);
        // A folder that can't be hashed counts as changed, just like one whose hash differs, and
        // stays off.
        e.enabled = hash && *hash == **sw;
        e.changed = !e.enabled;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Entry> Store::Entries() const {
  std::vector<Entry> local = Scan(local_dir_, "local");
  std::vector<Entry> installed = Scan(installed_dir_, "");
  for (Entry& e : installed) {
    // Only names are compared, so a local folder with an error hides the installed one as well. A
    // hidden entry stays in the list, but is never enabled.
    bool shadowed = std::any_of(local.begin(), local.end(), [&](const Entry& l) { return l.name == e.name; });
    if (shadowed) e.shadowed = true, e.enabled = false, e.changed = false;
  }
  // Each scan is in byte order of the names already.
  local.insert(local.end(), std::make_move_iterator(installed.begin()), std::make_move_iterator(installed.end()));
  return local;
}

// Names are unique once hidden entries are skipped. An entry with an error is returned too, so
// callers that need a usable skill must look at def.
base::Result<Entry> Store::Get(const std::string& name) const {
  for (Entry& e : Entries()) {
    if (e.name == name && !e.shadowed) return std::move(e);
  }
  return base::Fail(Invalid(fmt::format("没有叫 {} 的 Skill", name)));
}

std::vector<std::string> Store::EnabledDirs() const {
  std::vector<std::string> dirs;
  for (const Entry& e : Entries()) {
    if (e.enabled && e.def) dirs.push_back(e.path);
  }
  return dirs;
}

std::map<std::string, Entry> Store::TakenNames() const {
  std::map<std::string, Entry> taken;
  for (Entry& e : Entries()) {
    // Both arguments are passed as references; the pair copies its key before it moves the entry,
    // so the name is still there when it is read.
    if (!e.shadowed) taken.emplace(e.name, std::move(e));
  }
  return taken;
}

// Turning a skill on again after an edit stores the new hash, which is how a changed skill gets
// accepted. Turning off needs no valid definition, so a broken skill can still be switched off.
base::Result<Entry> Store::SetEnabled(const std::string& name, bool on) {
  auto entry = Get(name);
  if (!entry) return base::Fail(entry.error());
  if (on && !entry->def) return base::Fail(Invalid(fmt::format("{} 有问题，不能启用：{}", name, entry->error)));
  {
    // The block ends before the final Get, because Scan locks mu_ again and would deadlock if it
    // were still held here.
    std::unique_lock lock(mu_);
    if (!on) {
      enabled_.erase(name);
    } else if (entry->source == "local") {
      enabled_[name] = std::nullopt;
    } else {
      auto hash = ContentHash(entry->path);
      if (!hash) return base::Fail(hash.error());
      enabled_[name] = *hash;
    }
    if (auto st = SaveLocked(); !st) return base::Fail(st.error());
  }
  return Get(name);
}

// Get returns the local skill when both roots have the name, so a hidden installed copy can't be
// removed while the local one exists.
base::Status Store::Uninstall(const std::string& name) {
  auto entry = Get(name);
  if (!entry) return base::Fail(entry.error());
  if (entry->source == "local") {
    return base::Fail(Invalid(fmt::format("{} 是自己写的（{}），在这里不能删：要删就删那个目录", name, local_dir_)));
  }
  std::error_code ec;
  fs::remove_all(entry->path, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", entry->path, ec.message()));
  std::unique_lock lock(mu_);
  // Erased along with the folder: a switch left behind would enable the skill at once if the same
  // contents were installed again.
  enabled_.erase(name);
  return SaveLocked();
}

// The caller holds mu_ exclusively. A null value marks a switch without a hash, the same shape
// NewStore reads back. With no path set, switches live in memory only and saving succeeds.
base::Status Store::SaveLocked() const {
  if (switches_path_.empty()) return base::Ok();
  Json map = Json::object();
  for (const auto& [name, hash] : enabled_) map[name] = hash ? Json(*hash) : Json(nullptr);
  base::AtomicWriteOptions options;
  options.temp_pattern = ".write-*";
  options.mode = 0600;
  return base::WriteJsonFileAtomic(switches_path_, Json{{"enabled", map}}, options);
}

Json Entry::ToMap(bool detailed) const {
  Json out = {{"name", name},
              {"source", source},
              {"enabled", enabled},
              {"changed", changed},
              {"shadowed", shadowed},
              {"origin", origin},
              {"description", description ? Json(*description) : Json(nullptr)},
              {"has_scripts", has_scripts},
              {"size", size},
              {"file_count", file_count},
              {"error", error.empty() ? Json(nullptr) : Json(error)}};
  // The body and file list are left out of the short form, and also for a broken skill even when
  // details are asked for; there the error field tells why.
  if (detailed && def) {
    out["body"] = body;
    Json list = Json::array();
    for (const auto& f : files) list.push_back({{"path", f.path}, {"size", f.size}, {"executable", f.executable}});
    out["files"] = std::move(list);
  }
  return out;
}

}  // namespace tarvio::skills
