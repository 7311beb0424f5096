#pragma once
// The tool endpoint's map from bearer token to the conversation it serves.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "server/internal/base/context.h"
#include "server/internal/gateway/toolbox.h"

namespace tarvio::gateway {

// One agent process's registration under its token.
class Binding {
 public:
  Binding(std::string conversation_id, std::shared_ptr<Toolbox> toolbox)
      : conversation_id_(std::move(conversation_id)), toolbox_(std::move(toolbox)) {}

  const std::string& ConversationID() const { return conversation_id_; }
  // Not owned: the conversation manager closes it.
  const std::shared_ptr<Toolbox>& GetToolbox() const { return toolbox_; }

  // Raised once, by the first authenticated request of any kind.
  void MarkSeen() {
    std::call_once(seen_once_, [this] { seen_.Raise(); });
  }
  const base::Signal& Seen() const { return seen_; }

 private:
  const std::string conversation_id_;
  const std::shared_ptr<Toolbox> toolbox_;
  base::Signal seen_;
  std::once_flag seen_once_;
};

std::shared_ptr<Binding> NewBinding(std::string conversation_id, std::shared_ptr<Toolbox> toolbox);

class Registry {
 public:
  // Replaces whatever was held under the token.
  void Register(const std::string& token, std::shared_ptr<Binding> binding);
  // An absent token is no error.
  void Unregister(const std::string& token);
  std::shared_ptr<Binding> Lookup(const std::string& token) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Binding>> bindings_;
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace tarvio::gateway
