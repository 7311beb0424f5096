#pragma once
// Candidates from the model's suggestions: a flow draft of the suggested
// stretch with the model's name, parameters and conditions applied, and the
// saving of a candidate as an extracted draft flow.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::flows {
class Repository;
}
namespace tarvio::persistence {
class Store;
}

namespace tarvio::extractions {

inline constexpr size_t kMaxExtractedName = 48;

struct Applied {
  base::Json candidate;
  base::Json issues = base::Json::array();
};
base::Result<Applied> ApplySuggestion(flows::Repository& repo, const base::Json& draft, const base::Json& suggestion,
                                      const std::set<std::string>& used);
// A free flow name from base: base, base-2, base-3, ...
base::Result<std::string> UniqueName(flows::Repository& repo, const std::string& base,
                                     const std::set<std::string>* used);
// Saves the candidate as an extracted draft flow; the saved entry. Callers
// serialise keeps: the free name is chosen before the save.
base::Result<base::Json> Keep(flows::Repository& repo, persistence::Store& store, const base::Json& candidate,
                              const std::string& run_id);

// The JSON object from the first "{" to the last "}" of a reply.
base::Result<base::Json> ParseObject(std::string_view text);
std::optional<int64_t> IntValue(const base::Json& value);
bool ContainsJSONValue(const base::Json& list, const base::Json& value);
bool ValidExtractedName(const std::string& name);

}  // namespace tarvio::extractions
