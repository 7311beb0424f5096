/*
 * Turns one recorded agent run into draft flows by asking a model which stretches are worth
 * keeping and rebuilding those from the stored events. Start registers a job under mu_ and
 * detaches a thread running Extract, which asks the model, passes the answer to Suggestions and
 * stores the outcome; Suggest does the same in the caller's thread without saving. Get and List
 * merge the stored record with the live progress log while a job runs. Suggestions that could not
 * be saved stay in the record with their full candidate, which KeepSkipped saves later. Shutdown
 * cancels the jobs and waits until they have left.
 */
#include "server/internal/extractions/service.h"

#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/utf8.h"
#include "server/internal/extractions/candidates.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/gateway/drafts.h"

namespace tarvio::extractions {

using base::Json;

namespace {

// AsError cuts the status off at offset 11, the length of this prefix, so the two must change
// together.
constexpr const char* kCodePrefix = "extraction:";
// Counted in runes, not bytes, so a cut never splits a Chinese character.
constexpr size_t kLatestRunes = 80;
constexpr const char* kNoModel = "没有可用的提炼模型：请先为对话选择已登录的模型";

// Statuses outside the list become kOther. The exact number is not lost, because MakeError also
// writes it into the error code.
base::ErrorKind KindFor(int status) {
  switch (status) {
    case 404: return base::ErrorKind::kNotFound;
    case 409: return base::ErrorKind::kConflict;
    case 422: return base::ErrorKind::kInvalidInput;
    case 502: return base::ErrorKind::kDeviceFailure;
    case 503: return base::ErrorKind::kUnavailable;
    default: return base::ErrorKind::kOther;
  }
}

// Keeps the steps whose step_no is present and not null. An empty result is how the callers
// recognise a run without numbering.
Json NumberedSteps(const Json& draft) {
  Json out = Json::array();
  for (const Json& step : base::Member(draft, "steps")) {
    if (step.is_object() && step.contains("step_no") && !step["step_no"].is_null()) out.push_back(step);
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement containing the searched phrase is
// not replaced again: "aa" with "a" to "ab" gives "abab". The searched phrase must not be empty,
// as an empty one matches at every position.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The separator goes in only once there is output, so empty parts at the front leave no separator
// behind: "", "a", "b" joined by ";" gives "a;b".
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

}  // namespace

// The status travels inside the code: 404 gives kind kNotFound and code "extraction:404", which
// AsError reads back.
base::Error MakeError(int status, std::string message) {
  return base::Error(KindFor(status), std::move(message), kCodePrefix + std::to_string(status));
}

// Walks from the outermost error down its causes and stops at the first one with the prefix.
// Errors that did not come from MakeError give nullopt, leaving the caller to choose an answer.
std::optional<Error> AsError(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().starts_with(kCodePrefix)) return Error{std::stoi(e->code().substr(11)), e->message()};
  }
  return std::nullopt;
}

// ---- the progress log ----

ProgressLog::ProgressLog() : started_(std::chrono::steady_clock::now()) {}

void ProgressLog::Stage(const std::string& text, const std::string& kind) {
  std::lock_guard lock(mu_);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Rounds to a tenth of a second, half up: 1.26 s becomes floor(12.6 + 0.5) / 10 = 1.3.
  double at = std::floor(elapsed * 10 + 0.5) / 10;
  lines_.push_back(Json{{"kind", kind.empty() ? "stage" : kind}, {"text", text}, {"at", at}});
  // Drops from the front, so the newest 400 lines stay and positions count from the oldest line
  // still held.
  if (lines_.size() > kMaxLogLines) lines_.erase(lines_.begin(), lines_.end() - kMaxLogLines);
}

Json ProgressLog::View(int64_t since) const {
  std::lock_guard lock(mu_);
  // A negative position reads from the start and one past the end gives an empty list, so the
  // iterator below stays in range.
  int64_t from = std::clamp<int64_t>(since, 0, static_cast<int64_t>(lines_.size()));
  return Json{{"partial", nullptr},
              {"lines", std::vector<Json>(lines_.begin() + from, lines_.end())},
              {"count", lines_.size()}};
}

// Null means nothing has been logged yet. List shows this line for a running job.
Json ProgressLog::Latest() const {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return nullptr;
  return std::string(base::TruncateRunes(lines_.back()["text"].get<std::string>(), kLatestRunes));
}

// Copies the lines under the lock into the array stored with the finished record.
Json ProgressLog::Done() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// ---- prompts ----

std::string ExtractionPrompt(const std::string& title, const Json& steps, const Json& catalog, bool numbered) {
  std::string text = Join(
      {"你要从一次成功完成的 Android 手机任务中挑选值得复用的固定操作片段。只能选择步骤编号连续的片段，至少三步；只返回 JSON，不要附加说明。",
       "任务：" + title, "这次运行操作（JSON）：" + base::DumpJson(steps), "已有 Flow（JSON）：" + base::DumpJson(catalog),
       "规则：不要包含依赖具体搜索词、联系人、商品或内容的选择；不要提议已经存在的重复 Flow；如果无法判断，返回空 flows。坐标操作需要在 requires 中给出 page 条件。",
       R"(输出格式：{"flows":[{"from_step":1,"to_step":4,"name":"app-action","description":"中文动作说明","side_effects":false,"params":{"INPUT_1":{"name":"QUERY","describe":"要搜索的关键词"}},"requires":[{"page":"起点页面"}],"ensures":[],"reason":"固定操作"}]})"},
      "\n");
  // The phrase must match the wording in the first line exactly. If only one of them is edited,
  // Replace finds nothing and an unnumbered run is still told to pick numbered ranges.
  if (!numbered) text = Replace(text, "只能选择步骤编号连续的片段，至少三步", "请只评估整段运行；没有编号时允许只返回一个候选");
  return text;
}

// Unlike ExtractionPrompt, this one carries no catalog of existing flows.
std::string PreviewPrompt(const std::string& title, const Json& steps, bool numbered) {
  std::string text = Join(
      {"从一次成功完成的 Android 手机任务中挑选可复用的固定操作片段。只返回 JSON，不要附加说明。", "任务：" + title,
       "操作步骤：" + base::DumpJson(steps),
       "规则：只能选择连续步骤，至少三步；不要包含依赖具体搜索词、联系人、商品或内容的选择；不要建议重复的已有操作。坐标操作需要在 requires 中给出 page 条件。",
       R"(输出：{"flows":[{"from_step":1,"to_step":4,"name":"app-action","description":"中文动作说明","side_effects":false,"params":{},"requires":[],"ensures":[],"reason":"固定操作"}]})"},
      "\n");
  // Tied to the rule line above in the same way: the searched phrase has to be a literal part of
  // it.
  if (!numbered) text = Replace(text, "只能选择连续步骤，至少三步", "这次运行没有步骤编号；如适合复用，请只建议整段操作");
  return text;
}

// ---- the service ----

std::shared_ptr<Service> Service::NewService(std::shared_ptr<persistence::Store> store,
                                             std::shared_ptr<flows::Repository> repo,
                                             std::shared_ptr<flows::Settings> settings, pi::Runtime runtime) {
  // The constructor is private, so make_shared cannot reach it. The object must live in a
  // shared_ptr because Start calls shared_from_this.
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->repo_ = std::move(repo);
  s->settings_ = std::move(settings);
  s->runtime_ = std::move(runtime);
  return s;
}

// The settings win only when they name both a provider and a model; otherwise all three values
// come from the conversation. The sources are never mixed, so a thinking level is not paired with
// a model from the other source.
Service::Choice Service::ModelChoice(const persistence::Conversation& conversation) const {
  if (auto chosen = settings_ ? settings_->Model() : std::nullopt; chosen && !chosen->Provider.empty() && !chosen->Model.empty()) {
    return {chosen->Provider, chosen->Model, chosen->Thinking.value_or("")};
  }
  return {conversation.provider, conversation.model, conversation.thinking.value_or("")};
}

// What one pass over the model's suggestions made.
struct Service::Pass {
  Json saved = Json::array();
  Json skipped = Json::array();
  // Filled only for a preview; a job sorts its candidates into saved and skipped instead.
  Json candidates = Json::array();
  std::vector<std::string> notes;
  // True once the model's list has an element, even if all of them are ignored later. It separates
  // "nothing suggested" from "nothing usable".
  bool any = false;
};

// Turns each suggestion into a candidate and sorts it. A null log selects the preview, which
// returns candidates with their issues and saves nothing. With a log, clean candidates are saved
// and the others skipped. A bad suggestion costs only itself: it leaves a note and the loop goes
// on.
Service::Pass Service::Suggestions(const Json& answer, bool numbered, const std::string& run_id, ProgressLog* log) {
  Pass pass;
  const Json& flows = base::Member(answer, "flows");
  if (!flows.is_array()) return pass;
  pass.any = !flows.empty();
  // Names already given out in this pass; ApplySuggestion gets them along with each new
  // suggestion.
  std::set<std::string> used;
  // Ignored entries count towards the limit too: of seven suggestions the seventh is not looked
  // at, even if the first six were unusable.
  for (size_t i = 0; i < flows.size() && i < static_cast<size_t>(kMaxSuggestions); ++i) {
    const Json& suggestion = flows[i];
    if (!suggestion.is_object()) {
      pass.notes.push_back("有一段建议不是对象，已忽略");
      continue;
    }
    // Stays empty for an unnumbered run, which makes DraftFromRun take the whole run whatever
    // range the model gave.
    std::optional<gateway::StepRange> range;
    if (numbered) {
      auto from = IntValue(base::Member(suggestion, "from_step")), to = IntValue(base::Member(suggestion, "to_step"));
      // Rejects a missing or non-integer end, a start below 1 and a reversed range such as 3 to 2.
      // Length is not judged here: 2 to 3 passes and later gets an issue for having too few steps.
      if (!from || !to || *from < 1 || *to < *from) {
        pass.notes.push_back("有一段建议没有有效的起止步骤，已忽略");
        continue;
      }
      range = gateway::StepRange{*from, *to};
    }
    const Json& name = base::Member(suggestion, "name");
    // The steps come from the stored run; the model supplies only the range and the name. A name
    // that is not a string is treated as empty.
    auto draft = gateway::DraftFromRun(*store_, repo_.get(), run_id, name.is_string() ? name.get<std::string>() : "", range);
    if (!draft) {
      pass.notes.push_back("建议步骤无法重建：" + draft.error().message());
      continue;
    }
    auto applied = ApplySuggestion(*repo_, *draft, suggestion, used);
    if (!applied) {
      pass.notes.push_back(applied.error().message());
      continue;
    }
    Json& candidate = applied->candidate;
    // Copied out because the preview branch moves the candidate away, while later log lines and
    // the skipped entry still need the name.
    std::string candidate_name = candidate["name"];
    used.insert(candidate_name);
    candidate["issues"] = applied->issues;
    if (!log) {
      pass.candidates.push_back(std::move(candidate));
      continue;
    }
    // Builds the entry for a candidate that was not saved. The steps are reduced to their labels
    // for display, while the whole candidate goes in as well, since KeepSkipped saves from it.
    auto skip = [&](const Json& issues) {
      candidate["issues"] = issues;
      Json labels = Json::array();
      for (const Json& step : base::Member(candidate, "steps")) labels.push_back(base::Member(step, "label"));
      pass.skipped.push_back({{"name", candidate_name},
                              {"description", base::Member(candidate, "description")},
                              {"from_step", base::Member(candidate, "from_step")},
                              {"to_step", base::Member(candidate, "to_step")},
                              {"reason", base::Member(candidate, "reason")},
                              {"issues", issues},
                              {"steps", labels},
                              {"candidate", candidate}});
    };
    if (!applied->issues.empty()) {
      std::vector<std::string> texts = applied->issues.get<std::vector<std::string>>();
      skip(applied->issues);
      log->Stage(fmt::format("「{}」需要人工检查：{}", candidate_name, Join(texts, "；")), "warn");
      continue;
    }
    base::Result<Json> saved;
    {
      // Held for the save alone, not during the model question, so KeepSkipped on another record
      // is not blocked by a slow answer.
      std::lock_guard lock(keep_mu_);
      saved = Keep(*repo_, *store_, candidate, run_id);
    }
    // A failed save does not fail the job. The candidate joins the skipped ones with the error as
    // its only issue and can be tried again through KeepSkipped.
    if (!saved) {
      skip(Json::array({saved.error().message()}));
      log->Stage(fmt::format("「{}」没有保存：{}", candidate_name, saved.error().message()), "warn");
      continue;
    }
    pass.saved.push_back(*saved);
    // Logs the name Keep returned, the one the flow is stored under.
    log->Stage(fmt::format("「{}」已保存为草稿", (*saved)["name"].get<std::string>()), "ok");
  }
  return pass;
}

base::Result<Json> Service::Start(const std::string& run_id) {
  // Held from the lookup of a running job to the registration of the new one. Without it two
  // simultaneous starts could both find nothing and create two jobs for the run.
  std::lock_guard lock(mu_);
  auto running = store_->RunningExtraction(run_id);
  if (!running) return base::Fail(running.error());
  if (*running) return **running;
  // A trial draft whose steps are not used: it refuses an unusable run before a record exists. It
  // comes before the run lookup, so an unknown run id answers 422 here.
  auto draft = gateway::DraftFromRun(*store_, repo_.get(), run_id, "", std::nullopt);
  if (!draft) return base::Fail(MakeError(422, draft.error().message()));
  auto run = store_->Run(run_id);
  if (!run) return base::Fail(run.error());
  if (!*run) return base::Fail(MakeError(404, gateway::kRunNotFound));
  auto conversation = store_->GetConversation((**run).value("conversation_id", ""));
  if (!conversation) return base::Fail(conversation.error());
  auto id = store_->CreateExtraction(run_id, conversation->id, conversation->title);
  if (!id) return base::Fail(id.error());

  auto log = std::make_shared<ProgressLog>();
  // Built on the background context, so the job outlives the call that started it. Only Shutdown
  // cancels it, through cancels_.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  progress_[*id] = log;
  cancels_[*id] = ctx;
  // Counted before the thread exists. LeaveJob needs mu_, which Start still holds, so even a very
  // quick job cannot leave before it is registered.
  ++running_;
  // The thread owns a reference to the service and its own copies of the id, run id and
  // conversation. Extract takes these by reference, and they live as long as the lambda.
  std::thread([self = shared_from_this(), ctx, id = *id, run_id, log, conversation = *conversation] {
    self->Extract(ctx, id, run_id, log, conversation);
  }).detach();
  auto record = store_->GetExtraction(*id);
  if (!record) return base::Fail(record.error());
  if (!*record) return base::Fail(MakeError(404, "没有这次提炼"));
  return **record;
}

void Service::LeaveJob(const std::string& id) {
  std::lock_guard lock(mu_);
  progress_.erase(id);
  cancels_.erase(id);
  // Wakes Shutdown only when the last job has gone.
  if (--running_ == 0) idle_.notify_all();
}

void Service::Fail(const std::string& id, ProgressLog& log, const std::string& status, const std::string& message) {
  // Logged first so that the stored log ends with the error line.
  log.Stage(message, "error");
  (void)store_->FinishExtraction(id, status, Json{{"log", log.Done()}}, message);
}

// The body of a job. Every way out stores a final status first, and the guard below takes the job
// out of the tables afterwards; a return added without a stored status would leave the record
// "running".
void Service::Extract(const base::ContextPtr& ctx, const std::string& id, const std::string& run_id,
                      const std::shared_ptr<ProgressLog>& log, const persistence::Conversation& conversation) {
  // The ask context is released first, then the job leaves the tables.
  struct Leave {
    Service& s;
    const std::string& id;
    // Runs on every return, after the final record is written, so a Shutdown that finds no jobs
    // also finds their records finished.
    ~Leave() { s.LeaveJob(id); }
  } leave{*this, id};
  log->Stage("整理这次运行的操作记录");
  auto draft = gateway::DraftFromRun(*store_, repo_.get(), run_id, "", std::nullopt);
  if (!draft) return Fail(id, *log, "failed", draft.error().message());
  Json steps = NumberedSteps(*draft);
  bool numbered = !steps.empty();
  auto catalog = repo_->Catalog();
  if (!catalog) return Fail(id, *log, "failed", catalog.error().message());
  base::OrderedJson catalog_json = base::OrderedJson::array();
  for (auto& item : *catalog) catalog_json.push_back(std::move(item));
  // The text round trip converts the ordered catalog into the Json type the prompt function takes.
  std::string prompt = ExtractionPrompt(conversation.title, steps, Json::parse(base::DumpJson(catalog_json)), numbered);
  Choice choice = ModelChoice(conversation);
  if (choice.provider.empty() || choice.model.empty()) return Fail(id, *log, "failed", kNoModel);
  log->Stage(fmt::format("请求模型 {} 挑选可复用的操作片段", choice.model));
  base::Result<std::string> reply;
  {
    // Derived from the job's context, so the question ends at the 150 second limit or when
    // Shutdown cancels the job, whichever comes first.
    auto ask_ctx = base::Context::WithTimeout(ctx, kAskLimit);
    reply = runtime_.Ask(ask_ctx, choice.provider, choice.model, choice.thinking, prompt);
    ask_ctx->Cancel();
  }
  if (!reply) {
    // Looks at the job's own context, not the ask context. Reaching the time limit leaves ctx open
    // and counts as "failed"; a cancelled job counts as "interrupted".
    bool cancelled = reply.error().Is(base::ErrorKind::kCancelled) && ctx->Done();
    return Fail(id, *log, cancelled ? "interrupted" : "failed", reply.error().message());
  }
  log->Stage("检查模型建议并从真实手机事件重建步骤");
  auto answer = ParseObject(*reply);
  if (!answer) return Fail(id, *log, "failed", "模型回复不是有效 JSON：" + answer.error().message());
  Pass pass = Suggestions(*answer, numbered, run_id, log.get());
  if (!pass.any) log->Stage("没有找到值得保存的固定操作", "warn");
  // Both warnings are logged before the record is finished, because log->Done() below stores the
  // lines as they are at that moment.
  if (!pass.notes.empty()) log->Stage(Join(pass.notes, "；"), "warn");
  (void)store_->FinishExtraction(
      id, "done", Json{{"saved", pass.saved}, {"skipped", pass.skipped}, {"notes", pass.notes}, {"log", log->Done()}},
      std::nullopt);
}

// Answers in the caller's thread and under the caller's context, with no record and no progress
// log. Failures carry a status: 422 for an undraftable run, 503 without a model, 502 when the
// model fails or its reply is not JSON.
base::Result<Json> Service::Suggest(const base::ContextPtr& ctx, const std::string& run_id) {
  auto draft = gateway::DraftFromRun(*store_, repo_.get(), run_id, "", std::nullopt);
  if (!draft) return base::Fail(MakeError(422, draft.error().message()));
  auto run = store_->Run(run_id);
  if (!run || !*run) return base::Fail(MakeError(404, gateway::kRunNotFound));
  auto conversation = store_->GetConversation((**run).value("conversation_id", ""));
  if (!conversation) return base::Fail(conversation.error());
  Json steps = NumberedSteps(*draft);
  bool numbered = !steps.empty();
  Choice choice = ModelChoice(*conversation);
  if (choice.provider.empty() || choice.model.empty()) return base::Fail(MakeError(503, kNoModel));
  auto ask_ctx = base::Context::WithTimeout(ctx, kAskLimit);
  auto reply = runtime_.Ask(ask_ctx, choice.provider, choice.model, choice.thinking,
                            PreviewPrompt(conversation->title, steps, numbered));
  ask_ctx->Cancel();
  if (!reply) return base::Fail(MakeError(502, reply.error().message()));
  auto answer = ParseObject(*reply);
  if (!answer) return base::Fail(MakeError(502, "模型回复不是有效 JSON：" + answer.error().message()));
  // The null log is what keeps this pass from saving.
  Pass pass = Suggestions(*answer, numbered, run_id, nullptr);
  return Json{{"run_steps", steps}, {"numbered", numbered}, {"candidates", pass.candidates}, {"notes", pass.notes}};
}

base::Result<Json> Service::List(int64_t limit) {
  // Zero or less means the default of 20, and anything above 100 is cut to 100.
  if (limit <= 0) limit = 20;
  if (limit > 100) limit = 100;
  auto records = store_->ListExtractions(static_cast<int>(limit), false);
  if (!records) return base::Fail(records.error());
  Json out = Json::array();
  std::lock_guard lock(mu_);
  for (Json& record : *records) {
    // The list leaves out the full log; Get returns it under "progress".
    if (record["result"].is_object()) record["result"].erase("log");
    if (record.value("status", "") == "running") {
      auto it = progress_.find(record.value("id", ""));
      // A job may have left since the records were read; its entry then simply has no "latest".
      if (it != progress_.end()) record["latest"] = it->second->Latest();
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Returns the record with its log under "progress" in one shape, whether the lines come from the
// live log or from the stored result. The log is taken out of "result" so it is not sent twice.
base::Result<Json> Service::Get(const std::string& id, int64_t since) {
  auto record = store_->GetExtraction(id);
  if (!record) return base::Fail(record.error());
  if (!*record) return base::Fail(MakeError(404, "没有这次提炼"));
  Json out = std::move(**record);
  Json lines = Json::array();
  if (out["result"].is_object()) {
    if (out["result"].contains("log") && out["result"]["log"].is_array()) lines = out["result"]["log"];
    out["result"].erase("log");
  }
  // A finished job is stored before it leaves the table: its record, not
  // the live log, is what it ended with.
  std::shared_ptr<ProgressLog> log;
  if (out.value("status", "") == "running") {
    std::lock_guard lock(mu_);
    if (auto it = progress_.find(id); it != progress_.end()) log = it->second;
  }
  if (since < 0) since = 0;
  Json progress;
  if (log) {
    progress = log->View(since);
  } else {
    // A position past the end gives no lines: with 6 stored lines, 1000 becomes 6 and the count is
    // still 6.
    int64_t from = std::min<int64_t>(since, static_cast<int64_t>(lines.size()));
    progress = Json{{"partial", nullptr},
                    {"lines", Json(std::vector<Json>(lines.begin() + from, lines.end()))},
                    {"count", lines.size()}};
  }
  out["progress"] = std::move(progress);
  return out;
}

// Saves a skipped candidate despite its issues and moves its entry to "saved". The index refers to
// the current list, so keeping entry 0 of two turns the former entry 1 into 0.
base::Result<Json> Service::KeepSkipped(const std::string& id, int64_t index) {
  {
    // Read, save and write back under one lock: two keeps of one record
    // would each write the result they read.
    std::lock_guard lock(keep_mu_);
    auto record = store_->GetExtraction(id);
    if (!record) return base::Fail(record.error());
    if (!*record) return base::Fail(MakeError(404, "没有这次提炼"));
    Json result = (**record)["result"];
    Json skipped = result.is_object() && result.contains("skipped") && result["skipped"].is_array() ? result["skipped"]
                                                                                                    : Json::array();
    // The bounds are checked before the element is read. An entry without a candidate object has
    // nothing to save and answers like a missing one.
    if (index < 0 || index >= static_cast<int64_t>(skipped.size()) || !base::Member(skipped[index], "candidate").is_object()) {
      return base::Fail(MakeError(404, "没有这一段"));
    }
    auto saved = Keep(*repo_, *store_, skipped[index]["candidate"], (**record).value("run_id", ""));
    // Returns before the result is changed, so a refused save leaves the entry in the skipped
    // list.
    if (!saved) return base::Fail(MakeError(422, saved.error().message()));
    if (!result["saved"].is_array()) result["saved"] = Json::array();
    result["saved"].push_back(*saved);
    skipped.erase(skipped.begin() + index);
    result["skipped"] = skipped;
    if (auto st = store_->SetExtractionResult(id, result); !st) return base::Fail(st.error());
  }
  return Get(id, 0);
}

// Going through Get gives an unknown id its 404. A running job is refused with 409.
base::Result<Json> Service::Dismiss(const std::string& id) {
  auto record = Get(id, 0);
  if (!record) return base::Fail(record.error());
  if ((*record).value("status", "") == "running") return base::Fail(MakeError(409, "还在提炼中"));
  if (auto st = store_->DismissExtraction(id); !st) return base::Fail(st.error());
  return Json{{"dismissed", id}};
}

base::Status Service::Shutdown(const base::ContextPtr& ctx) {
  // The wait wakes when the last job leaves or ctx ends; the hook is set
  // before the lock is taken since an ended ctx runs it at once.
  auto hook = ctx->OnDone([this] {
    // Taking mu_ matters: without it the notification could fall between the waiter's check of ctx
    // and its sleep, and be lost.
    std::lock_guard inner(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Only asks the jobs to stop; each still stores its record and leaves through LeaveJob.
  for (auto& [_, job] : cancels_) job->Cancel();
  idle_.wait(lock, [&] { return running_ == 0 || ctx->Done(); });
  // Read while the lock is held. If the last job leaves just as ctx ends, the call still reports
  // success.
  bool idle = running_ == 0;
  // The hook takes mu_ itself, so the lock is released before the hook is removed.
  lock.unlock();
  ctx->RemoveOnDone(hook);
  if (idle) return base::Ok();
  // Reached only when the wait ended because ctx did, so there is an error to pass on.
  return base::Fail(*ctx->Err());
}

}  // namespace tarvio::extractions
