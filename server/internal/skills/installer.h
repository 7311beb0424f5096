#pragma once
// The skill installer: a git repository or an npm package is fetched into a
// preview folder of the staging folder, its SKILL.md folders are judged, and
// the chosen ones are copied into the installed root.
//
// Locks: mu_ guards the preview map; install_mu_ serialises the copy and
// replace of installed folders. Fetching and judging run without a lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/skills/store.h"

namespace tarvio::skills {

inline constexpr int64_t kMaxSourceBytes = 50LL << 20;
inline constexpr int64_t kMaxTarballBytes = 50LL << 20;
inline constexpr int kMaxCandidateFiles = 500;
inline constexpr int64_t kMaxCandidateBytes = 10LL << 20;
inline constexpr int kSearchDepth = 4;
inline constexpr int64_t kPreviewSeconds = 1800;

struct Candidate {
  std::string path;
  std::optional<std::string> name, description, body;
  std::vector<FileInfo> files;
  int64_t size = 0;
  bool has_scripts = false;
  std::vector<std::string> warnings;
  std::string error;
  std::string exists;  // "", "installed" or "local"
  std::string directory;
  std::optional<Definition> definition;
};

struct Preview {
  std::string id;
  std::string type;
  std::string spec;
  std::string ref;
  std::string subpath;
  std::string resolved;
  std::vector<Candidate> candidates;
  int64_t expires_at = 0;
  std::string root;

  // Empty ref, subpath, error and exists as null.
  base::Json ToJson() const;
};

// The seconds clock the previews lapse by.
using UnixNow = std::function<int64_t()>;

class Installer {
 public:
  // base_env is the environment git and npm start from (the server's by
  // default), before the proxy variables are applied.
  static std::shared_ptr<Installer> NewInstaller(std::shared_ptr<Store> store, std::string staging_dir,
                                                 const std::string& node_path,
                                                 std::optional<std::vector<std::string>> base_env = std::nullopt,
                                                 UnixNow now = nullptr);

  base::Result<Preview> PreviewGit(const std::string& spec, const std::string& ref, const std::string& subpath);
  base::Result<Preview> PreviewNPM(const std::string& spec);
  base::Result<std::vector<std::string>> Install(const std::string& id, const std::vector<std::string>& paths,
                                                 bool update);
  bool Cancel(const std::string& id);

  const std::string& npm() const { return npm_; }

 private:
  Installer() = default;
  struct Fresh {
    std::string id, dir, source;
  };
  base::Result<Fresh> NewPreviewDir();
  std::vector<std::string> Env(const std::vector<std::pair<std::string, std::string>>& extra) const;
  base::Result<Preview> Finish(const Fresh& fresh, std::string type, std::string spec, std::string ref,
                               std::string subpath, std::string resolved);
  base::Status InstallOne(const Preview& preview, const Candidate& candidate);
  void SweepLocked();

  std::shared_ptr<Store> store_;
  std::string staging_dir_;
  std::string npm_;
  std::vector<std::string> base_env_;
  UnixNow now_;
  std::mutex mu_;
  std::map<std::string, Preview> previews_;
  std::mutex install_mu_;
};

// The candidate folders of a fetched source, in byte order.
base::Result<std::vector<std::string>> Discover(const std::string& root, const std::string& subpath);

}  // namespace tarvio::skills
