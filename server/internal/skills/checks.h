#pragma once
// What stands between a user's skill source, the outside programs git and
// npm, and the disk: source checks, the bounded command runner and the safe
// extraction of npm tarballs. Nothing here keeps state.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"

namespace re2 {
class RE2;
}

namespace tarvio::skills {

// The host the owner/repo shorthand points at.
inline constexpr const char* kCodeHost = "github.com";
inline constexpr base::Duration kCommandLimit = std::chrono::seconds(120);
inline constexpr size_t kOutputCap = 1 << 20;  // bytes kept of each stream
inline constexpr int kMaxTarHeaders = 20000;
inline constexpr int64_t kMaxUnpackedBytes = 50LL << 20;

const re2::RE2& SkillNamePattern();
const re2::RE2& NpmSpecPattern();

base::Result<std::string> GitURL(std::string_view source);
// The trimmed ref; empty for none.
base::Result<std::string> CleanRef(std::string_view ref);
// The normalised sub-folder; empty for the top.
base::Result<std::string> CleanSubpath(std::string_view subpath);

// Whether path lies inside folder (the folder itself included), by text.
bool Within(const std::filesystem::path& folder, const std::filesystem::path& path);

struct CommandOutput {
  std::string output;  // stdout, followed by stderr when the run failed
  bool ok = false;
};
// Runs program without a shell; the limit kills its process group.
CommandOutput RunCommand(base::Duration limit, const std::filesystem::path& dir, const std::vector<std::string>& env,
                         const std::vector<std::string>& argv);
// One line from a failed run's output: its last 40 words, at most 400 bytes.
std::string SafeCommandError(std::string_view output);

base::Status ExtractTarball(const std::filesystem::path& tarball, const std::filesystem::path& destination);

}  // namespace tarvio::skills
