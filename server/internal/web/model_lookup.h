#pragma once
// Finding a model in the agent's model list.

#include <string>

#include "server/internal/base/json.h"

namespace tarvio::web {

// The entry of the agent's model list (Runtime::ListModels) whose "provider"
// and "id" are these texts; null when none.
const base::Json* FindListedModel(const base::Json& models, const std::string& provider, const std::string& model);

}  // namespace tarvio::web
