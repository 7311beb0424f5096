#pragma once
// The one owner of every conversation's live state: agent processes, runs,
// phone tools, phone queues and event subscribers.
//
// Lock order: mu_ before a session's translator lock and before the tool
// Registry's lock. mu_ is never held while the agent is called, a process
// starts or stops, a queue is waited on, a phone session closes or an event
// is stored (the one exception: the "waiting" status the phone queue writes).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/conversations/channel.h"
#include "server/internal/conversations/gates.h"
#include "server/internal/conversations/policy.h"
#include "server/internal/conversations/published_event.h"
#include "server/internal/conversations/queue_rules.h"
#include "server/internal/conversations/translator.h"
#include "server/internal/gateway/phone.h"
#include "server/internal/gateway/registry.h"
#include "server/internal/gateway/toolbox.h"
#include "server/internal/persistence/store.h"
#include "server/internal/pi/process.h"
#include "server/internal/pi/runtime.h"

namespace tarvio::flows {
class Repository;
class Settings;
struct RunResult;
}  // namespace tarvio::flows
namespace tarvio::guides {
class Store;
}

namespace tarvio::conversations {

// "conflict"; refusals from a conversation's state read "conflict: <reason>".
extern const base::Error ErrConflict;
// "conversation not found", also for queue slots.
extern const base::Error ErrConversationNotFound;
base::Error Conflict(const std::string& reason);
// "Pi 里没有这个模型（没登录，或已被移除）": the agent does not list the model
// (or could not list its models); the HTTP API answers 404.
extern const base::Error ErrModelNotInAgent;
// "model check unavailable", wrapped around a check that could not run; 503.
extern const base::Error ErrModelCheckUnavailable;

// Background screens; the manager works without them (display "main" only).
class ScreenHub {
 public:
  virtual ~ScreenHub() = default;
  virtual base::Result<std::string> NewVirtualScreenName() = 0;
  virtual base::Status EnsureVirtualScreen(const base::ContextPtr& ctx, const std::string& serial,
                                           const std::string& name) = 0;
  virtual bool HasVirtualScreen(const std::string& serial, const std::string& name) = 0;
  // Whether such a screen was there to release.
  virtual bool ReleaseVirtualScreen(const std::string& serial, const std::string& name) = 0;
};

// Opens the phone session a new agent's tools act on.
using PhoneOpener = std::function<base::Result<std::unique_ptr<gateway::Phone>>(
    const base::ContextPtr& ctx, const persistence::Conversation& conversation)>;

struct CreateRequest {
  std::string ID{};
  std::string Serial{};
  std::string Display{};
  std::string Provider{};
  std::string Model{};
  std::optional<std::string> Thinking{};
  std::string Title{};
  std::optional<base::Json> Policy{};
  bool OwnsDisplay = false;
  std::string Kind{};
  std::optional<std::string> TaskID{};
};

using EventChannel = std::shared_ptr<Channel<SharedEvent>>;
inline constexpr size_t kSubscriberCapacity = 10064;
inline constexpr int kBacklogLimit = 10000;
// How long an agent may sit idle after its last run before it is stopped:
// each one holds a whole agent process (over 100 MiB for the real one), and
// the next message restarts it on the conversation's session file.
inline constexpr base::Duration kAgentIdleLimit = std::chrono::minutes(30);

// Live state of one conversation. Every field but the translator is guarded
// by the manager's lock.
struct Session {
  std::string conversation_id;
  std::shared_ptr<pi::Process> process;
  std::string proxy_signature;
  std::shared_ptr<gateway::Toolbox> toolbox;
  std::shared_ptr<gateway::Binding> binding;
  std::string token;
  base::ContextPtr run_ctx;
  SlotPtr slot;
  Translator translator;
  std::string run_id;
  // The prompt of the open run has been sent to the agent: only then may a
  // new message steer it.
  bool prompt_sent = false;
  std::string owner;  // "", "agent" or "human"
  // Open gates by id ("human" for the agent's request for a person) and the
  // views the interface shows of them.
  std::map<std::string, std::shared_ptr<GateRequest>> pending;
  std::map<std::string, base::Json> asks;
  // What the person did while holding the phone.
  std::vector<base::Json> human_actions;
  std::string last_prompt;
  // A takeover that interrupted a run sends this task again at the release.
  std::string resume_prompt;
  bool resume_after = false;
  // The takeover's own place in the phone's queue, apart from the run's
  // `slot`: the run's end must not give the person's place away.
  SlotPtr human_slot;
  bool takeover_starting = false;
  bool starting = false;
  bool finishing = false;
  // An agent of this conversation is being stopped on purpose (a kill, a
  // release, a restart, the shutdown): its exit is no failure, and no new run
  // starts until it is gone.
  bool stopping = false;
  // The conversation is being deleted: nothing starts on it again, and its
  // agent's exit is no failure either.
  bool deleting = false;
  // The user asked to stop the open run: only then does a cut-short start
  // end "aborted".
  bool stop_requested = false;
  // The last run's end could not be stored, so the stored status is stale.
  bool end_unsaved = false;
  // The pending release of an idle agent (a clock timer id, 0 for none);
  // the generation tells a timer that fired late from the current one.
  uint64_t idle_timer = 0;
  uint64_t idle_generation = 0;

