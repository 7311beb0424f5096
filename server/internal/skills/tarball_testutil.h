/*
 * Builds small gzip tar files for tests from a list of entries, including odd ones such as links
 * or a header size that differs from the data. WriteTarball writes the entries in list order, and
 * their defaults describe an empty regular file.
 */
#pragma once
// Gzip tarballs written with libarchive's writer, for the extraction and npm
// tests.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvio::skills::tartest {

namespace fs = std::filesystem;

// A gzip tarball written with libarchive's writer.
struct TarEntry {
  std::string name;
  std::string data = {};
  unsigned type = AE_IFREG;
  mode_t perm = 0644;
  // The target of a symlink when type is AE_IFLNK; on a regular file, a non-empty link makes the
  // entry a hard link instead.
  std::string link = {};
  int64_t declared = -1;  // the header's size; -1 for the data's
};

inline void WriteTarball(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // ADD_FAILURE marks the test as failed but does not leave the function.
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) ADD_FAILURE() << "cannot write " << path;
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, t.link.c_str());
    if (t.type == AE_IFREG && !t.link.empty()) archive_entry_set_hardlink(e, t.link.c_str());
    archive_entry_set_size(e, t.declared >= 0 ? t.declared : static_cast<int64_t>(t.data.size()));
    archive_write_header(a, e);
    if (!t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace tarvio::skills::tartest
