#pragma once
// The flow settings: which model the extraction service asks, kept in
// flow-settings.json.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::flows {

struct ModelChoice {
  std::string Provider;
  std::string Model;
  std::optional<std::string> Thinking;  // none: the provider's default

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

class Settings {
 public:
  // Reads the file; any failure starts with no model.
  static std::unique_ptr<Settings> NewSettings(std::filesystem::path path);

  // {"extract_model": {"provider", "model", "thinking"} or null}.
  base::OrderedJson Get() const;
  std::optional<ModelChoice> Model() const;

  // Writes the file, then keeps the choice; on failure nothing changes.
  base::Status Set(std::optional<ModelChoice> choice);

 private:
  explicit Settings(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  std::optional<ModelChoice> model_;
};

}  // namespace tarvio::flows