  bool Running() const { return !run_id.empty() || starting || finishing; }
};
using SessionPtr = std::shared_ptr<Session>;

struct ManagerDeps {
  std::shared_ptr<persistence::Store> store;
  pi::Runtime runtime;
  flows::Repository* flows = nullptr;
  flows::Settings* flow_settings = nullptr;
  ScreenHub* screens = nullptr;
  guides::Store* guides = nullptr;
  PhoneOpener open_phone;
  // The proxy signature now; a change replaces the agent at its next run.
  std::function<std::string()> proxy_signature;
  // Folders of the enabled skills.
  std::function<std::vector<std::string>()> skill_dirs;
  // The environment the agent's ADB variable is chosen from.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Times every wait for people: approvals, progress repeats, takeovers.
  // The real clock when absent. Also times the idle agents' release.
  std::shared_ptr<base::Clock> clock{};
  // An agent idle this long after its last run is released (above zero).
  base::Duration agent_idle_limit = kAgentIdleLimit;
};

class SessionManager {
 public:
  explicit SessionManager(ManagerDeps deps);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The agent runtime every agent of the manager starts from.
  const pi::Runtime& runtime() const { return runtime_; }

  // Conversations.
  base::Result<persistence::Conversation> Create(CreateRequest request);
  base::Result<persistence::Conversation> Get(const std::string& id);
  base::Result<base::Json> Snapshot(const std::string& id);
  base::Result<std::vector<base::Json>> Snapshots(int limit);
  base::Result<std::vector<persistence::Event>> Events(const std::string& id, int64_t since, int limit);
  base::Result<persistence::Record> Run(const std::string& run_id);
  base::Result<std::pair<EventChannel, std::function<void()>>> Subscribe(const std::string& id, int64_t since);
  // Live event subscriptions of a conversation, for tests and logs.
  size_t Subscribers(const std::string& id);
  base::Status Recover();

  // Policy.
  AppPolicy DefaultPolicy();
  base::Result<AppPolicy> SetDefaultPolicy(const base::Json& policy);

  // Agent runs.
  base::Result<base::Json> Send(const std::string& id, const std::string& text, const std::string& actor);

  // Edits. Rename and ChangeModel answer the snapshot, EditMessage what Send
  // answers; Delete removes the conversation with its agent files and
  // workspace and answers {"deleted", "artifact_files", "display_released"}.
  base::Result<base::Json> Rename(const std::string& id, const std::string& title);
  base::Result<base::Json> ChangeModel(const std::string& id, const std::string& provider, const std::string& model,
                                       const std::optional<std::string>& thinking);
  base::Result<base::Json> EditMessage(const std::string& id, const std::string& message_id,
                                       const std::string& text);
  base::Result<base::Json> Delete(const std::string& id);

  // Flow runs from the interface: checked and recorded at once; a worker
  // waits for the phone, runs the flow under the default app policy and
  // stores the result. {"flow_run_id", "status": "running"}.
  base::Result<base::Json> StartFlowRun(const std::string& name, const std::string& serial,
                                        const std::map<std::string, std::string>& params, const std::string& mode);

  // People. Decide and HumanDone answer a waiting tool call and never block;
  // Takeover blocks until the agent stopped and the phone is the person's.
  base::Result<base::Json> Decide(const std::string& id, const std::string& approval_id, bool approved);
  base::Result<base::Json> HumanDone(const std::string& id);
  base::Result<base::Json> Takeover(const base::ContextPtr& ctx, const std::string& id);
  base::Result<base::Json> Release(const std::string& id);
  // The gate through which a tool box of this conversation asks people.
  std::shared_ptr<gateway::HumanGate> HumanGateFor(const std::string& id);
  // A task conversation's tool box gets a gate that refuses approvals and
  // requests for a person at once: no one watches an unattended run.
  std::shared_ptr<gateway::HumanGate> HumanGateFor(const persistence::Conversation& conversation);

