/*
 * Builds the pieces of an installer from a staged folder. The manifest and the ZIP both come from
 * the same sorted walk and both leave out a staged uninstaller; the ZIP then gets the separately
 * supplied one under that name. The installer file is made by reading the finished ZIP back, so
 * the archive has to be closed before that step. Errors from libarchive are turned into the
 * program's own error type along the way.
 */
#include "installer/pack/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "installer/payload.h"
#include "server/internal/base/files.h"

namespace tarvio::installer::pack {
namespace {

namespace fs = std::filesystem;

// libarchive may have no text for a failure, and building a string from null is undefined, hence
// the fallback. The text belongs to the archive, so callers must build the error before freeing
// it.
base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(base::ErrorKind::kOther, std::string("zip: ") + (text ? text : "write failed"));
}

// Paths below stage with "/" separators, sorted.
base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> Walk(const std::string& stage) {
  std::vector<std::string> files, dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), stage).generic_string();
    if (it->is_directory()) {
      dirs.push_back(rel);
    } else {
      files.push_back(rel);
    }
  }
  // Reached with ec set both when the stage can't be opened and when a later step of the walk
  // fails, so a partial list isn't returned.
  if (ec) return base::Fail(base::ErrorKind::kOther, "walk " + stage + ": " + ec.message());
  std::ranges::sort(files);
  // A folder sorts before anything inside it, "a" before "a/b", so parents come first in Dirs.
  std::ranges::sort(dirs);
  return std::pair{files, dirs};
}

}  // namespace

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:hdrcharset=UTF-8");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    auto error = ArchiveError(a);
    archive_write_free(a);
    return base::Fail(error);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ZipWriter>(new ZipWriter(a));
}

// Covers a writer dropped before Close, as on the early returns of WriteZip. Close sets a_ to
// null, so the archive isn't freed twice.
ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);
}

base::Status ZipWriter::Add(std::string_view name, int type, int mode, std::string_view data, std::string_view link,
                            bool stored) {
  // The compression setting stays on the archive, so it is chosen anew for each entry; otherwise
  // one stored file would affect those after it.
  if (stored) {
    archive_write_zip_set_compression_store(a_);
  } else {
    archive_write_zip_set_compression_deflate(a_);
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname_utf8(entry, std::string(name).c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, mode);
  // The size has to be set before the header is written, and a short write of the data below
  // counts as failure.
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  if (!link.empty()) archive_entry_set_symlink_utf8(entry, std::string(link).c_str());
  bool ok = archive_write_header(a_, entry) == ARCHIVE_OK &&
            (data.empty() || archive_write_data(a_, data.data(), data.size()) == static_cast<la_ssize_t>(data.size()));
  archive_entry_free(entry);
  if (!ok) return base::Fail(ArchiveError(a_));
  return base::Ok();
}

base::Status ZipWriter::AddFile(std::string_view name, std::string_view data, int mode, bool stored) {
  return Add(name, AE_IFREG, mode, data, "", stored);
}
base::Status ZipWriter::AddFolder(std::string_view name) { return Add(name, AE_IFDIR, 0755, "", "", false); }
base::Status ZipWriter::AddLink(std::string_view name, std::string_view target) {
  return Add(name, AE_IFLNK, 0777, "", target, false);
}

// Closing writes the ZIP's central directory, so its result decides whether the file is usable.
// The writer is finished afterwards: a_ is null and no further entry may be added.
base::Status ZipWriter::Close() {
  bool ok = archive_write_close(a_) == ARCHIVE_OK;
  auto error = ArchiveError(a_);
  archive_write_free(a_);
  a_ = nullptr;
  if (!ok) return base::Fail(error);
  return base::Ok();
}

base::Result<Manifest> StageManifest(const std::string& stage, Manifest base) {
  auto walked = Walk(stage);
  if (!walked) return base::Fail(walked.error());
  base.Files.clear();
  for (auto& f : walked->first) {
    // Compares the whole relative path, so a file of the same name in a subfolder stays in the
    // list.
    if (f != kUninstallerName) base.Files.push_back(f);
  }
  base.Dirs = walked->second;
  return base;
}

base::Status WriteZip(const std::string& stage, const std::string& uninstaller, const std::string& zip_path) {
  auto walked = Walk(stage);
  if (!walked) return base::Fail(walked.error());
  auto zip = ZipWriter::Create(zip_path);
  if (!zip) return base::Fail(zip.error());
  auto add = [&](const std::string& name, const fs::path& source) -> base::Status {
    auto data = base::ReadFile(source);
    if (!data) return base::Fail(data.error());
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return base::Fail(base::ErrorKind::kOther, "stat " + source.string());
    // The mask drops the file-type bits from st_mode, since AddFile sets the type itself.
    return (*zip)->AddFile(name, *data, static_cast<int>(st.st_mode & 07777));
  };
  // Folders get no entries of their own, so an empty staged folder appears in the manifest's Dirs
  // but not in the ZIP.
  for (const auto& f : walked->first) {
    if (f == kUninstallerName) continue;
    if (auto st = add(f, fs::path(stage) / f); !st) return st;
  }
  if (auto st = add(kUninstallerName, uninstaller); !st) return st;
  return (*zip)->Close();
}

base::Status WriteInstaller(const std::string& program, const std::string& zip_path, const std::string& out) {
  auto image = base::ReadFile(program);
  if (!image) return base::Fail(image.error());
  auto zip = base::ReadFile(zip_path);
  if (!zip) return base::Fail(zip.error());
  // With a program of 1000 bytes and a ZIP of 500, the ZIP starts at offset 1000 and the footer at
  // 1500; the footer receives these two sizes.
  auto footer = EncodeFooter(static_cast<int64_t>(image->size()), static_cast<int64_t>(zip->size()));
  std::string bytes = *image + *zip + std::string(footer.begin(), footer.end());
  return base::WriteFileAtomic(out, bytes, {.temp_pattern = "", .mode = 0755, .sync = false});
}

}  // namespace tarvio::installer::pack
