/*
 * Checks what a user gives as the source of a skill (Git address, branch or tag, subfolder, npm
 * spec), runs outside commands under a time limit, and unpacks npm tarballs into a folder. The
 * checks are pure functions of their input that return the cleaned value or an invalid-input
 * error. ExtractTarball walks the archive entry by entry: it vets the type, path and declared size
 * of each, then hands it to WriteEntry, which reads the data from the same archive handle. That
 * handle has one position, so an entry must be written before the next header is read.
 */
#include "server/internal/skills/checks.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/context.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/utf8.h"
#include "server/internal/netproxy/url.h"

namespace tarvio::skills {

namespace fs = std::filesystem;

namespace {

// Both limits apply in SafeCommandError: first the last 40 words are taken, then that text is cut
// to 400 bytes.
constexpr size_t kErrorWords = 40;
constexpr size_t kErrorBytes = 400;

// The pattern is never freed, so call this only to initialise a function's static, as below; the
// reference then stays valid until the process ends.
const RE2& Compiled(const char* pattern) {
  // A pattern that does not compile is a programming fault: stop at once.
  auto* re = new RE2(pattern);
  if (!re->ok()) std::abort();
  return *re;
}

const RE2& RefPattern() {
  // The first character must be a letter or digit, so a ref cannot pass for a command-line option;
  // "feature/x-1" matches, "-x" does not.
  static const RE2& re = Compiled("^[A-Za-z0-9][A-Za-z0-9._/@+-]*$");
  return re;
}
const RE2& ShorthandPattern() {
  static const RE2& re = Compiled("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  return re;
}
const RE2& SshFormPattern() {
  static const RE2& re = Compiled("^[A-Za-z0-9_.-]+@[A-Za-z0-9_.-]+:[A-Za-z0-9_./~-]+$");
  return re;
}

base::Error Invalid(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

std::string Trim(std::string_view text) { return std::string(base::TrimSpace(text)); }

// Keeps empty pieces: "a//b/" gives "a", "", "b", "", and an empty path gives one empty piece.
// ExtractTarball relies on this to refuse doubled and trailing slashes.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Cut to at most n bytes without splitting a UTF-8 character.
std::string CutAtCharacter(std::string text, size_t n) {
  if (text.size() <= n) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut lies inside
  // a character and moves back: two characters of 3 bytes cut at 4 leave 3 bytes.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

struct ArchiveCloser {
  void operator()(archive* a) const {
    archive_read_close(a);
    archive_read_free(a);
  }
};

// Owns the descriptor, and -1 means there is nothing to close. Do not copy it, or both copies
// would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the entry whose header was read last. The data must be exactly `size` bytes long; on
// failure the partial file stays where it is.
base::Status WriteEntry(archive* a, const std::string& name, const fs::path& target, int64_t size, mode_t mode) {
  auto failed = [&] { return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("解包 {} 失败", name)); };
  if (auto st = base::MakeDirs(target.parent_path()); !st) return st;
  // O_EXCL makes a path that already exists an error, so a second entry of the same name cannot
  // overwrite the first.
  Fd file{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {}", target.string(), std::strerror(errno)));
  char buf[64 * 1024];
  int64_t written = 0;
  while (written <= size) {
    // Asks for one byte more than declared, so that an entry that is too long shows itself: with
    // size 10, an 11th byte makes `written` 11, and the comparison after the loop fails.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size + 1 - written));
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return failed();
    if (n == 0) break;
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(file.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed();
      done += w;
    }
    written += n;
  }
  if (written != size) return failed();
  // Only the execute bit survives, and only for the owner: 0755 becomes 0700 and 0644 becomes
  // 0600.
  if (::fchmod(file.fd, (mode & 0111) ? 0700 : 0600) != 0) return failed();
  // Ownership leaves the guard before the close, so the descriptor is not closed twice; the result
  // is checked because some file systems report a failed write only here.
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return failed();
  return base::Ok();
}

}  // namespace

const RE2& SkillNamePattern() {
  // Dashes only join non-empty parts: "pdf-tools" matches, "-pdf", "pdf--tools" and "PDF" do not.
  static const RE2& re = Compiled("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re;
}

const RE2& NpmSpecPattern() {
  // Takes a registry name with an optional scope and version, such as "@scope/pkg@^1.2.0". Without
  // a colon, and with a slash only after a scope, URLs and file paths do not match.
  static const RE2& re = Compiled(
      "^(?:@[A-Za-z0-9~][A-Za-z0-9._~-]*/)?[A-Za-z0-9~][A-Za-z0-9._~-]*(?:@[A-Za-z0-9._^~<>=*|+-]+)?$");
  return re;
}

// Tries the forms from the shortest to the longest: owner/repo is expanded to an https address,
// the others are returned unchanged. The schemes are compared in lower case only.
base::Result<std::string> GitURL(std::string_view source) {
  std::string s(source);
  if (s.empty() || s.front() == '-' || s.find_first_of("\r\n\t ") != std::string::npos) {
    return base::Fail(Invalid("Git 地址不能为空、不能以 - 开头、不能含空白"));
  }
  if (RE2::FullMatch(s, ShorthandPattern())) return fmt::format("https://{}/{}", kCodeHost, s);
  if (RE2::FullMatch(s, SshFormPattern())) {
    // ssh reads a host that begins with "-" as an option.
    if (s[s.find('@') + 1] == '-') return base::Fail(Invalid("Git 地址格式无效"));
    return s;
  }
  if (!s.starts_with("https://") && !s.starts_with("ssh://")) {
    return base::Fail(Invalid("Git 地址只收 https://…、ssh://…、git@主机:路径，或 GitHub 的 owner/repo"));
  }
  auto url = netproxy::ParseURL(s);
  if (!url || url->Hostname().empty() || url->rest.empty() || url->rest == "/" || url->rest.front() != '/') {
    return base::Fail(Invalid("Git 地址格式无效"));
  }
  if (url->Hostname().front() == '-' || (url->has_userinfo && url->userinfo.starts_with('-'))) {
    return base::Fail(Invalid("Git 地址格式无效"));
  }
  if (url->scheme == "https" && url->has_userinfo) {
    return base::Fail(Invalid("HTTPS Git 地址不能内嵌用户名或访问令牌"));
  }
  return s;
}

base::Result<std::string> CleanRef(std::string_view ref) {
  std::string r = Trim(ref);
  // An empty ref is a success, and callers get the empty string back.
  if (r.empty()) return r;
  if (!RE2::FullMatch(r, RefPattern()) || r.find("..") != std::string::npos) {
    return base::Fail(Invalid("分支或标签名里有不允许的字符"));
  }
  return r;
}

base::Result<std::string> CleanSubpath(std::string_view subpath) {
  std::string s = Trim(subpath);
  bool bad = s.starts_with('/') || s.starts_with('~') || s.find('\\') != std::string::npos;
  // Only a whole segment ".." is refused: "a/../b" fails while "a..b" passes.
  for (const auto& segment : Segments(s)) bad = bad || segment == "..";
  if (bad) return base::Fail(Invalid("子目录要是仓库里的相对路径，不能含 .."));
  while (s.ends_with('/')) s.pop_back();
  // Trailing slashes are gone by now, so "./" and "." both end as the empty string, the same as no
  // subfolder.
  if (s == ".") s.clear();
  return s;
}

// Compares the names only and does not look at the disk, so symbolic links are not resolved. The
// folder itself counts as within. Going by components, "/a/bc" is outside "/a/b" although the
// string begins alike.
bool Within(const fs::path& folder, const fs::path& path) {
  fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

CommandOutput RunCommand(base::Duration limit, const fs::path& dir, const std::vector<std::string>& env,
                         const std::vector<std::string>& argv) {
  base::Command cmd{.argv = argv, .env = env, .dir = dir};
  base::RunOptions options;
  options.stdout_cap = kOutputCap;
  options.stderr_cap = kOutputCap;
  // Built on the background context, so only `limit` ends the command, not a caller's
  // cancellation.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  auto run = base::RunProcess(ctx, cmd, options);
  if (!run) {
    bool timed_out = run.error().Is(base::ErrorKind::kDeadlineExceeded) || ctx->Done();
    return {timed_out ? "命令超时" : run.error().message(), false};
  }
  // stderr goes last because SafeCommandError keeps the end of a text.
  if (!run->status.Success()) return {run->out + run->err, false};
  return {run->out, true};
}

std::string SafeCommandError(std::string_view output) {
  std::vector<std::string> words;
  std::string word;
  for (char c : output) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  size_t from = words.size() > kErrorWords ? words.size() - kErrorWords : 0;
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
  text = CutAtCharacter(std::move(text), kErrorBytes);
  return text.empty() ? "外部命令未成功" : text;
}

base::Status ExtractTarball(const fs::path& tarball, const fs::path& destination) {
  if (auto st = base::MakeDirs(destination); !st) return st;
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto broken = [&] {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      std::string("解不开这个 npm 包：") + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "读取失败"));
  };
  if (archive_read_open_filename(a.get(), tarball.c_str(), 64 * 1024) != ARCHIVE_OK) return broken();
  int headers = 0;
  int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return broken();
    // Directories count too, so an archive of nothing but directories also meets the limit.
    if (++headers > kMaxTarHeaders) {
      return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("包里的文件太多（超过 {} 个）", kMaxTarHeaders));
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // Directories are not created here; WriteEntry makes the parents a file needs, so empty ones
    // do not appear.
    if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) continue;
    // libarchive reports a hard link with the regular file type.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return base::Fail(base::ErrorKind::kInvalidInput, "包里有符号链接或特殊文件，不收：" + name);
    }
    std::string clean = name;
    // Backslashes become slashes before the split, so "a\..\b" is seen to contain "..".
    std::replace(clean.begin(), clean.end(), '\\', '/');
    auto segments = Segments(clean);
    bool unsafe = clean.empty() || clean.starts_with('/');
    for (const auto& s : segments) unsafe = unsafe || s.empty() || s == "." || s == "..";
    if (unsafe) return base::Fail(base::ErrorKind::kInvalidInput, "包里有不安全的路径，不收：" + name);
    // npm packs its files under "package/", so "package/lib/a.js" lands at "lib/a.js". Only the
    // first segment is dropped.
    if (segments.front() == "package") segments.erase(segments.begin());
    if (segments.empty()) continue;
    fs::path target = destination;
    for (const auto& s : segments) target /= s;
    if (!Within(destination, target) || target.lexically_normal() == destination.lexically_normal()) {
      return base::Fail(base::ErrorKind::kInvalidInput, "包里有不安全的路径");
    }
    // An entry without a declared size is taken as 0, and WriteEntry then accepts it only if it
    // holds no data.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0) return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("解包 {} 失败", name));
    // Adds up declared sizes before anything of this entry is written; WriteEntry then holds the
    // data to that size, so the total stays true.
    total += size;
    if (total > kMaxUnpackedBytes) {
      return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("包解开后超过 {} MB", kMaxUnpackedBytes >> 20));
    }
    if (auto st = WriteEntry(a.get(), name, target, size, archive_entry_perm(entry)); !st) return st;
  }
}

}  // namespace tarvio::skills
