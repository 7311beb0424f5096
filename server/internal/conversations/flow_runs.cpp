// Flow runs started from the interface: checked and recorded at once, then
// run by a worker that waits for the phone in its queue like every holder.

#include "server/internal/conversations/flow_runs.h"

#include <chrono>

#include <re2/re2.h>

#include "server/internal/base/log.h"
#include "server/internal/base/utf8.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/device/image.h"
#include "server/internal/flows/interpreter.h"
#include "server/internal/flows/repository.h"
#include "server/internal/gateway/toolbox.h"
#include "server/internal/phone/session.h"
#include "server/internal/phonebind/phonebind.h"

namespace tarvio::conversations {

using base::ErrorKind;
using base::Fail;
using base::Json;

// An empty value in the request wins over a filled default, so {NAME: 默认} with {NAME: ""} is
// refused instead of falling back to the default. Names that the flow does not declare are kept
// and passed on.
base::Result<std::map<std::string, std::string>> MergeFlowParams(const std::map<std::string, std::string>& defaults,
                                                                  const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> merged = defaults;
  for (const auto& [name, value] : given) merged[name] = value;
  std::string missing;
  // The map walks in key order, so B and A, both empty, are reported as "A, B" whatever order the
  // flow lists them in.
  for (const auto& [name, value] : merged) {
    if (!value.empty()) continue;
    missing += (missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) return Fail(ErrorKind::kInvalidInput, "这些参数需要填写后才能运行：" + missing);
  return merged;
}

// Only the blank test looks at a trimmed copy. The pattern sees the serial as received, so " SER1"
// is refused and not quietly corrected.
base::Status CheckFlowSerial(const std::string& serial) {
  static const RE2 pattern(R"(^[-A-Za-z0-9._:]{1,64}$)");
  if (base::TrimSpace(serial).empty()) return Fail(ErrorKind::kInvalidInput, "需要选择设备");
  if (!RE2::FullMatch(serial, pattern)) return Fail(ErrorKind::kInvalidInput, "设备序列号不合法");
  return base::Ok();
}

// An empty text from PolicyRefusal means the launch may go ahead; other texts become the error
// that the flow reports.
base::Status FlowPolicyGuard::Launch(const base::ContextPtr&, const std::string& package) {
  std::string refusal = gateway::PolicyRefusal(policy_, package, "Flow");
  if (!refusal.empty()) return Fail(ErrorKind::kOther, refusal);
  return base::Ok();
}

std::optional<std::string> JpegFlowShot(const std::string& image) {
  if (image.empty()) return std::nullopt;
  constexpr uint32_t kWhite = 0xFFFFFF;
  auto decoded = device::DecodeImage(image, kWhite);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return std::nullopt;
  const int w = decoded->width, h = decoded->height;
  // Only shrinks, never enlarges: 1080x2400 gets 512/2400 and ends as 230x512, while 400x300 keeps
  // its size.
  double scale = std::max(w, h) > kFlowShotSide ? double(kFlowShotSide) / std::max(w, h) : 1.0;
  // The lower bound of 1 matters for very thin images: 1x3000 would otherwise get a width of
  // int(0.17) = 0 and no pixels.
  const int tw = std::max(1, int(w * scale)), th = std::max(1, int(h * scale));
  device::RgbImage out{tw, th, std::vector<uint8_t>(size_t(tw) * th * 3)};
  for (int y = 0; y < th; ++y) {
    // Multiplying in 64 bits keeps the product from overflowing. As y stays below th, the result
    // stays below h: row 511 of 512 reads row 2395 of 2400.
    const int sy = int(int64_t(y) * h / th);
    for (int x = 0; x < tw; ++x) {
      const int sx = int(int64_t(x) * w / tw);
      const uint8_t* from = &decoded->pixels[(size_t(sy) * w + sx) * 3];
      std::copy(from, from + 3, &out.pixels[(size_t(y) * tw + x) * 3]);
    }
  }
  auto jpeg = device::EncodeJpeg(out, kFlowShotQuality);
  if (!jpeg) return std::nullopt;
  return *jpeg;
}

// Everything that can be refused is checked before the run is recorded, so a bad flow name, serial
// or parameter leaves no row behind. The caller gets the run id at once and learns the outcome
// from the stored run.
base::Result<Json> SessionManager::StartFlowRun(const std::string& name, const std::string& serial,
                                                const std::map<std::string, std::string>& params,
                                                const std::string& mode) {
  if (!flows_) return Fail(ErrorKind::kUnavailable, "Flow 服务不可用");
  auto entry = flows_->Read(name);
  if (!entry) return std::unexpected(entry.error());
  if (auto st = CheckFlowSerial(serial); !st) return std::unexpected(st.error());
  auto merged = MergeFlowParams(entry->Definition.Env, params);
  if (!merged) return std::unexpected(merged.error());
  // Modes other than "dry_run" are recorded as "manual". The value goes into the run's record and
  // is not among the values the job is built from.
  const std::string trigger = mode == "dry_run" ? "dry_run" : "manual";

  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrorKind::kOther, "会话服务正在关闭");
  Json stored_params = Json::object();
  for (const auto& [k, v] : *merged) stored_params[k] = v;
  // Recorded under the lock: a concurrent Shutdown either finds the run
  // registered or makes this start fail.
  auto run_id = store_->CreateFlowRun(name, serial, trigger, "interpreter", stored_params);
  if (!run_id) return std::unexpected(run_id.error());
  // The run's own context, not the request's; its waits go by the manager's clock.
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background(clock_));
  // Registered before the worker is spawned, because the worker removes this entry at its end; the
  // other order could leave a finished run in the map.
  flow_run_cancel_[*run_id] = ctx;
  // The job takes the flow's text, the merged parameters and the default policy as they are now,
  // so the worker does not read the flow or the policy again after its wait in the queue.
  FlowRunJob job{*run_id, entry->Name.empty() ? name : entry->Name, serial, entry->Text, *merged, default_policy_};
  Spawn([this, ctx, job = std::move(job)] { ExecuteFlowRun(ctx, job); });
  return Json{{"flow_run_id", *run_id}, {"status", "running"}};
}