  // Run control.
  base::Result<base::Json> Abort(const base::ContextPtr& ctx, const std::string& id);
  void KillRun(const std::string& id, const std::string& reason);
  base::Status ReleasePi(const std::string& id);
  int RestartIdlePi(const std::string& provider);
  // The one-shot check of a model the agent lists, with its own image flag;
  // the runtime's check result with "provider" and "model" added.
  base::Result<base::Json> CheckModel(const base::ContextPtr& ctx, const std::string& provider,
                                      const std::string& model);
  base::Status Shutdown(const base::ContextPtr& ctx);

  // Phone queue.
  base::Result<std::function<void()>> AcquireDeviceOperation(const base::ContextPtr& ctx, const std::string& serial,
                                                             const std::string& kind, const std::string& owner,
                                                             const std::string& label, const std::string& text);
  std::string DeviceBusy(const std::string& serial);
  std::optional<base::Json> DisplayBusy(const std::string& serial, const std::string& display);
  base::Result<std::vector<base::Json>> Queues(const std::vector<std::string>& serials);
  base::Json SetQueuePaused(const std::string& serial, bool paused);
  base::Result<base::Json> MoveQueue(const std::string& serial, const std::string& slot_id, const std::string& to);
  base::Result<base::Json> CancelQueue(const std::string& serial, const std::string& slot_id);
  std::pair<bool, std::string> DeviceInputAllowed(const std::string& serial);
  void RecordDeviceInput(const std::string& serial, const base::Json& action);

  // Thin accessors for the HTTP routes.
  const std::shared_ptr<persistence::Store>& store() const { return store_; }
  const std::shared_ptr<gateway::Registry>& registry() const { return registry_; }
  flows::Repository* FlowRepository() const { return flows_; }
  flows::Settings* FlowSettings() const { return flow_settings_; }

  // Stores an event with actor "system" (or the given one) and the session's
  // current run, and publishes it.
  void EmitConversationEvent(const std::string& id, const std::string& type, const base::Json& payload,
                             const std::string& actor = "system");

 private:
  SessionPtr SessionLocked(const std::string& id);
  // The stored conversation with its live state; mu_ held.
  base::Json SnapshotLocked(persistence::Conversation conv) const;
  void Publish(const persistence::Event& event);
  void Unsubscribe(const std::string& id, const EventChannel& channel);

  // Runs.
  void StartRun(SessionPtr s, std::string run_id, std::string prompt, base::ContextPtr run_ctx,
                persistence::Conversation conv);
  void OnPiRecord(const SessionPtr& s, const std::string& token, const pi::Record& record);
  void OnPiExit(const SessionPtr& s, const std::string& token, int code);
  void FinishRun(const SessionPtr& s, const std::string& run_id, const std::string& state,
                 const std::string& reason);
  // Finishing in two steps: the claim (false when the run is not the open
  // one or is being finished already) makes Send wait for the end.
  bool ClaimFinishLocked(Session& s, const std::string& run_id);
  void CompleteRun(const SessionPtr& s, const std::string& run_id, const std::string& state,
                   const std::string& reason);
  bool StopRequested(const SessionPtr& s);
  // An agent taken out of its session, to be stopped and its tools closed.
  struct Agent {
    std::shared_ptr<pi::Process> process;
    std::shared_ptr<gateway::Toolbox> toolbox;
    std::string token;
  };
  Agent TakeAgentLocked(Session& s);
  void Retire(const Agent& agent);
  // Lets go of an agent stopped while idle, which otherwise keeps its pipes,
  // its tool session and its token until the conversation's next run.
  void DropStoppedAgent(const SessionPtr& s, const std::shared_ptr<pi::Process>& process);
  void ClearStarting(const SessionPtr& s);
  void StopExpected(const SessionPtr& s, const std::shared_ptr<pi::Process>& process);
  void RevokeGateway(const SessionPtr& s);
  bool WaitGateway(const base::ContextPtr& ctx, const std::shared_ptr<gateway::Binding>& binding,
                   const std::shared_ptr<pi::Process>& process);
  std::string ADBBinary() const;
  base::Status StartNewAgent(const SessionPtr& s, const std::string& run_id, const base::ContextPtr& run_ctx,
                             const persistence::Conversation& conv, std::string* reason);

