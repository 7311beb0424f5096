// Idle agents are let go: a conversation used once would otherwise hold its
// agent process for as long as the server runs.

#include "server/internal/base/log.h"
#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

void SessionManager::ArmIdleReleaseLocked(Session& s) {
  DisarmIdleReleaseLocked(s);
  if (!s.process || closed_) return;
  uint64_t generation = s.idle_generation;
  // Clock callbacks must be quick, and the manager may be gone by the time
  // one runs: the release itself goes to a worker, through the cut-able link.
  s.idle_timer = clock_->Schedule(clock_->Now() + agent_idle_limit_,
                                  [timers = idle_timers_, id = s.conversation_id, generation] {
                                    std::lock_guard lock(timers->mu);
                                    SessionManager* m = timers->manager;
                                    if (m) m->Spawn([m, id, generation] { m->ReleaseIfStillIdle(id, generation); });
                                  });
}

void SessionManager::DisarmIdleReleaseLocked(Session& s) {
  ++s.idle_generation;
  if (s.idle_timer != 0) clock_->Cancel(s.idle_timer);
  s.idle_timer = 0;
}

void SessionManager::ReleaseIfStillIdle(const std::string& id, uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (closed_ || it == sessions_.end() || it->second->idle_generation != generation) return;
    it->second->idle_timer = 0;
  }
  // ReleasePi refuses a conversation that started running meanwhile.
  if (auto st = ReleasePi(id); !st) base::Logf("release idle agent of {}: {}", id, st.error().message());
}

}  // namespace tarvio::conversations
