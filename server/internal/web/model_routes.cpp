// The agent's models and one-shot model checks, and the user's model
// gateways: saved ones, and the listing and probing of an endpoint before
// it is saved.

#include <fmt/format.h>

#include "server/internal/auth/codex.h"
#include "server/internal/base/utf8.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/providers/gateways.h"
#include "server/internal/providers/remote.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;
using conversations::SessionManager;
using httpserver::Router;
using std::chrono::seconds;

// How long List may answer from the cache before it asks the agent again.
constexpr auto kModelsFresh = seconds(60);
constexpr auto kListLimit = seconds(30);
constexpr auto kCheckLimit = seconds(120);
constexpr auto kRemoteModelsLimit = seconds(15);
constexpr auto kProbeLimit = seconds(90);

const char* const kNoKey = "需要填写 API Key";
// Save compares a store error with this text to tell an unknown gateway from bad input, so it must
// stay equal to the message that Upsert gives.
const char* const kNoGateway = "没有这个网关";

base::ContextPtr Limit(const Request& request, base::Duration d) {
  // The deadline is tied to the request's own context where there is one; a request without one
  // still gets the time limit.
  return base::Context::WithTimeout(request.context() ? request.context() : base::Context::Background(), d);
}

// Absent keys and values of other types both read as "", so callers need only one check for
// emptiness.
std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The body as an object (a request of another JSON kind reads as empty).
bool DecodeObject(Request& request, Response& response, Json& body) {
  if (auto st = DecodeBody(request, body); !st) {
    WriteError(response, st.error());
    return false;
  }
  // After this the handlers can look up keys without checking the kind; a body such as [1] fails
  // later on their own required fields.
  if (!body.is_object()) body = Json::object();
  return true;
}

// The handlers' shared part. RegisterModelRoutes makes one instance and every route holds it by
// shared_ptr. The methods are const, and what changes, the model cache, lies behind state and is
// guarded by its mutex.
struct Models {
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<providers::Store> gateways;
  std::shared_ptr<RouterState> state;
  std::string login_hint;

  void ResetCache() const {
    std::lock_guard lock(state->models.mu);
    // Clearing the time is enough: List looks at it before it uses the cached models or error.
    state->models.fetched.reset();
  }

  // Called after each successful save or delete: the cached list may name the gateway's old
  // models, and idle agent processes may have started with its old settings.
  void GatewayChanged(const std::string& id) const {
    ResetCache();
    sessions->RestartIdlePi(id);
  }

  Json Reply(Json models, const std::optional<std::string>& error) const {
    // The error key is present in every reply and is null when the listing succeeded.
    return Json{{"models", std::move(models)}, {"error", error ? Json(*error) : Json()}, {"login_hint", login_hint}};
  }

  void List(Request& request, Response& response) const {
    ModelsCache& cache = state->models;
    // Only the exact text "true" forces a new listing; refresh=1 still reads the cache.
    bool refresh = request.Query("refresh") == std::optional<std::string>("true");
    if (!refresh) {
      // The lock covers just the cache check. It is released before the agent is asked, so a
      // listing of up to 30 seconds does not block other requests.
      std::lock_guard lock(cache.mu);
      if (cache.fetched && std::chrono::steady_clock::now() - *cache.fetched < kModelsFresh) {
        return WriteJSON(response, 200, Reply(cache.models, cache.error));
      }
    }
    auto listed = sessions->runtime().ListModels(Limit(request, kListLimit));
    // A failed listing still answers 200, with an empty list and the reason in error.
    Json models = listed ? *listed : Json::array();
    std::optional<std::string> error;
    if (!listed) error = listed.error().message();
    {
      std::lock_guard lock(cache.mu);
      cache.models = models.empty() ? Json() : models;
      // Failures are cached as well: the same error is repeated for up to 60 seconds unless the
      // caller refreshes or ResetCache runs.
      cache.error = error;
      // Taken after the listing, so the time the agent needed does not count against the 60
      // seconds.
      cache.fetched = std::chrono::steady_clock::now();
    }
    WriteJSON(response, 200, Reply(std::move(models), error));
  }

