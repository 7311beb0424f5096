#include "server/internal/app/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace tarvio::app {

namespace {

std::filesystem::path FolderOf(const std::string& file) { return std::filesystem::path(file).parent_path(); }

}  // namespace

std::vector<base::TempLeftovers> AtomicWriteLeftovers(const paths::Paths& paths) {
  // The patterns are the writers' own; a writer that changes its pattern
  // changes its row here.
  std::vector<base::TempLeftovers> rows = {
      // The gateway store and the agent's models file: WriteFileAtomic's default.
      {.dir = FolderOf(paths.GatewayConfigPath), .pattern = ".model-gateways.json.tmp-*"},
      {.dir = FolderOf(paths.PiModelsPath), .pattern = ".models.json.tmp-*"},
      // The agent runtime's own writer of its configuration files.
      {.dir = paths.PiAgentDir, .pattern = ".tarvio-pi-*.tmp", .digits = 16},
      // The app policy and the screen and interface settings.
      {.dir = FolderOf(paths.PolicyPath), .pattern = ".tarvio-write-*"},
      {.dir = FolderOf(paths.ScreenSettingsPath), .pattern = ".tarvio-write-*"},
      {.dir = FolderOf(paths.InterfaceSettingsPath), .pattern = ".tarvio-write-*"},
      // Edits of the agent's session files.
      {.dir = paths.PiSessionsDir, .pattern = ".tarvio-write-*"},
      {.dir = paths.FlowsDir, .pattern = ".flow-write-*"},
      {.dir = FolderOf(paths.FlowSettingsPath), .pattern = ".flow-settings-*"},
      {.dir = paths.AppGuidesDir, .pattern = "{file}.md.tmp-*"},
      {.dir = FolderOf(paths.GuideSwitchesPath), .pattern = "guide-switches.json.tmp-*"},
      {.dir = FolderOf(paths.SkillSwitchesPath), .pattern = ".write-*"},
      {.dir = FolderOf(paths.KeyboardsPath), .pattern = ".keyboards-*.json"},
      {.dir = FolderOf(paths.DeviceSettingsPath), .pattern = ".device-settings-*.tmp"},
      // Artifacts, one folder per conversation and one for flow runs.
      {.dir = paths.ConversationArtifactsDir, .pattern = ".{file}.tmp-*", .subfolders = true},
  };
  auto same = [](const base::TempLeftovers& a, const base::TempLeftovers& b) {
    return a.dir == b.dir && a.pattern == b.pattern;
  };
  std::vector<base::TempLeftovers> unique;
  for (auto& row : rows) {
    if (std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return same(u, row); })) {
      unique.push_back(std::move(row));
    }
  }
  return unique;
}

void RemoveAtomicWriteLeftovers(const paths::Paths& paths) {
  for (const auto& row : AtomicWriteLeftovers(paths)) base::RemoveTempLeftovers(row);
}

}  // namespace tarvio::app
