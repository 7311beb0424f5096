// The stored flows, their one setting (the extraction model), runs started
// from the interface and the records of flow runs.

#include <cmath>

#include "server/internal/conversations/manager.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/persistence/store.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/model_lookup.h"
#include "server/internal/web/query_params.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;
using base::OrderedJson;
using conversations::SessionManager;
using Manager = std::shared_ptr<SessionManager>;

constexpr int64_t kFlowRunsDefaultLimit = 100;
constexpr int64_t kFlowRunsMaxLimit = 500;
// Bounds the wait for the agent's model list, so that saving the setting cannot hang on an agent
// that does not answer.
constexpr auto kModelListLimit = std::chrono::seconds(30);

// Shared ending for the flow handlers. Errors go through WriteFlowError, so routes that use it
// report flow failures alike.
template <class T>
void FlowReply(Response& response, int status, const base::Result<T>& result) {
  if (!result) return WriteFlowError(response, result.error());
  WriteJSON(response, status, *result);
}

// Exactly two whole numbers, else no range.
std::vector<int64_t> SourceSteps(const Json& value) {
  // An empty vector stands for no range, so a malformed value is dropped without failing the save.
  if (!value.is_array() || value.size() != 2) return {};
  std::vector<int64_t> range;
  for (const Json& n : value) {
    // Whole numbers may also arrive as floats: [2, 5.0] gives {2, 5}, while [2, 5.5] gives no
    // range at all, not a half-filled one. The finite test is needed because truncating infinity
    // gives infinity again, which would otherwise pass as whole.
    if (n.is_number_integer()) {
      range.push_back(n.get<int64_t>());
    } else if (n.is_number_float() && std::isfinite(n.get<double>()) && std::trunc(n.get<double>()) == n.get<double>()) {
      range.push_back(static_cast<int64_t>(n.get<double>()));
    } else {
      return {};
    }
  }
  return range;
}

// The path without its extension: from the last "." after the last folder
// separator.
std::string FlowID(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder name: "v1.2/login" stays whole, while
  // "sub/deep.yaml" becomes "sub/deep". Without a separator only the dot matters, so "notes.yaml"
  // becomes "notes".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path;
  return path.substr(0, dot);
}

// Builds the list in two layers: each catalogue entry first gets an id and default fields, then
// top-level flows have these replaced from their details. A failed catalogue read fails the
// request, but a failed detail read does not.
void ListFlows(flows::Repository& repo, Response& response) {
  auto catalog = repo.Catalog();
  if (!catalog) return WriteError(response, catalog.error());
  OrderedJson list = OrderedJson::array();
  // Taken by value, because the entry is changed and then moved into the list.
  for (OrderedJson entry : *catalog) {
    std::string id = FlowID(entry.value("path", ""));
    entry["id"] = id;
    // The defaults are set before the lookup so that each entry has the same keys, whether or not
    // its details can be read.
    entry["meta"] = OrderedJson::object();
    entry["last_run"] = nullptr;
    entry["requires"] = OrderedJson::array();
    entry["ensures"] = OrderedJson::array();
    // Ids with a folder in them skip the lookup and keep the defaults, so "sub/deep" is listed but
    // without its meta.
    if (id.find('/') == std::string::npos) {
      if (auto details = repo.Details(id)) {
        OrderedJson meta = details->value("meta", OrderedJson());
        // Details whose meta is not an object give null here, unlike the empty object left when no
        // details were read. Clients have to accept both.
        entry["meta"] = meta.is_object() ? meta : OrderedJson();
        entry["last_run"] = meta.is_object() ? meta.value("last_run", OrderedJson()) : OrderedJson();
        entry["requires"] = details->value("requires", OrderedJson::array());
        entry["ensures"] = details->value("ensures", OrderedJson::array());
      }
    }
    list.push_back(std::move(entry));
  }
  WriteJSON(response, 200, list);
}