  void Check(Request& request, Response& response) const {
    Json body;
    if (!DecodeObject(request, response, body)) return;
    std::string provider = Text(body, "provider");
    std::string model = Text(body, "model");
    // Trimming serves only to refuse blank names; the check below receives both texts as they were
    // sent.
    if (base::TrimSpace(provider).empty() || base::TrimSpace(model).empty()) {
      return WriteDetail(response, 400, "provider and model are required");
    }
    auto result = sessions->CheckModel(Limit(request, kCheckLimit), provider, model);
    if (!result) return WriteError(response, result.error());
    WriteJSON(response, 200, *result);
  }

  // The key for an endpoint that may not be saved yet. A saved gateway's
  // key is used only for that gateway's own scheme, host and port, so a
  // request naming its id cannot send the key elsewhere.
  base::Result<std::string> APIKey(const Json& body) const {
    std::string key(base::TrimSpace(Text(body, "api_key")));
    if (auto st = providers::CheckAPIKey(key); !st) return base::Fail(st.error());
    // A key typed into the request wins over the saved one, so a new key can be tried before it is
    // saved.
    if (!key.empty()) return key;
    std::string id = Text(body, "id");
    if (!id.empty()) {
      auto stored = gateways->Get(id);
      if (!stored) return base::Fail(stored.error());
      if (*stored && providers::SameOrigin((*stored)->BaseURL, Text(body, "base_url"))) key = (*stored)->APIKey;
    }
    // Reached with an empty key when no id was sent, the id is unknown, or the saved gateway has
    // another origin; all three ask the user for a key.
    if (key.empty()) return base::Fail(base::ErrorKind::kInvalidInput, kNoKey);
    return key;
  }

  void ListGateways(Response& response) const {
    auto loaded = gateways->Load();
    if (!loaded) return WriteDetail(response, 500, loaded.error().message());
    Json list = Json::array();
    // Replies use what Public() returns, here and in Save, and not the stored record itself.
    for (const auto& g : *loaded) list.push_back(g.Public());
    WriteJSON(response, 200, Json{{"gateways", list}});
  }

  // Serves both creating and replacing: POST passes an empty id, PUT the one from the path.
  void Save(Request& request, Response& response, const std::string& id) const {
    Json body;
    if (!DecodeObject(request, response, body)) return;
    auto saved = gateways->Upsert(body, id);
    if (!saved) {
      // Only a PUT can miss its gateway, so a POST error is 400 whatever its message.
      int status = !id.empty() && saved.error().message() == kNoGateway ? 404 : 400;
      return WriteDetail(response, status, saved.error().message());
    }
    // Takes the id from the saved record, because the id argument is empty for a new gateway.
    GatewayChanged(saved->ID);
    WriteJSON(response, id.empty() ? 201 : 200, saved->Public());
  }

  void Delete(Request& request, Response& response) const {
    std::string id = request.PathValue("gid");
    auto deleted = gateways->Delete(id);
    if (!deleted) return WriteDetail(response, 500, deleted.error().message());
    // A store failure gives 500 above; false here means that there was nothing to delete. Neither
    // case resets the cache or restarts an agent.
    if (!*deleted) return WriteDetail(response, 404, kNoGateway);
    GatewayChanged(id);
    WriteJSON(response, 200, Json{{"deleted", id}});
  }

  void RemoteModels(Request& request, Response& response) const {
    Json body;
    if (!DecodeObject(request, response, body)) return;
    auto key = APIKey(body);
    // Each failure to get a key is answered with 400, including a failure to read the saved
    // gateway.
    if (!key) return WriteDetail(response, 400, key.error().message());
    auto models = providers::RemoteModels(Limit(request, kRemoteModelsLimit), Text(body, "base_url"), *key);
    if (!models) return WriteDetail(response, 400, models.error().message());
    WriteJSON(response, 200, Json{{"models", *models}});
  }

