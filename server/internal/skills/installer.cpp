#include "server/internal/skills/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/netproxy/proxy.h"
#include "server/internal/skills/checks.h"

namespace tarvio::skills {

using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr int kPreviewIdTries = 4;

base::Error Invalid(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }
base::Error FsError(const fs::path& path, const std::error_code& ec) {
  return base::Error(base::ErrorKind::kOther, fmt::format("{}: {}", path.string(), ec.message()));
}

bool RegularNoLink(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Preview ids and the suffix of a replaced folder: six random bytes in hex.
bool RandomHex(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// package.json is read as SKILL.md is: a regular file, not a link, within
// the source's size limit; nullopt for any other.
std::optional<std::string> ReadPackageFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSourceBytes) {
    text.emplace();
    char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || static_cast<int64_t>(text->size()) + n > kMaxSourceBytes) {
        text.reset();
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// A kill between the two renames of a replace leaves the old copy aside and
// no installed folder; a killed copy leaves its work folder. The old copy
// goes back where its new one is missing; every other leftover goes.
void RecoverReplaces(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".old-") || name.starts_with(".new-")) leftovers.push_back(it->path());
  }
  std::sort(leftovers.begin(), leftovers.end());
  constexpr size_t kPrefix = 5, kSuffix = 13;  // ".old-", "-" + RandomHex
  for (const fs::path& path : leftovers) {
    std::string name = path.filename().string();
    if (name.starts_with(".old-") && name.size() > kPrefix + kSuffix && name[name.size() - kSuffix] == '-' &&
        RandomHex(std::string_view(name).substr(name.size() - kSuffix + 1))) {
      fs::path home = root / name.substr(kPrefix, name.size() - kPrefix - kSuffix);
      if (ValidSkillName(home.filename().string()) &&
          fs::symlink_status(home, ec).type() == fs::file_type::not_found) {
        fs::rename(path, home, ec);
        if (!ec) continue;
      }
    }
    fs::remove_all(path, ec);
  }
}

struct TreeStats {
  int files = 0;
  int64_t bytes = 0;
  int links = 0;
};

base::Result<TreeStats> Stats(const fs::path& folder) {
  TreeStats stats;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) return base::Fail(FsError(folder, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(FsError(folder, ec));
    auto status = it->symlink_status(ec);
    if (ec) return base::Fail(FsError(it->path(), ec));
    if (status.type() == fs::file_type::symlink) {
      ++stats.links;
    } else if (status.type() == fs::file_type::regular) {
      ++stats.files;
      stats.bytes += static_cast<int64_t>(it->file_size(ec));
      if (ec) return base::Fail(FsError(it->path(), ec));
    }
  }
  if (ec) return base::Fail(FsError(folder, ec));
  return stats;
}

std::vector<std::string> WalkSkills(const fs::path& folder, int depth) {
  if (RegularNoLink(folder / "SKILL.md")) return {folder.string()};
  std::vector<std::string> out;
  if (depth <= 0) return out;
  std::vector<fs::path> children;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') || name == "node_modules") continue;
    if (it->symlink_status(ec).type() == fs::file_type::directory) children.push_back(it->path());
  }
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    auto found = WalkSkills(child, depth - 1);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Copies a candidate without links, ".git" folders and ".source.json" files.
base::Status CopySkill(const fs::path& from, const fs::path& to) {
  if (auto st = base::MakeDirs(to); !st) return st;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
  if (ec) return base::Fail(FsError(from, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(FsError(from, ec));
    auto status = it->symlink_status(ec);
    if (ec) return base::Fail(FsError(it->path(), ec));
    fs::path target = to / it->path().lexically_relative(from);
    std::string name = it->path().filename().string();
    if (status.type() == fs::file_type::directory) {
      if (name == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (auto st = base::MakeDirs(target); !st) return st;
      continue;
    }
    if (status.type() != fs::file_type::regular || name == ".source.json") continue;
    if (auto st = base::MakeDirs(target.parent_path()); !st) return st;
    int in = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", it->path().string(), std::strerror(errno)));
    mode_t mode = static_cast<mode_t>(status.permissions() & fs::perms::mask) & 0777;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", target.string(), std::strerror(err)));
    }
    bool ok = ::fchmod(out, mode) == 0;
    char buf[64 * 1024];
    for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        done += w > 0 ? w : 0;
      }
    }
    int err = errno;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", target.string(), std::strerror(err)));
  }
  if (ec) return base::Fail(FsError(from, ec));
  return base::Ok();
}

