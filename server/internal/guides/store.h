#pragma once
// Per-app guides: one Markdown note per Android package in the guides folder,
// handed to the agent when it launches that app, plus a switch file listing
// the packages whose guides are turned off.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::guides {

// Characters (code points) per guide.
inline constexpr size_t kMaxChars = 4000;

struct Guide {
  std::string package;
  std::string text;   // the file's whole content
  int64_t chars = 0;  // characters of the content without surrounding white space
  double updated = 0; // the file's modification time, Unix seconds
  bool enabled = true;

  base::OrderedJson ToJson() const;  // "package", "text", "chars", "updated", "enabled"
};

// What the agent is given.
struct Preview {
  std::string text;  // at most kMaxChars characters
  bool truncated = false;

  base::OrderedJson ToJson() const;  // "text", "truncated"
};

bool ValidPackage(std::string_view package);

class Store {
 public:
  // switches_path may be empty: switches then live in memory only. A missing
  // or unreadable switch file means every guide is on.
  Store(std::filesystem::path dir, std::filesystem::path switches_path);

  bool Enabled(std::string_view package) const;
  // None when switched off, missing, unreadable or empty.
  std::optional<Preview> ForPackage(std::string_view package) const;
  std::optional<Preview> PreviewIgnoringSwitch(std::string_view package) const;
  // Every guide without its text, sorted by package.
  base::Result<std::vector<Guide>> List() const;
  // None when the guide file does not exist.
  base::Result<std::optional<Guide>> Read(std::string_view package) const;
  base::Result<Guide> Save(std::string_view package, std::string_view text);
  base::Status SetEnabled(std::string_view package, bool on);
  // Whether a file was deleted; a deleted guide is switched back on.
  base::Result<bool> Delete(std::string_view package);

 private:
  base::Result<std::filesystem::path> Path(std::string_view package) const;
  std::optional<Preview> MakePreview(std::string_view package, bool ignore_switch) const;
  base::Status SaveOffLocked() const;

  std::filesystem::path dir_;
  std::filesystem::path switches_path_;
  mutable std::shared_mutex mu_;
  std::set<std::string> off_;
};

std::shared_ptr<Store> NewStore(std::filesystem::path dir, std::filesystem::path switches_path);

}  // namespace tarvio::guides
