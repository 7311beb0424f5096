/*
 * Keeps the token map behind a shared mutex: changes take the lock exclusively, while lookups may
 * run side by side.
 */
#include "server/internal/gateway/registry.h"

namespace tarvio::gateway {

std::shared_ptr<Binding> NewBinding(std::string conversation_id, std::shared_ptr<Toolbox> toolbox) {
  return std::make_shared<Binding>(std::move(conversation_id), std::move(toolbox));
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(const std::string& token, std::shared_ptr<Binding> binding) {
  std::unique_lock lock(mu_);
  bindings_[token] = std::move(binding);
}

void Registry::Unregister(const std::string& token) {
  std::unique_lock lock(mu_);
  bindings_.erase(token);
}

// The pointer is copied under the lock, so a caller's binding outlives a later Unregister; an
// unknown token gives null.
std::shared_ptr<Binding> Registry::Lookup(const std::string& token) const {
  std::shared_lock lock(mu_);
  auto it = bindings_.find(token);
  return it == bindings_.end() ? nullptr : it->second;
}

}  // namespace tarvio::gateway
