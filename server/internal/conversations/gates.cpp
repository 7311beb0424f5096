/*
 * Holds a gate request until a person answers, the time runs out or the context ends, and turns
 * requests and recorded actions into what the interface shows. The waiter sleeps on the request's
 * condition variable, and answers, timers and cancellation each change state under its mutex and
 * wake it. The waiter alone then decides what happened and sends the progress texts, so no timer
 * calls the progress callback. An answer needs its place claimed first and is delivered after
 * that.
 */
#include "server/internal/conversations/gates.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "server/internal/conversations/translator.h"

namespace tarvio::conversations {

using base::Json;

bool GateRequest::Offer(GateAnswer answer) {
  if (!Claim()) return false;
  Deliver(std::move(answer));
  return true;
}

// The flag is separate from the answer, so a second answer is turned away even while the first is
// claimed but not yet delivered.
bool GateRequest::Claim() {
  std::lock_guard lock(mu_);
  if (claimed_) return false;
  claimed_ = true;
  return true;
}

// Does not check the claim: only the caller whose Claim returned true may call it, and once.
void GateRequest::Deliver(GateAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
  cv_.notify_all();
}

void GateRequest::Tick() {
  std::lock_guard lock(mu_);
  ++ticks_;
  cv_.notify_all();
}

void GateRequest::TimeOut() {
  std::lock_guard lock(mu_);
  timed_out_ = true;
  cv_.notify_all();
}

// Changes nothing, as the waiter asks the context itself. Taking the mutex still matters: without
// it the notification could fall between the waiter's check and its sleep and be lost.
void GateRequest::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

namespace {

// The timers of one wait. They may fire after the wait returned: they hold
// only a weak request and stop once `stopped` is set.
struct GateTimers {
  std::mutex mu;
  bool stopped = false;
  uint64_t ticker = 0;
  uint64_t limit = 0;
};

// Each tick schedules the next from its planned time and not from the current one, so late
// callbacks do not shift the rhythm: 4, 8, 12 s after the start.
void ScheduleTick(const std::shared_ptr<base::Clock>& clock, const std::shared_ptr<GateTimers>& timers,
                  const std::weak_ptr<GateRequest>& request, base::TimePoint when) {
  {
    std::lock_guard lock(timers->mu);
    if (timers->stopped) return;
  }
  uint64_t id = clock->Schedule(when, [clock, timers, request, when] {
    if (auto r = request.lock()) r->Tick();
    ScheduleTick(clock, timers, request, when + kGateProgressEvery);
  });
  std::lock_guard lock(timers->mu);
  // The wait may have ended while the timer was being scheduled, too early for finish to know its
  // id. In that case it is cancelled here, or the chain would go on without a waiter.
  if (timers->stopped) {
    clock->Cancel(id);
  } else {
    timers->ticker = id;
  }
}

}  // namespace

base::Result<GateAnswer> WaitForGate(const base::ContextPtr& ctx, const std::shared_ptr<base::Clock>& clock,
                                     const std::shared_ptr<GateRequest>& request, const gateway::Progress& progress,
                                     const std::string& text, base::Duration limit) {
  auto report = [&](int64_t times) {
    for (int64_t i = 0; progress && i < times; ++i) progress(text);
  };
  report(1);
  auto timers = std::make_shared<GateTimers>();
  std::weak_ptr<GateRequest> weak = request;
  ScheduleTick(clock, timers, weak, clock->Now() + kGateProgressEvery);
  // A limit of zero or less sets no timer, and timers->limit stays 0, which finish reads as
  // nothing to cancel.
  if (limit > base::Duration::zero()) {
    uint64_t id = clock->Schedule(clock->Now() + limit, [weak] {
      if (auto r = weak.lock()) r->TimeOut();
    });
    std::lock_guard lock(timers->mu);
    timers->limit = id;
  }
  uint64_t hook = ctx->OnDone([weak] {
    if (auto r = weak.lock()) r->Wake();
  });
  // Each way out passes through here with the request's mutex already released, so a timer
  // callback that needs that mutex is not held up while the timers are cancelled.
  auto finish = [&](base::Result<GateAnswer> result) {
    ctx->RemoveOnDone(hook);
    std::lock_guard lock(timers->mu);
    timers->stopped = true;
    clock->Cancel(timers->ticker);
    if (timers->limit) clock->Cancel(timers->limit);
    return result;
  };

  std::unique_lock lock(request->mu_);
  int64_t reported = 0;
  for (;;) {
    // The order of the checks decides ties: an answer beats a timeout, and a timeout beats a
    // cancelled context.
    if (request->answer_) {
      GateAnswer answer = *request->answer_;
      lock.unlock();
      return finish(answer);
    }
    if (request->timed_out_) {
      lock.unlock();
      return finish(GateAnswer{.timed_out = true});
    }
    if (ctx->Done()) {
      lock.unlock();
      return finish(base::Fail(ctx->Err().value_or(base::CancelledError())));
    }
    // The callback runs without the lock, so answers and ticks can arrive meanwhile. Two ticks
    // since the last look give two reports, and the loop then starts over to see what else changed
    // before it sleeps.
    if (request->ticks_ > reported) {
      int64_t due = request->ticks_ - reported;
      reported = request->ticks_;
      lock.unlock();
      report(due);
      lock.lock();
      continue;
    }
    request->cv_.wait(lock);
  }
}

// Values that are not strings are turned into text, so a package of 7 shows as "7". A detail that
// is not an object leaves only the kind.
Json AskView(const GateRequest& request) {
  Json view = {{"kind", request.kind}};
  for (const char* key : {"package", "label", "reason"}) {
    std::string value = request.detail.is_object() ? TextValue(request.detail.value(key, Json())) : "";
    if (!value.empty()) view[key] = value;
  }
  return view;
}

base::Result<std::string> RandomApprovalID() {
  auto bytes = base::RandomBytes(4);
  if (!bytes) return std::unexpected(bytes.error());
  return "appr-" + base::HexEncode(*bytes);
}

namespace {

std::string ActionName(const Json& action) {
  return action.is_object() ? TextValue(action.value("action", Json())) : "";
}

// Names without a label are shown as they are, for example "pinch".
std::string ActionLabel(const std::string& name) {
  static const std::map<std::string, std::string> labels = {
      {"tap", "点击"}, {"long_press", "长按"}, {"swipe", "滑动"},
      {"key", "按键"}, {"text", "输入文字"},  {"scroll", "滚动"},
  };
  auto it = labels.find(name);
  return it == labels.end() ? name : it->second;
}

}  // namespace

Json HumanActionCounts(const std::vector<Json>& actions) {
  Json counts = Json::object();
  for (const Json& action : actions) {
    std::string name = ActionName(action);
    if (name.empty()) continue;
    counts[name] = counts.value(name, 0) + 1;
  }
  return counts;
}

// The order is gathered in a pass of its own: tap, swipe, tap, text gives tap, swipe, text, and
// each name then takes its total from the counts. Records without an action name are skipped in
// both passes.
std::string HumanActionSummary(const std::vector<Json>& actions) {
  Json counts = HumanActionCounts(actions);
  std::vector<std::string> order;
  for (const Json& action : actions) {
    std::string name = ActionName(action);
    if (!name.empty() && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  std::string out;
  for (const std::string& name : order) {
    if (!out.empty()) out += "，";
    out += fmt::format("{} {} 次", ActionLabel(name), counts[name].get<int64_t>());
  }
  return out;
}

}  // namespace tarvio::conversations