  void Probe(Request& request, Response& response) const {
    Json body;
    if (!DecodeObject(request, response, body)) return;
    auto key = APIKey(body);
    if (!key) return WriteDetail(response, 400, key.error().message());
    std::string model(base::TrimSpace(Text(body, "model")));
    if (model.empty()) return WriteDetail(response, 400, "需要模型 ID");
    std::string base_url = Text(body, "base_url");
    // Used only as a check, to refuse a bad address before probing; the probe gets the address as
    // it was sent.
    if (auto ok = providers::NormalizeBaseURL(base_url); !ok) return WriteDetail(response, 400, ok.error().message());
    // The probe's result goes out with status 200 whatever it says, so callers have to read the
    // body to learn how it went.
    WriteJSON(response, 200, providers::ProbeModel(Limit(request, kProbeLimit), base_url, *key, model));
  }

  // The check's body: an optional model; none checks the first.
  struct GatewayCheck {
    std::string model;
    void Fields(JsonFields& f) { f("model", model); }
  };

  void CheckGateway(Request& request, Response& response) const {
    auto stored = gateways->Get(request.PathValue("gid"));
    if (!stored) return WriteDetail(response, 500, stored.error().message());
    if (!*stored) return WriteDetail(response, 404, kNoGateway);
    GatewayCheck body;
    // The body may be left out; model then stays empty and the gateway's first model is used.
    if (auto st = DecodeOptionalBody(request, body); !st) return WriteError(response, st.error());
    std::string model = body.model;
    if (model.empty() && !(*stored)->Models.empty()) model = (*stored)->Models.front().ID;
    // Still empty only if the request named no model and the gateway has none saved.
    if (model.empty()) return WriteDetail(response, 400, "这个网关没有模型");
    // The gateway's id serves as the provider name.
    auto result = sessions->CheckModel(Limit(request, kCheckLimit), (*stored)->ID, model);
    if (!result) return WriteDetail(response, 503, result.error().message());
    (*result)["model"] = model;
    // The result now also names the model, which tells a caller who sent none which one was
    // checked.
    WriteJSON(response, 200, *result);
  }
};

}  // namespace

void RegisterModelRoutes(Router& router, const Services& services, const std::shared_ptr<RouterState>& state) {
  // Each handler below captures this pointer, which keeps the object alive after this function
  // returns.
  auto m = std::make_shared<Models>(Models{
      .sessions = services.sessions,
      .gateways = services.gateways,
      .state = state,
      .login_hint = fmt::format("PI_CODING_AGENT_DIR={} pi  # then /login", services.paths.PiAgentDir),
  });
  // The cached list may no longer be right after such a change, so the next List asks the agent
  // again.
  if (services.codex) services.codex->AddOnChange([m] { m->ResetCache(); });
  using Method = void (Models::*)(Request&, Response&) const;
  auto route = [&](std::string_view pattern, Method fn) {
    router.Handle(pattern, [m, fn](Request& request, Response& response) { ((*m).*fn)(request, response); });
  };
  route("GET /api/models", &Models::List);
  route("POST /api/models/check", &Models::Check);
  // Without a gateway store the routes below are not registered. Their handlers use gateways
  // without a null check, so new gateway routes belong after this line.
  if (!services.gateways) return;
  router.Handle("GET /api/gateways", [m](Request&, Response& response) { m->ListGateways(response); });
  // The empty id makes Save create a gateway and answer 201.
  router.Handle("POST /api/gateways", [m](Request& request, Response& response) { m->Save(request, response, ""); });
  router.Handle("PUT /api/gateways/{gid}", [m](Request& request, Response& response) {
    m->Save(request, response, request.PathValue("gid"));
  });
  route("DELETE /api/gateways/{gid}", &Models::Delete);
  route("POST /api/gateways/remote-models", &Models::RemoteModels);
  route("POST /api/gateways/probe", &Models::Probe);
  route("POST /api/gateways/{gid}/check", &Models::CheckGateway);
}

}  // namespace tarvio::web
