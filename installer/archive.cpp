/*
 * Unpacks an installer's ZIP payload into a folder and later removes what was unpacked. Extract
 * reads the archive twice through Zip: CheckEntries compares the entries with the manifest and
 * adds up their sizes, then a second reader hands each entry to PlaceEntry. Both passes use pread
 * on the same descriptor, so neither depends on its file position or moves it. RemoveFiles walks
 * the manifest instead of the disk and so leaves unlisted files alone. Folders below the
 * installation are opened through Root, and files are created, renamed and unlinked relative to
 * the opened folder.
 */
#include "installer/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "installer/root.h"
#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/base/text.h"

namespace tarvio::installer {
namespace {

constexpr size_t kChunk = 64 << 10;
constexpr std::string_view kTempMarker = ".velk-";
// 26 letters of 5 bits each give 130 random bits.
constexpr size_t kTempRandomChars = 26;
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

base::Error SystemError(std::string_view what, std::string_view path, int err) {
  return base::Error(base::ErrorKind::kOther, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// libarchive converts names through the locale's character set; under a
// UTF-8 locale on this thread, every UTF-8 name reaches its UTF-8 accessor.
class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    // uselocale changes the calling thread alone, so the object must be destroyed on the thread
    // that made it. When newlocale fails, the thread's locale stays as it was.
    if (locale_) previous_ = ::uselocale(locale_);
  }
  ~ThreadUtf8Locale() {
    if (!locale_) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// libarchive's seekable ZIP reader over one section of an open file, so the
// archive's offsets count from its first byte.
class Zip {
 public:
  static base::Result<std::unique_ptr<Zip>> Open(int fd, const Section& section) {
    // The callbacks keep this raw address, so the object lives on the heap, where moving the
    // unique_ptr doesn't move it.
    std::unique_ptr<Zip> zip(new Zip(fd, section));
    archive_read_support_format_zip_seekable(zip->a_);
    archive_read_set_callback_data(zip->a_, zip.get());
    archive_read_set_read_callback(zip->a_, ReadCallback);
    archive_read_set_seek_callback(zip->a_, SeekCallback);
    archive_read_set_skip_callback(zip->a_, SkipCallback);
    if (archive_read_open1(zip->a_) != ARCHIVE_OK) return base::Fail(zip->Error());
    return zip;
  }
  // Runs before the members are destroyed, so the archive is freed while locale_ is still in
  // force.
  ~Zip() { archive_read_free(a_); }

  // The next entry; nullptr at the end.
  base::Result<archive_entry*> Next() {
    archive_entry* entry = nullptr;
    // The entry belongs to the archive and is reused by the next header read, so a caller must
    // finish with it before calling Next again.
    int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(Error());
    return entry;
  }

  // Streams the current entry's data to fd; the CRC is checked at its end.
  base::Status CopyTo(int fd, const std::string& name) {
    std::vector<char> buf(kChunk);
    while (true) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      // Any negative count fails, ARCHIVE_WARN included, so an entry whose data raises a warning
      // isn't accepted.
      if (n < 0) return base::Fail(Error());
      if (n == 0) return base::Ok();
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Fail(SystemError("write", name, errno));
        done += w;
      }
    }
  }

  base::Error Error() const {
    const char* text = archive_error_string(a_);
    return base::Error(base::ErrorKind::kInvalidInput, fmt::format("zip: {}", text ? text : "unreadable archive"));
  }

 private:
  Zip(int fd, const Section& section) : a_(archive_read_new()), fd_(fd), section_(section), buf_(kChunk) {}

  ThreadUtf8Locale locale_;  // first: in force before the archive is made

  static la_ssize_t ReadCallback(archive*, void* data, const void** out) {
    auto* z = static_cast<Zip*>(data);
    int64_t left = z->section_.size - z->pos_;
    // Zero tells libarchive that the input has ended, so bytes that follow the section in the same
    // file are not read.
    if (left <= 0) return 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(z->buf_.size())));
    ssize_t n;
    do {
      // pos_ counts from the section's start: with a section at offset 504, position 10 reads file
      // byte 514.
      n = ::pread(z->fd_, z->buf_.data(), want, z->section_.offset + z->pos_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ARCHIVE_FATAL;
    z->pos_ += n;
    *out = z->buf_.data();
    return n;
  }
  static la_int64_t SeekCallback(archive*, void* data, la_int64_t offset, int whence) {
    auto* z = static_cast<Zip*>(data);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? z->pos_ : z->section_.size;
    int64_t to = base + offset;
    // Keeps pos_ between 0 and the section's size, both included. In a section of 1000 bytes,
    // SEEK_END with -22 gives 978, while -1001 is refused.
    if (to < 0 || to > z->section_.size) return ARCHIVE_FATAL;
    z->pos_ = to;
    return to;
  }
  static la_int64_t SkipCallback(archive*, void* data, la_int64_t request) {
    auto* z = static_cast<Zip*>(data);
    int64_t step = std::min<int64_t>(request, z->section_.size - z->pos_);
    z->pos_ += step;
    return step;
  }

  archive* a_;
  int fd_;
  Section section_;
  int64_t pos_ = 0;
  std::vector<char> buf_;
};

std::string EntryName(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  return utf8 ? utf8 : "";
}

std::string TempName(std::string_view name) {
  auto bytes = base::RandomBytes(kTempRandomChars);
  std::string out = std::string(name) + std::string(kTempMarker);
  // 256 is a multiple of 32, so every letter is equally likely.
  for (size_t i = 0; i < kTempRandomChars; ++i) out += kBase32[static_cast<uint8_t>((*bytes)[i]) % 32];
  return out;
}

// The first pass: the archive holds exactly the expected files.
base::Result<int64_t> CheckEntries(Zip& zip, const Manifest& manifest) {
  std::unordered_set<std::string> expected(manifest.Files.begin(), manifest.Files.end());
  expected.insert(kUninstallerName);
  int64_t total = 0;
  while (true) {
    auto entry = zip.Next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    std::string name = EntryName(*entry);
    // Erasing each name as it is met catches duplicates too: the second time erase returns 0. What
    // is left in the set after the last entry is what the archive lacks.
    if (!ValidPath(name) || archive_entry_filetype(*entry) != AE_IFREG || expected.erase(name) == 0) {
      return base::Fail(base::ErrorKind::kInvalidInput, "unexpected installer payload " + base::Quote(name));
    }
    total += archive_entry_size(*entry);
  }
  if (!expected.empty()) {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      fmt::format("installer payload is missing {} files", expected.size()));
  }
  return total;
}

// Writes one entry through a temporary file renamed over its name.
base::Status PlaceEntry(const Root& root, Zip& zip, archive_entry* entry) {
  std::string name = EntryName(entry);
  auto [folder, base_name] = SplitPath(name);
  auto dir = root.OpenDir(folder, true);
  if (!dir) return base::Fail(dir.error());
  std::string temp(TempName(base_name));
  // O_EXCL demands a new file, and 0600 keeps other users from reading it before it is complete.
  Fd file(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return base::Fail(SystemError("create", name, errno));

  base::Status st = zip.CopyTo(file.get(), name);
  // The installed programs must run: an executable entry keeps its execute bits.
  mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
  // One execute bit is enough for 0755, so 0700 becomes 0755 and 0600 becomes 0644. Unlike the
  // mode given to openat, this one isn't narrowed by the umask.
  if (st && ::fchmod(file.get(), mode) != 0) st = base::Fail(SystemError("chmod", name, errno));
  // Closed even after a failure, but the earlier error is the one kept. A write error that shows
  // up only here still prevents the rename.
  if (::close(file.Take()) != 0 && st) st = base::Fail(SystemError("close", name, errno));
  // The rename replaces a link at the target name instead of following it, and a reader sees
  // either the old file or the whole new one.
  if (st && ::renameat(dir->get(), temp.c_str(), dir->get(), std::string(base_name).c_str()) != 0) {
    st = base::Fail(SystemError("rename", name, errno));
  }
  if (!st) ::unlinkat(dir->get(), temp.c_str(), 0);
  return st;
}

}  // namespace

base::Status Extract(const std::string& dir, int fd, const Section& archive, const Progress& progress,
                     const Manifest& manifest) {
  if (auto valid = manifest.Validate(); !valid) return valid;
  int64_t total = 0;
  {
    // Scoped so that the first reader is gone, and the thread's locale restored, before the second
    // one starts.
    auto zip = Zip::Open(fd, archive);
    if (!zip) return base::Fail(zip.error());
    auto checked = CheckEntries(**zip, manifest);
    if (!checked) return base::Fail(checked.error());
    total = *checked;
  }
  // Made only after the check, so a refused payload leaves no new folder behind.
  if (auto made = base::MakeDirs(dir, 0755); !made) return made;
  auto root = Root::Open(dir);
  if (!root) return base::Fail(root.error());

  auto zip = Zip::Open(fd, archive);
  if (!zip) return base::Fail(zip.error());
  int64_t done = 0;
  while (true) {
    auto entry = (*zip)->Next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return base::Ok();
    if (auto placed = PlaceEntry(*root, **zip, *entry); !placed) return placed;
    // done and total both add up the sizes stated in the entries, so they meet at the last entry.
    done += archive_entry_size(*entry);
    if (progress) progress(done, total);
  }
}

base::Status RemoveFiles(const std::string& dir, bool keep_uninstaller, const Manifest& manifest) {
  if (auto valid = manifest.Validate(); !valid) return valid;
  auto root = Root::Open(dir);
  if (!root) {
    if (root.error().Is(base::ErrorKind::kNotFound)) return base::Ok();
    return base::Fail(root.error());
  }
  std::vector<std::string> files = manifest.Files;
  if (!keep_uninstaller) files.push_back(kUninstallerName);

  std::optional<base::Error> first;
  // A folder's files stand together in the list; opening it once for them
  // keeps a large installation's removal to seconds.
  std::string parent_folder;
  // Holds a failed open as well, so the next files of that folder are skipped without trying
  // again.
  std::optional<base::Result<Fd>> parent;
  for (const auto& file : files) {
    auto [folder, name] = SplitPath(file);
    if (!parent || folder != parent_folder) {
      parent = root->OpenDir(folder, false);
      parent_folder = folder;
    }
    if (!*parent) {
      if (!parent->error().Is(base::ErrorKind::kNotFound) && !first) first = parent->error();
      continue;
    }
    if (::unlinkat((*parent)->get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = SystemError("remove", file, errno);
    }
  }

  // Deepest first; a folder that still holds anything stays.
  std::vector<std::string> dirs = manifest.Dirs;
  // Sorted by the number of slashes: TarvioRuntime/data has one and goes before TarvioRuntime,
  // which has none. A parent tried first would still hold its child and stay.
  std::ranges::stable_sort(dirs, std::greater<>(), [](const std::string& d) { return std::ranges::count(d, '/'); });
  for (const auto& d : dirs) {
    auto [folder, name] = SplitPath(d);
    if (auto parent = root->OpenDir(folder, false)) ::unlinkat(parent->get(), std::string(name).c_str(), AT_REMOVEDIR);
  }
  // After a failure the listed folders have been tried, but the installation folder itself is not.
  if (first) return base::Fail(*first);
  ::rmdir(dir.c_str());
  return base::Ok();
}

}  // namespace tarvio::installer