std::string LocalTime(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s = text;
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  return s.substr(0, s.size() - 2) + ":" + s.substr(s.size() - 2);
}

Json NullIfEmpty(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// ---- discovery ----

base::Result<std::vector<std::string>> Discover(const std::string& root, const std::string& subpath) {
  fs::path base = subpath.empty() ? fs::path(root) : fs::path(root) / subpath;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return base::Fail(Invalid("来源目录不存在"));
  fs::path real_base = fs::canonical(base, ec);
  if (ec || !Within(real_root, real_base)) return base::Fail(Invalid("来源里没有子目录 " + subpath));

  std::vector<std::string> found;
  if (RegularNoLink(base / "SKILL.md")) {
    found.push_back(base.string());
  } else {
    Json doc;
    if (auto text = ReadPackageFile(base / "package.json")) {
      if (auto parsed = base::ParseJson(*text)) doc = std::move(*parsed);
    }
    // Walked in place: a copy recurses once per nesting level.
    if (const Json& listed = base::Member(base::Member(doc, "pi"), "skills"); listed.is_array()) {
      for (const Json& item : listed) {
        if (!item.is_string()) continue;
        std::string rel = item.get<std::string>();
        if (fs::path(rel).is_absolute() || rel.find('\\') != std::string::npos) {
          return base::Fail(Invalid("package.json 的 pi.skills 必须是来源内的相对路径"));
        }
        fs::path joined = (base / rel).lexically_normal();
        // "lib/" and "lib" are one folder.
        if (joined.filename().empty()) joined = joined.parent_path();
        fs::path real = fs::canonical(joined, ec);
        if (ec) continue;
        if (!Within(real_base, real)) return base::Fail(Invalid("package.json 的 pi.skills 不能指向来源目录以外"));
        auto walked = WalkSkills(joined, kSearchDepth);
        found.insert(found.end(), walked.begin(), walked.end());
      }
    }
    for (const fs::path& start : {base / "skills", base}) {
      auto walked = WalkSkills(start, kSearchDepth);
      found.insert(found.end(), walked.begin(), walked.end());
    }
  }
  // A folder that resolves outside the source (a link git checked out) is
  // never read.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& folder : found) {
    fs::path real = fs::canonical(folder, ec);
    if (ec || !Within(real_root, real)) continue;
    if (seen.insert(folder).second) out.push_back(folder);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the installer ----

std::shared_ptr<Installer> Installer::NewInstaller(std::shared_ptr<Store> store, std::string staging_dir,
                                                   const std::string& node_path,
                                                   std::optional<std::vector<std::string>> base_env, UnixNow now) {
  std::shared_ptr<Installer> in(new Installer());
  in->store_ = std::move(store);
  in->staging_dir_ = std::move(staging_dir);
  std::error_code ec;
  fs::remove_all(in->staging_dir_, ec);
  (void)base::MakeDirs(in->staging_dir_);
  RecoverReplaces(in->store_->InstalledDir());
  in->npm_ = "npm";
  if (!node_path.empty() && (fs::path(node_path).is_absolute() || node_path.find('\\') != std::string::npos)) {
    fs::path npm = fs::path(node_path).parent_path() / "npm";
    if (fs::exists(npm, ec) && !fs::is_directory(npm, ec)) in->npm_ = npm.string();
  }
  in->base_env_ = base_env ? std::move(*base_env) : base::CurrentEnvironment();
  in->now_ = now ? std::move(now) : [] { return static_cast<int64_t>(std::time(nullptr)); };
  return in;
}

std::vector<std::string> Installer::Env(const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::vector<std::string> env = netproxy::ApplyEnv(base_env_);
  for (const auto& [key, value] : extra) base::SetEnv(env, key, value);
  return env;
}

base::Result<Installer::Fresh> Installer::NewPreviewDir() {
  if (auto st = base::MakeDirs(staging_dir_); !st) return base::Fail(st.error());
  for (int i = 0; i < kPreviewIdTries; ++i) {
    auto bytes = base::RandomBytes(6);
    if (!bytes) return base::Fail(bytes.error());
    std::string id = base::HexEncode(*bytes);
    fs::path dir = fs::path(staging_dir_) / id;
    if (::mkdir(dir.c_str(), 0700) == 0) return Fresh{id, dir.string(), (dir / "source").string()};
    if (errno != EEXIST) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  return base::Fail(base::ErrorKind::kOther, "生成预览目录失败");
}

base::Result<Preview> Installer::PreviewGit(const std::string& spec_in, const std::string& ref_in,
                                            const std::string& subpath_in) {
  std::string spec(base::TrimSpace(spec_in));
  auto url = GitURL(spec);
  if (!url) return base::Fail(url.error());
  auto ref = CleanRef(ref_in);
  if (!ref) return base::Fail(ref.error());
  auto subpath = CleanSubpath(subpath_in);
  if (!subpath) return base::Fail(subpath.error());
  auto fresh = NewPreviewDir();
  if (!fresh) return base::Fail(fresh.error());
  auto env = Env({{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", "true"}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}});
  std::vector<std::string> argv = {"git", "-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never",
                                   "-c", "protocol.https.allow=always", "-c", "protocol.ssh.allow=always",
                                   "clone", "--quiet", "--depth", "1", "--no-tags", "--no-recurse-submodules"};
  if (!ref->empty()) argv.insert(argv.end(), {"--branch", *ref});
  argv.insert(argv.end(), {"--", *url, fresh->source});
  auto clone = RunCommand(kCommandLimit, fresh->dir, env, argv);
  if (!clone.ok) {
    Cancel(fresh->id);
    return base::Fail(Invalid("拉取 Git 仓库失败：" + SafeCommandError(clone.output)));
  }
  auto head = RunCommand(kCommandLimit, fresh->dir, env, {"git", "-C", fresh->source, "rev-parse", "HEAD"});
  if (!head.ok) {
    Cancel(fresh->id);
    return base::Fail(Invalid("读 Git 提交号失败：" + SafeCommandError(head.output)));
  }
  std::error_code ec;
  fs::remove_all(fs::path(fresh->source) / ".git", ec);
  return Finish(*fresh, "git", spec, *ref, *subpath, std::string(base::TrimSpace(head.output)));
}

base::Result<Preview> Installer::PreviewNPM(const std::string& spec_in) {
  std::string spec(base::TrimSpace(spec_in));
  if (!RE2::FullMatch(spec, NpmSpecPattern())) {
    return base::Fail(Invalid("npm 只收注册表上的包名，可以带版本或 tag（不收 git+、file:、http: 和路径）"));
  }
  auto fresh = NewPreviewDir();
  if (!fresh) return base::Fail(fresh.error());
  auto fail = [&](std::string message) {
    Cancel(fresh->id);
    return base::Fail(Invalid(std::move(message)));
  };
  auto env = Env({{"npm_config_update_notifier", "false"}, {"npm_config_ignore_scripts", "true"}});
  auto pack = RunCommand(kCommandLimit, fresh->dir, env,
                         {npm_, "pack", spec, "--ignore-scripts", "--json", "--pack-destination", fresh->dir});
  if (!pack.ok) return fail("下载 npm 包失败：" + SafeCommandError(pack.output));
  Json list = Json::parse(pack.output, nullptr, false);
  if (!list.is_array() || list.empty() || !list[0].is_object()) return fail("npm 没有给出可用的包信息");
  const Json& info = list[0];
  auto text = [&](const char* key) { return info.contains(key) && info[key].is_string() ? info[key].get<std::string>() : ""; };
  fs::path tarball = fs::path(fresh->dir) / fs::path(text("filename")).filename();
  std::error_code ec;
  auto status = fs::symlink_status(tarball, ec);
  if (text("filename").empty() || ec || status.type() != fs::file_type::regular ||
      static_cast<int64_t>(fs::file_size(tarball, ec)) > kMaxTarballBytes || ec) {
    return fail(fmt::format("包超过 {} MB 或无法读取", kMaxTarballBytes >> 20));
  }
  if (auto st = ExtractTarball(tarball, fresh->source); !st) {
    Cancel(fresh->id);
    return base::Fail(st.error());
  }
  fs::remove(tarball, ec);
  return Finish(*fresh, "npm", spec, "", "", text("name") + "@" + text("version"));
}

base::Result<Preview> Installer::Finish(const Fresh& fresh, std::string type, std::string spec, std::string ref,
                                        std::string subpath, std::string resolved) {
  auto fail = [&](base::Error error) {
    Cancel(fresh.id);
    return base::Fail(std::move(error));
  };
  auto stats = Stats(fresh.source);
  if (!stats || stats->bytes > kMaxSourceBytes) return fail(Invalid(fmt::format("来源超过 {} MB，不收", kMaxSourceBytes >> 20)));
  auto folders = Discover(fresh.source, subpath);
  if (!folders) return fail(folders.error());
  if (folders->empty()) {
    return fail(Invalid(fmt::format("在这个来源里没有找到 Skill（要有一个含 {} 的目录，深度不超过 {} 层）", "SKILL.md",
                                    kSearchDepth)));
  }
  auto taken = store_->TakenNames();
  std::set<std::string> seen;
  Preview preview{fresh.id, std::move(type), std::move(spec), std::move(ref), std::move(subpath),
                  std::move(resolved), {}, now_() + kPreviewSeconds, fresh.source};
  for (const std::string& folder : *folders) {
    Candidate c;
    std::string rel = fs::path(folder).lexically_relative(fresh.source).generic_string();
    c.path = rel.empty() ? "." : rel;
    c.directory = folder;
    auto def = ParseDefinition(folder, false);
    auto folder_stats = Stats(folder);
    if (!folder_stats) {
      c.error = folder_stats.error().message();
    } else if (!def) {
      c.error = def.error().message();
    } else {
      c.name = def->name, c.description = def->description, c.body = def->body;
      c.files = def->files;
      c.has_scripts = HasScripts(def->files);
      c.size = folder_stats->bytes;
      if (folder_stats->files > kMaxCandidateFiles || folder_stats->bytes > kMaxCandidateBytes) {
        c.error = fmt::format("太大：{} 个文件、{} KB（上限 {} 个、{} MB）", folder_stats->files, folder_stats->bytes / 1024,
                              kMaxCandidateFiles, kMaxCandidateBytes >> 20);
      }
      if (seen.contains(def->name) && c.error.empty()) c.error = "和这个来源里另一个 Skill 重名：" + def->name;
      seen.insert(def->name);
      if (auto it = taken.find(def->name); it != taken.end()) {
        c.exists = "installed";
        if (it->second.source == "local") {
          c.exists = "local";
          c.error = fmt::format("仓库里已经有自己写的 {}，同名的装不了", def->name);
        }
      }
      c.definition = std::move(*def);
    }
    if (folder_stats && folder_stats->links > 0) {
      c.warnings.push_back(fmt::format("有 {} 个符号链接，安装时不会带上", folder_stats->links));
    }
    preview.candidates.push_back(std::move(c));
  }
  std::lock_guard lock(mu_);
  SweepLocked();
  previews_[preview.id] = preview;
  return preview;
}

base::Result<std::vector<std::string>> Installer::Install(const std::string& id, const std::vector<std::string>& paths,
                                                          bool update) {
  Preview preview;
  {
    std::lock_guard lock(mu_);
    SweepLocked();
    auto it = previews_.find(id);
    if (it == previews_.end()) return base::Fail(Invalid("这次预览已经过期了，请重新预览"));
    preview = it->second;
  }
  std::vector<const Candidate*> chosen;
  std::set<std::string> given;
  for (const std::string& path : paths) {
    auto it = std::find_if(preview.candidates.begin(), preview.candidates.end(),
                           [&](const Candidate& c) { return c.path == path; });
    if (!given.insert(path).second || it == preview.candidates.end()) {
      return base::Fail(Invalid("要装哪些，请从预览里勾选"));
    }
    if (!it->error.empty() || !it->definition) return base::Fail(Invalid(fmt::format("{} 装不了：{}", path, it->error)));
    if (it->exists == "local") {
      return base::Fail(Invalid(fmt::format("仓库里已经有自己写的 {}，同名的装不了", *it->name)));
    }
    if (it->exists == "installed" && !update) {
      return base::Fail(Invalid(fmt::format("已经装过 {}；要用这次的内容覆盖它，请选“更新”", *it->name)));
    }
    chosen.push_back(&*it);
  }
  if (chosen.empty()) return base::Fail(Invalid("要装哪些，请从预览里勾选"));
  if (auto st = base::MakeDirs(store_->InstalledDir()); !st) return base::Fail(st.error());
  std::vector<std::string> names;
  for (const Candidate* c : chosen) {
    if (auto st = InstallOne(preview, *c); !st) return base::Fail(st.error());
    names.push_back(c->definition->name);
  }
  Cancel(id);
  return names;
}

base::Status Installer::InstallOne(const Preview& preview, const Candidate& c) {
  const std::string& name = c.definition->name;
  fs::path root = store_->InstalledDir();
  fs::path target = store_->InstallPath(name);
  fs::path work = root / (".new-" + name);
  // One install at a time: two installs of one name would share the work
  // folder, and the old folder must survive a failed replace.
  std::lock_guard lock(install_mu_);
  std::error_code ec;
  fs::remove_all(work, ec);
  auto attempt = [&]() -> base::Status {
    if (auto st = CopySkill(c.directory, work); !st) return st;
    base::OrderedJson source = {{"installed_at", LocalTime(now_())},
                                {"path", c.path},
                                {"ref", NullIfEmpty(preview.ref)},
                                {"resolved", preview.resolved},
                                {"spec", preview.spec},
                                {"subpath", NullIfEmpty(preview.subpath)},
                                {"type", preview.type}};
    base::AtomicWriteOptions options;
    options.temp_pattern = ".write-*";
    if (auto st = base::WriteJsonFileAtomic(work / ".source.json", source, options); !st) return st;
    if (auto def = ParseDefinition(work.string(), false); !def) return base::Fail(def.error());
    fs::path aside;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      auto suffix = base::RandomBytes(6);
      if (!suffix) return base::Fail(suffix.error());
      aside = root / (".old-" + name + "-" + base::HexEncode(*suffix));
      fs::rename(target, aside, ec);
      if (ec) return base::Fail(FsError(target, ec));
    }
    fs::rename(work, target, ec);
    if (ec) {
      base::Error error = FsError(work, ec);
      if (!aside.empty()) fs::rename(aside, target, ec);
      return base::Fail(error);
    }
    if (!aside.empty()) fs::remove_all(aside, ec);
    return base::Ok();
  };
  auto st = attempt();
  if (!st) fs::remove_all(work, ec);
  return st;
}

bool Installer::Cancel(const std::string& id) {
  bool live;
  {
    std::lock_guard lock(mu_);
    live = previews_.erase(id) > 0;
  }
  if (RandomHex(id)) {
    std::error_code ec;
    fs::remove_all(fs::path(staging_dir_) / id, ec);
  }
  return live;
}

void Installer::SweepLocked() {
  int64_t now = now_();
  for (auto it = previews_.begin(); it != previews_.end();) {
    if (it->second.expires_at < now) {
      std::error_code ec;
      fs::remove_all(fs::path(staging_dir_) / it->first, ec);
      it = previews_.erase(it);
    } else {
      ++it;
    }
  }
}

Json Preview::ToJson() const {
  Json list = Json::array();
  for (const Candidate& c : candidates) {
    Json files = Json::array();
    for (const auto& f : c.files) files.push_back({{"path", f.path}, {"size", f.size}, {"executable", f.executable}});
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    list.push_back({{"path", c.path},
                    {"name", opt(c.name)},
                    {"description", opt(c.description)},
                    {"body", opt(c.body)},
                    {"files", std::move(files)},
                    {"size", c.size},
                    {"has_scripts", c.has_scripts},
                    {"warnings", c.warnings},
                    {"error", NullIfEmpty(c.error)},
                    {"exists", NullIfEmpty(c.exists)}});
  }
  return {{"id", id},           {"type", type},         {"spec", spec},
          {"ref", NullIfEmpty(ref)}, {"subpath", NullIfEmpty(subpath)}, {"resolved", resolved},
          {"candidates", std::move(list)}, {"expires_at", expires_at}};
}

}  // namespace tarvio::skills