// The result starts as an error, so a cancelled wait or a phone that cannot be opened only has to
// fill in the message. Once the interpreter runs, its own result replaces the whole value. Each
// path ends in FinishFlowRun.
void SessionManager::ExecuteFlowRun(const base::ContextPtr& ctx, const FlowRunJob& job) {
  const auto start = std::chrono::steady_clock::now();
  flows::RunResult result;
  result.Status = flows::kError;
  auto release = AcquireDeviceOperation(ctx, job.serial, "flow", job.run_id, job.flow, "运行 Flow " + job.flow);
  if (!release) {
    result.Message = release.error().message();
  } else {
    auto session = phone::NewSession(job.serial, runtime_.ADBPath, runtime_.ScrcpyServerPath);
    if (!session) {
      result.Message = session.error().message();
    } else {
      // The phone, guard and interpreter live in this inner block, so they are destroyed before
      // the release below lets the next holder have the device.
      std::unique_ptr<flows::Phone> phone = phonebind::ForFlows(std::shared_ptr<phone::Session>(std::move(*session)));
      FlowPolicyGuard guard(job.policy);
      flows::Interpreter interpreter(*phone, flows_, guard);
      result = interpreter.Run(ctx, job.text, job.params);
    }
    (*release)();
  }
  // Fills in a duration when the result brings none. It counts from the worker's start and so
  // includes the time spent in the queue.
  if (result.Duration == 0) result.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FinishFlowRun(job, result);

  {
    // The entry goes only after the result is stored, so the run's context can be found for as
    // long as the record may still say "running".
    std::lock_guard lock(mu_);
    flow_run_cancel_.erase(job.run_id);
  }
  ctx->Cancel();
}

// Counts the outcome towards the flow's verification state and stores it;
// failures are only logged.
void SessionManager::FinishFlowRun(const FlowRunJob& job, const flows::RunResult& result) {
  persistence::FlowRunFinish finish;
  finish.status = result.Status;
  if (!result.Message.empty()) finish.message = result.Message;
  finish.log = result.Log();
  finish.duration = result.Duration;
  finish.steps = Json(result.ToMap());
  // No screen, or one that cannot be decoded, is handed to the store as an empty string.
  finish.screenshot = JpegFlowShot(result.FinalShot).value_or("");
  int64_t passed = 0;
  for (const flows::StepResult& step : result.Steps) passed += step.Status == "passed";
  bool failed = false, ensured = false;
  // The run counts as verified only if no condition failed in any phase and at least one "ensures"
  // condition was ok. A flow without such conditions therefore never passes this test, even when
  // all its steps do.
  for (const flows::ConditionResult& c : result.Conditions) {
    failed = failed || c.State == "failed";
    ensured = ensured || (c.Phase == "ensures" && c.State == "ok");
  }
  // A failed count is logged and does not stop the write below; otherwise the run would stay
  // "running" for good.
  if (auto counted = store_->CountFlowRun(job.flow, result.Status, passed, !failed && ensured); !counted) {
    base::Logf("count Flow run {}: {}", job.run_id, counted.error().message());
  }
  // The run's end is written last: whoever sees it finished sees it counted.
  if (auto st = store_->FinishFlowRun(job.run_id, finish); !st) {
    base::Logf("finish Flow run {}: {}", job.run_id, st.error().message());
  }
}

}  // namespace tarvio::conversations
