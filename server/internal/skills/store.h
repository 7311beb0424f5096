#pragma once
// The skill library: the user's own skills (the local root), skills fetched
// by the installer (the installed root) and the switches over them, kept in
// skill-switches.json. Nothing is cached: every listing reads the folders.
//
// Lock: mu_ guards only the switch map; scans list, parse and hash folders
// without it.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::skills {

inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxDescriptionRunes = 1024;

struct FileInfo {
  std::string path;  // relative, "/" separators
  int64_t size = 0;
  bool executable = false;
};

struct Definition {
  std::string name;
  std::string description;  // trimmed
  std::string body;
  bool disable_model_invocation = false;
  std::vector<FileInfo> files;
};

struct Entry {
  std::string name;  // the folder's name
  std::string source;  // "local", "git" or "npm"
  bool enabled = false;
  bool changed = false;
  bool shadowed = false;
  std::string error;
  base::Json origin = base::Json::object();
  std::optional<std::string> description;
  bool has_scripts = false;
  int64_t size = 0;
  int file_count = 0;
  std::string body;
  std::vector<FileInfo> files;
  std::string path;
  std::optional<Definition> def;

  base::Json ToMap(bool detailed) const;
};

class Store {
 public:
  // Never fails: an unreadable switch file starts with every skill off.
  static std::shared_ptr<Store> NewStore(std::string local_dir, std::string installed_dir, std::string switches_path);

  std::vector<Entry> Entries() const;
  base::Result<Entry> Get(const std::string& name) const;
  std::vector<std::string> EnabledDirs() const;
  std::map<std::string, Entry> TakenNames() const;
  base::Result<Entry> SetEnabled(const std::string& name, bool on);
  base::Status Uninstall(const std::string& name);

  const std::string& LocalDir() const { return local_dir_; }
  const std::string& InstalledDir() const { return installed_dir_; }
  std::string InstallPath(const std::string& name) const;

 private:
  Store(std::string local_dir, std::string installed_dir, std::string switches_path);
  std::vector<Entry> Scan(const std::string& root, const std::string& source) const;
  base::Status SaveLocked() const;

  const std::string local_dir_;
  const std::string installed_dir_;
  const std::string switches_path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::optional<std::string>> enabled_;
};

// Package pieces the installer uses too.
base::Result<Definition> ParseDefinition(const std::string& folder, bool check_folder_name);
base::Result<std::vector<FileInfo>> ListFiles(const std::string& folder);
bool HasScripts(const std::vector<FileInfo>& files);
base::Result<std::string> ContentHash(const std::string& folder);
bool ValidSkillName(const std::string& name);

}  // namespace tarvio::skills
