#pragma once
// What the route tests give their conversation manager when no agent needs
// to run: a store and an agent runtime that only looks installed.

#include <filesystem>
#include <memory>

#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"

namespace tarvio::web {

// No phone can be opened, so a run started here fails right after it starts.
inline conversations::ManagerDeps InstalledLookingDeps(std::shared_ptr<persistence::Store> store,
                                                       const std::filesystem::path& dir) {
  conversations::ManagerDeps deps;
  deps.store = std::move(store);
  deps.runtime.CLI = "/bin/sh";
  deps.runtime.Node = "/bin/sh";
  deps.runtime.WorkDir = (dir / "work").string();
  deps.runtime.SessionsDir = (dir / "sessions").string();
  return deps;
}

}  // namespace tarvio::web