void SaveFlow(flows::Repository& repo, Request& request, Response& response) {
  Json body;
  if (auto st = DecodeObjectBody(request, body); !st) return WriteError(response, st.error());
  flows::SaveRequest save;
  // A missing source run id, name or yaml is passed on as an empty string, whereas description and
  // side_effects stay optional, so Save can tell an absent value from a given one.
  save.source_run_id = TextMember(body, "source_run_id").value_or("");
  save.source_steps = SourceSteps(body.value("source_steps", Json()));
  save.params = StringParams(body.value("params", Json()));
  save.description = TextMember(body, "description");
  save.side_effects = BoolMember(body, "side_effects");
  FlowReply(response, 201,
            repo.Save(TextMember(body, "name").value_or(""), TextMember(body, "yaml").value_or(""), save));
}

void DescribeFlow(flows::Repository& repo, Request& request, Response& response) {
  Json body;
  if (auto st = DecodeObjectBody(request, body); !st) return WriteError(response, st.error());
  // The fields are optionals, so the repository can tell a member that was left out from one that
  // was set to false or to an empty text.
  flows::DescribeRequest describe;
  describe.description = TextMember(body, "description");
  describe.side_effects = BoolMember(body, "side_effects");
  describe.enabled = BoolMember(body, "enabled");
  describe.verified = BoolMember(body, "verified");
  FlowReply(response, 200, repo.Describe(request.PathValue("name"), describe));
}

void RunFlow(SessionManager& m, Request& request, Response& response) {
  Json body;
  if (auto st = DecodeObjectBody(request, body); !st) return WriteError(response, st.error());
  // A request without dry_run counts as a manual run.
  std::string mode = BoolMember(body, "dry_run").value_or(false) ? "dry_run" : "manual";
  // The 202 reply comes while the run is still going; its outcome is read later through the
  // flow-runs routes.
  FlowReply(response, 202,
            m.StartFlowRun(request.PathValue("name"), TextMember(body, "serial").value_or(""),
                           StringParams(body.value("params", Json())), mode));
}

void PutFlowSettings(SessionManager& m, flows::Settings& settings, Request& request, Response& response) {
  Json body;
  if (auto st = DecodeObjectBody(request, body); !st) return WriteError(response, st.error());
  // Leaving the key out and sending null differ: a missing key is an error, while null clears the
  // stored model. This keeps an empty body from wiping the setting.
  auto it = body.find("extract_model");
  if (it == body.end()) return WriteDetail(response, 400, "send extract_model: {provider, model, thinking} or null");
  if (it->is_null()) {
    if (auto st = settings.Set(std::nullopt); !st) return WriteError(response, st.error());
    return WriteJSON(response, 200, settings.Get());
  }
  if (!it->is_object()) return WriteDetail(response, 400, "extract_model must be an object or null");
  flows::ModelChoice choice{TextMember(*it, "provider").value_or(""), TextMember(*it, "model").value_or(""), std::nullopt};
  std::string thinking = TextMember(*it, "thinking").value_or("");

  // The deadline is derived from the request's own context, so the call is bound by both. The list
  // is fetched only after the cheap shape checks have passed.
  auto models = m.runtime().ListModels(base::Context::WithTimeout(request.context(), kModelListLimit));
  // 502, since the failure lies with the agent behind this server and not with the request.
  if (!models) return WriteDetail(response, 502, "读不到模型列表：" + models.error().message());
  // This is a raw pointer from a lookup in *models, so models has to stay in scope until the last
  // use of found.
  const Json* found = FindListedModel(*models, choice.Provider, choice.Model);
  if (!found) return WriteDetail(response, 400, "没有这个模型：" + choice.Provider + "/" + choice.Model);
  if (!thinking.empty()) {
    // A model that lists no levels takes any.
    Json levels = found->value("thinking_levels", Json());
    if (levels.is_array() && !levels.empty() && std::find(levels.begin(), levels.end(), Json(thinking)) == levels.end()) {
      return WriteDetail(response, 400, choice.Model + " 不支持思考强度 " + thinking);
    }
    // Set only for a non-empty level; otherwise Thinking stays unset and no level is stored.
    choice.Thinking = thinking;
  }
  // Stored only after each check has passed, so a refused request leaves the earlier setting in
  // place.
  if (auto st = settings.Set(choice); !st) return WriteError(response, st.error());
  WriteJSON(response, 200, settings.Get());
}

