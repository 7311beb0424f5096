/*
 * Searches the agent's model list in order for the first object whose provider and id both match;
 * the result points into that list.
 */
#include "server/internal/web/model_lookup.h"

#include "server/internal/web/json_fields.h"

namespace tarvio::web {

const base::Json* FindListedModel(const base::Json& models, const std::string& provider, const std::string& model) {
  if (!models.is_array()) return nullptr;
  for (const base::Json& m : models) {
    if (m.is_object() && TextMember(m, "provider") == provider && TextMember(m, "id") == model) return &m;
  }
  return nullptr;
}

}  // namespace tarvio::web
