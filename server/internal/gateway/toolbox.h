#pragma once
// The phone as one conversation's agent sees it: every tool call of the
// conversation goes through Toolbox::Call, which binds it to the current run,
// serialises phone work, runs the guard and dispatches to a handler.
//
// Lock order: op_mu_ (phone work, held through every wait of a tool) before
// mu_ (fields). mu_ is never held across a phone command, a gate call, a wait
// or the event sink.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/gateway/human_gate.h"
#include "server/internal/gateway/phone.h"

namespace tarvio::persistence {
class Store;
}
namespace tarvio::flows {
class Repository;
}
namespace tarvio::guides {
class Store;
}

namespace tarvio::gateway {

// What every tool handler and Call return. A refusal is {"error": message}
// with is_error set and no image.
struct ToolOutcome {
  base::Json result = base::Json::object();
  std::string image;  // encoded picture, or empty
  std::string mime;   // empty without an image
  bool is_error = false;
};

ToolOutcome ErrorOutcome(const std::string& message);
ToolOutcome ResultOutcome(base::Json result);

// The latest screen the agent saw in the current run; never changed once made.
struct Shot {
  std::string image;  // preview JPEG
  std::string mime = "image/jpeg";
  int width = 0;  // preview size
  int height = 0;
  int native_w = 0;  // device size of the captured PNG
  int native_h = 0;
  std::string artifact;
};

// Stores and publishes a conversation event (actor "system", current run).
using EventSink = std::function<void(const std::string& kind, const base::Json& payload)>;

inline constexpr int kActionLimit = 200;

class Toolbox {
 public:
  Toolbox(std::string conversation_id, std::unique_ptr<Phone> session, persistence::Store* store,
          flows::Repository* flows, std::string workspace, base::Json policy);
  ~Toolbox();
  Toolbox(const Toolbox&) = delete;
  Toolbox& operator=(const Toolbox&) = delete;

  // Set before the Toolbox is shared with the endpoint; they take no lock.
  void SetHumanGate(std::shared_ptr<HumanGate> gate) { gate_ = std::move(gate); }
  void SetEventSink(EventSink sink) { event_sink_ = std::move(sink); }
  void SetGuides(guides::Store* guides) { guides_ = guides; }

  // Run lifecycle, driven by the conversation manager.
  void SetRunID(const std::string& run_id);
  void BeginRun(const base::ContextPtr& run_ctx);
  // Unbinds the run when it is still the bound one, then waits for every call
  // in flight. Cancel the run's context first.
  void EndRun(const base::ContextPtr& run_ctx);
  base::Status WaitIdle(const base::ContextPtr& ctx);
  // Closes the phone session once.
  base::Status Close();

  // One tool call; never fails other than as an error outcome.
  ToolOutcome Call(const base::ContextPtr& request_ctx, const std::string& tool, const base::Json& args,
                   Progress progress);

  // Services for the tool handlers.
  // Refusal text, empty when the phone may be used.
  std::string Guard(const base::ContextPtr& ctx, bool skip_foreground, const Progress& progress);
  std::string AuthorizePackage(const base::ContextPtr& ctx, const std::string& package, const Progress& progress);
  std::string PackageRefusal(const std::string& package) const;
  // Gives the result the next step number of the run.
  void NumberStep(base::Json& result);
  // Counts one phone action; the refusal text once the run used its limit.
  std::string CountAction();
  void Emit(const std::string& kind, const base::Json& payload);
  std::shared_ptr<const Shot> CurrentShot() const;
  void SetShot(std::shared_ptr<const Shot> shot);
  bool AppApproved(const std::string& package) const;
  // A person's yes to a flow holds for the texts it was given for: the flow's
  // name and the fingerprint of its text with every flow it runs.
  bool FlowApproved(const std::string& name, const std::string& fingerprint) const;
  void ApproveFlow(const std::string& name, const std::string& fingerprint);

  const std::string& ConversationID() const { return conversation_id_; }
  std::string RunID() const;
  // The bound run and the last step number it gave out, read together.
  std::pair<std::string, int64_t> RunAndStep() const;
  Phone& session() { return *session_; }
  persistence::Store* store() const { return store_; }
  flows::Repository* flows() const { return flows_; }
  guides::Store* guides() const { return guides_; }
  HumanGate* gate() const { return gate_.get(); }
  const std::string& workspace() const { return workspace_; }
  const base::Json& policy() const { return policy_; }

 private:
  struct CallScope;
  ToolOutcome Dispatch(const base::ContextPtr& ctx, const std::string& tool, const base::Json& args,
                       const Progress& progress);
  ToolOutcome UIHierarchy(const base::ContextPtr& ctx, const Progress& progress);
  ToolOutcome Clipboard(const base::ContextPtr& ctx);
  ToolOutcome RequestHuman(const base::ContextPtr& ctx, const base::Json& args, const Progress& progress);

  void EnterCall();
  void LeaveCall();

  const std::string conversation_id_;
  std::unique_ptr<Phone> session_;
  persistence::Store* store_;
  flows::Repository* flows_;
  guides::Store* guides_ = nullptr;
  const std::string workspace_;
  const base::Json policy_;
  std::shared_ptr<HumanGate> gate_;
  EventSink event_sink_;

  mutable std::mutex mu_;
  std::set<std::string> approved_apps_;
  std::set<std::pair<std::string, std::string>> approved_flows_;
  base::ContextPtr run_ctx_;
  std::string run_id_;
  int active_calls_ = 0;
  std::shared_ptr<base::Signal> calls_idle_;
  std::shared_ptr<const Shot> shot_;
  int64_t step_ = 0;
  int actions_ = 0;

  std::mutex op_mu_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Toolbox> NewToolbox(std::string conversation_id, std::unique_ptr<Phone> session,
                                    persistence::Store* store, flows::Repository* flows, std::string workspace,
                                    base::Json policy);

// Why the policy keeps the package from being launched, empty when it may
// be: launchers never, then "deny", then "allow" when it is not null. The
// allow refusal names the scope ("conversation", "Flow").
std::string PolicyRefusal(const base::Json& policy, const std::string& package, std::string_view scope);
// Whether the package needs a person's approval under the policy.
bool SensitivePackage(const base::Json& policy, const std::string& package);
// The set a policy list ("allow", "deny", "approve") gives: its string items.
std::set<std::string> PolicyPackages(const base::Json& policy, const char* key);
// The allowed Android users: the number items of "users", {0} without a list.
std::set<int64_t> PolicyUsers(const base::Json& policy);

// Argument readers: a number cut toward zero (saturating; anything else 0),
// a text only when it is a JSON string, a flag only when it is a boolean.
int64_t Number(const base::Json* value);
int64_t IntArg(const base::Json& args, const char* key);
std::string StringArg(const base::Json& args, const char* key);
bool BoolArg(const base::Json& args, const char* key);
bool BoolArgDefault(const base::Json& args, const char* key, bool fallback);

// The UI hierarchy as the agent reads it (bounds in preview pixels when a
// screenshot exists).
struct CompactHierarchy {
  base::Json nodes = base::Json::array();
  bool truncated = false;
  std::string note;
};
CompactHierarchy CompactNodes(const std::vector<Node>& nodes, const Shot* shot);

}  // namespace tarvio::gateway
