#pragma once
// The 22 phone tools the endpoint offers: names, descriptions, hints and
// input schemas as the agent sees them.

#include <string>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::gateway {

struct ToolSpec {
  std::string name;
  std::string description;
  bool read_only = false;
  bool idempotent = false;
  base::Json schema;
};

// Built anew on every call, in catalogue order.
std::vector<ToolSpec> ToolSpecs();

}  // namespace tarvio::gateway
