#pragma once
// The user's Path ("Environment" value "Path"): adding the installation
// folder once and removing exactly the elements that name it.

#include <string>
#include <string_view>

#include "installer/pathnames.h"
#include "installer/registry.h"
#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

struct PathEdit {
  std::string text;
  bool changed = false;
};

// The Path text with `folder` added (unless an element already names it) or
// with every element naming it removed; other elements stay byte for byte.
// An element names the folder after trimming white space and quotes,
// expanding %NAME% and cleaning.
PathEdit editPath(std::string_view path_text, std::string_view folder, bool remove, PathStyle style,
                  const base::EnvLookup& env);

// Reads, edits and writes the user Path, keeping its type (a new one is
// REG_EXPAND_SZ); true when it changed.
base::Result<bool> updatePath(Registry& registry, std::string_view folder, bool remove,
                              PathStyle style = kNativeStyle, const base::EnvLookup& env = base::ProcessEnv());

}  // namespace tarvio::installer
