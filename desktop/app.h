#pragma once
// The desktop program: lock the state folder, start the server child, show
// its page in one window, stop the server when the window closes or a
// signal comes.

#include <string>
#include <vector>

#include "desktop/internal/framework/application.h"
#include "server/internal/base/error.h"

namespace tarvio::desktop {

// The build's identity, handed to the framework.
inline const framework::Identity kIdentity = {"com.tarvio.desktop", "Tarvio", "0.1.5", "0.1.5"};

// The window's content: the server's page, the link script, the link roads.
framework::RootComponent rootComponent(const std::string& server_url);

// Everything from finding the runtime folder to the window's end.
base::Status run(const std::vector<std::string>& args);

// The program: 0 after a normal end or a maintenance launch, 1 after a failure.
int Main(const std::vector<std::string>& args);

}  // namespace tarvio::desktop
