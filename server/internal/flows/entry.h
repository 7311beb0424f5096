#pragma once
// One stored flow, and where runFlow looks sub-flows up.

#include <string>
#include <string_view>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/flows/definition.h"

namespace tarvio::flows {

struct Entry {
  std::string Name;
  std::string Path;   // the file that was read
  std::string Text;   // its content as read
  flows::Definition Definition = {};  // empty when the text was tolerated unparsed
  base::Json State = {};       // the flow's state as the store returns it
};

// Sub-flows are looked up only by name; the flow Repository is the one in use.
class FlowLookup {
 public:
  virtual ~FlowLookup() = default;
  // The flow with a text that parses, or an error (a bad name, no such flow).
  virtual base::Result<Entry> Get(std::string_view name) const = 0;
};

}  // namespace tarvio::flows
