#pragma once
// The temporary files of the server's own atomic writes that a killed server
// left beside their targets. One of them holds every gateway's API key.

#include <vector>

#include "server/internal/base/files.h"
#include "server/internal/paths/paths.h"

namespace tarvio::app {

// Every folder the server writes files into atomically, with the names its
// writers give their temporary files there.
std::vector<base::TempLeftovers> AtomicWriteLeftovers(const paths::Paths& paths);

// Removes them; run at start-up, before any writer of this process runs
// in the background.
void RemoveAtomicWriteLeftovers(const paths::Paths& paths);

}  // namespace tarvio::app
