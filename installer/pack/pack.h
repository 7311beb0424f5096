#pragma once
// Packing an installer from a staged installation folder: its manifest, its
// ZIP payload (the folder plus the uninstaller build under the uninstaller's
// name) and the installer file (a program with the ZIP and the footer behind
// it).

#include <string>
#include <string_view>

#include "installer/manifest.h"
#include "server/internal/base/error.h"

struct archive;

namespace tarvio::installer::pack {

// A ZIP archive being written: deflate (or stored), UTF-8 names, Unix modes.
class ZipWriter {
 public:
  static base::Result<std::unique_ptr<ZipWriter>> Create(const std::string& path);
  ~ZipWriter();

  base::Status AddFile(std::string_view name, std::string_view data, int mode = 0644, bool stored = false);
  // Entries that no installer payload may hold, for tests of the reader.
  base::Status AddFolder(std::string_view name);
  base::Status AddLink(std::string_view name, std::string_view target);
  base::Status Close();

 private:
  explicit ZipWriter(archive* a) : a_(a) {}
  base::Status Add(std::string_view name, int type, int mode, std::string_view data, std::string_view link,
                   bool stored);
  archive* a_;
};

// `base` with Files (every file below stage, in sorted order) and Dirs
// (every folder below the top) filled in.
base::Result<Manifest> StageManifest(const std::string& stage, Manifest base);

// The stage's files plus `uninstaller` under the uninstaller's name.
base::Status WriteZip(const std::string& stage, const std::string& uninstaller, const std::string& zip_path);

// out = program's bytes, then the ZIP, then the footer.
base::Status WriteInstaller(const std::string& program, const std::string& zip_path, const std::string& out);

}  // namespace tarvio::installer::pack
