#pragma once
// What the phone tools need from people; the conversation implements it.

#include <functional>
#include <string>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::gateway {

// Receives the Chinese progress texts a tool sends while it works.
using Progress = std::function<void(const std::string&)>;

class HumanGate {
 public:
  virtual ~HumanGate() = default;

  // Blocks until a person decides, the gate's own limit passes (false) or ctx
  // ends (its error). kind is "app" or "flow".
  virtual base::Result<bool> Approve(const base::ContextPtr& ctx, const std::string& kind, const base::Json& detail,
                                     const Progress& progress) = 0;
  // Who holds the screen other than the agent ("human"), or empty. Never waits.
  virtual std::string BlockedBy() = 0;
  // Blocks until the person hands the phone back; the outcome is for the agent.
  virtual base::Result<base::Json> RequestHuman(const base::ContextPtr& ctx, const std::string& reason,
                                                const Progress& progress) = 0;
};

}  // namespace tarvio::gateway