  // Run control.
  struct OpenRun;
  // Idle agents: armed when a run ends with its agent alive, disarmed when
  // the next run starts.
  struct IdleTimers {
    std::mutex mu;
    SessionManager* manager = nullptr;  // null once the manager is going away
  };
  void ArmIdleReleaseLocked(Session& s);
  void DisarmIdleReleaseLocked(Session& s);
  void ReleaseIfStillIdle(const std::string& id, uint64_t generation);
  std::optional<OpenRun> TakeOpenRunLocked(const std::string& id);

  // Flow runs.
  struct FlowRunJob {
    std::string run_id, flow, serial, text;
    std::map<std::string, std::string> params;
    base::Json policy;  // the default policy when the run started
  };
  void ExecuteFlowRun(const base::ContextPtr& ctx, const FlowRunJob& job);
  void FinishFlowRun(const FlowRunJob& job, const flows::RunResult& result);

  // Edits.
  base::Status RefuseChangeLocked(const Session& s, const std::string& running_text);
  base::Status RewindTo(const SessionPtr& s, const std::string& message_id);

  // People.
  friend class ConversationGate;
  friend class UnattendedGate;
  base::Status AddGate(const std::string& id, const std::shared_ptr<GateRequest>& request);
  void RemoveGate(const std::string& id, const std::shared_ptr<GateRequest>& request);
  std::string BlockedBy(const std::string& id);
  base::Status StopRunForTakeover(const base::ContextPtr& ctx, const SessionPtr& s,
                                  const std::shared_ptr<gateway::Toolbox>& toolbox,
                                  const std::shared_ptr<pi::Process>& process);
  bool RunEnded(const SessionPtr& s);
  void AbandonTakeover(const SessionPtr& s, const SlotPtr& slot);
  void ClearResume(const SessionPtr& s);

  // Queue; *Locked helpers expect mu_ held.
  DeviceQueue& QueueForLocked(const std::string& serial);
  base::Json QueueSnapshotLocked(const DeviceQueue& q) const;
  // A run's place (the session's `slot`), waited for until granted.
  base::Status AcquireDevice(const base::ContextPtr& ctx, const SessionPtr& s, const std::string& serial,
                             const std::string& text, bool front);
  // Places a conversation slot: the takeover's front slot in `human_slot`,
  // else the run's in `slot`.
  SlotPtr PlaceSlotLocked(const SessionPtr& s, const std::string& serial, const std::string& text, bool takeover);
  // Waits for a placed slot's grant; "waiting" and its event while it waits.
  base::Status AwaitSlot(const base::ContextPtr& ctx, const SessionPtr& s, const SlotPtr& slot);
  void ReleaseDevice(const SessionPtr& s, const SlotPtr& slot);
  void ReleaseDeviceLocked(const SessionPtr& s, const SlotPtr& slot);
  void ReleaseOperation(const SlotPtr& slot);
  void ReleaseSlotLocked(const SlotPtr& slot);

  const std::shared_ptr<persistence::Store> store_;
  const pi::Runtime runtime_;
  flows::Repository* const flows_;
  flows::Settings* const flow_settings_;
  ScreenHub* const screens_;
  guides::Store* const guides_;
  const PhoneOpener open_phone_;
  const std::function<std::string()> proxy_signature_;
  const std::function<std::vector<std::string>()> skill_dirs_;
  const std::function<std::optional<std::string>(const std::string&)> getenv_;
  const std::shared_ptr<gateway::Registry> registry_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Duration agent_idle_limit_;
  // What the idle timers reach the manager through; cut at destruction.
  const std::shared_ptr<IdleTimers> idle_timers_ = std::make_shared<IdleTimers>();

  std::mutex mu_;
  // Notified when a run has been finished.
  std::condition_variable run_ended_;
  AppPolicy default_policy_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, DeviceQueue> queues_;
  // Flow runs in progress, by run id; Shutdown cancels them.
  std::map<std::string, base::ContextPtr> flow_run_cancel_;
  bool closed_ = false;
  std::map<std::string, std::set<EventChannel>> subs_;

  friend class SessionManagerTestPeer;
  friend class RunTestPeer;
  friend class EditTestPeer;
  friend class HumanTestPeer;

  // Detached workers (run starts, steering prompts) still running.
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
  void Spawn(std::function<void()> fn);
};

// The snapshot form of a stored conversation with the given live state.
base::Json ConversationSnapshot(const persistence::Conversation& c, base::Json live);
// The live state of a conversation that has never run.
base::Json IdleLiveState();

// The fixed instructions every agent gets.
const std::string& AgentSystemPrompt();

}  // namespace tarvio::conversations
