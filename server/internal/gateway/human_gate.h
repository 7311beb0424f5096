#pragma once
// What the phone tools need from people; the conversation implements it.

#include <functional>
#include <string>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/base/text.h"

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

// What a tool answers when no person can be asked: the approval of an app
// ("app") or a flow ("flow") named `name`, and a request for a person.
inline std::string NoApproverText(const std::string& kind, const std::string& name) {
  if (kind == "flow") {
    return "the Flow " + base::Quote(name) +
           " acts on the phone for real and needs a person's approval, and no one is here to give it";
  }
  return name + " needs human approval before the agent may use it; no approval bridge is available";
}
inline constexpr const char* kNoHumanChannel = "当前会话没有可用的人工接管通道";

}  // namespace tarvio::gateway