void ListFlowRuns(SessionManager& m, Request& request, Response& response) {
  // The cap is applied before narrowing to int, so a huge limit becomes 500 and does not wrap.
  int limit = int(std::min(QueryInt(request, "limit", kFlowRunsDefaultLimit), kFlowRunsMaxLimit));
  auto runs = m.store()->ListFlowRuns(request.Query("flow").value_or(""), limit);
  if (!runs) return WriteError(response, runs.error());
  Json list = Json::array();
  for (auto& run : *runs) list.push_back(std::move(run));
  WriteJSON(response, 200, list);
}

void GetFlowRun(SessionManager& m, Request& request, Response& response) {
  auto run = m.store()->GetFlowRun(request.PathValue("run_id"));
  if (!run) return WriteError(response, run.error());
  // Two layers of result: the outer one fails when the store could not be read, the inner one is
  // empty when no such run exists. Only the second is a 404.
  if (!*run) return WriteDetail(response, 404, "运行不存在");
  WriteJSON(response, 200, **run);
}

void GetFlowRunShot(SessionManager& m, Request& request, Response& response) {
  auto shot = m.store()->FlowRunShot(request.PathValue("run_id"));
  if (!shot) return WriteError(response, shot.error());
  // As with GetFlowRun, an empty inner value is a 404. The text speaks only of the picture, as an
  // unknown run is not told apart here.
  if (!*shot) return WriteDetail(response, 404, "这次运行没有保存屏幕截图");
  response.SetHeader("Content-Type", "image/jpeg");
  response.WriteHeader(200);
  (void)response.Write(**shot);
}

}  // namespace

void RegisterFlowRoutes(httpserver::Router& router, const Services& services) {
  // Each handler that captures m holds a shared reference, so the manager lives as long as the
  // routes do.
  Manager m = services.sessions;
  router.Handle("GET /api/flow-runs", [m](Request& r, Response& w) { ListFlowRuns(*m, r, w); });
  router.Handle("GET /api/flow-runs/{run_id}", [m](Request& r, Response& w) { GetFlowRun(*m, r, w); });
  router.Handle("GET /api/flow-runs/{run_id}/screenshot", [m](Request& r, Response& w) { GetFlowRunShot(*m, r, w); });

  // These two are plain pointers that the handlers keep, so the objects behind them must outlive
  // the router.
  flows::Repository* repo = m->FlowRepository();
  flows::Settings* settings = m->FlowSettings();
  // Order matters from here on. The run records above need only the store and are served
  // regardless; without a repository none of the routes below exist. That lets the handlers
  // dereference repo without a check.
  if (!repo) return;
  router.Handle("GET /api/flows", [repo](Request&, Response& w) { ListFlows(*repo, w); });
  router.Handle("GET /api/flows/{name}",
                [repo](Request& r, Response& w) { FlowReply(w, 200, repo->Details(r.PathValue("name"))); });
  router.Handle("POST /api/flows", [repo](Request& r, Response& w) { SaveFlow(*repo, r, w); });
  router.Handle("PATCH /api/flows/{name}", [repo](Request& r, Response& w) { DescribeFlow(*repo, r, w); });
  router.Handle("DELETE /api/flows/{name}", [repo](Request& r, Response& w) {
    auto deleted = repo->Delete(r.PathValue("name"));
    if (!deleted) return WriteFlowError(w, deleted.error());
    WriteJSON(w, 200, Json{{"deleted", r.PathValue("name")}});
  });
  router.Handle("POST /api/flows/{name}/run", [m](Request& r, Response& w) { RunFlow(*m, r, w); });
  // The settings routes come last for the same reason: without settings they are not registered,
  // while the flow routes above still work.
  if (!settings) return;
  router.Handle("GET /api/settings/flows", [settings](Request&, Response& w) { WriteJSON(w, 200, settings->Get()); });
  router.Handle("PUT /api/settings/flows",
                [m, settings](Request& r, Response& w) { PutFlowSettings(*m, *settings, r, w); });
}

}  // namespace tarvio::web
