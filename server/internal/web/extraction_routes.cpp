// Flows from finished agent runs: a draft on the spot, a model's suggestion,
// and background extractions with their progress.

#include "server/internal/base/text.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/extractions/service.h"
#include "server/internal/gateway/drafts.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/query_params.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;

// Used when the request gives no limit; the list route then caps whatever it gets at
// kExtractionListMax.
constexpr int64_t kExtractionListDefault = 20;
constexpr int64_t kExtractionListMax = 100;

// Fields binds each JSON key to a member for DecodeBody. A body without steps leaves the optional
// empty, which Draft passes on as no range.
struct DraftBody {
  std::string name;
  std::optional<std::vector<int64_t>> steps;
  void Fields(JsonFields& f) { f("name", name)("steps", steps); }
};

// Mapped by message: the route promises these answers whatever the kind.
void FlowDraftError(Response& response, const base::Error& error) {
  const std::string& message = error.message();
  // The choice rests on the text of the message, so rewording an error without its gateway
  // constant changes the status. The not-found text must match in full, the not-settled one only
  // by its prefix, since more text may follow it. Everything else becomes 422.
  int status = message == gateway::kRunNotFound ? 404 : message.starts_with(gateway::kRunNotSettledPrefix) ? 409 : 422;
  WriteDetail(response, status, message);
}

void ExtractionError(Response& response, const base::Error& error) {
  // An error that converts to an extractions error brings its own status and message. Others fall
  // through to the general mapping in WriteError.
  if (auto e = extractions::AsError(error)) return WriteDetail(response, e->status, e->message);
  WriteError(response, error);
}

// Shared ending for the extraction handlers: a failed result becomes an error reply, and a good
// one is written as JSON with the status the route chose.
template <class T>
void Answer(Response& response, int status, const base::Result<T>& result) {
  if (!result) return ExtractionError(response, result.error());
  WriteJSON(response, status, *result);
}

void Draft(conversations::SessionManager& m, Request& request, Response& response) {
  DraftBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  std::optional<gateway::StepRange> range;
  if (body.steps) {
    const auto& s = *body.steps;
    // The size test comes first because the others index s[0] and s[1]. Steps count from 1 and
    // both ends may be equal: [3, 3] passes, while [0, 2], [4, 2] and [5] get 400.
    if (s.size() != 2 || s[0] < 1 || s[1] < s[0]) return WriteDetail(response, 400, "steps 要写成 [起始步, 结束步]");
    range = gateway::StepRange{s[0], s[1]};
  }
  auto draft = gateway::DraftFromRun(*m.store(), nullptr, request.PathValue("run_id"), body.name, range);
  if (!draft) return FlowDraftError(response, draft.error());
  WriteJSON(response, 200, *draft);
}

void Keep(extractions::Service& s, Request& request, Response& response) {
  // The path segment arrives as text, so a segment that is not a number and a negative one are
  // both refused here, before KeepSkipped sees the index.
  auto index = base::Atoi(request.PathValue("index"));
  if (!index || *index < 0) return WriteDetail(response, 400, "index 必须是非负整数");
  Answer(response, 200, s.KeepSkipped(request.PathValue("extraction_id"), *index));
}

}  // namespace

void RegisterDraftRoutes(httpserver::Router& router, const Services& services) {
  auto m = services.sessions;
  router.Handle("POST /api/runs/{run_id}/flow-draft", [m](Request& r, Response& w) { Draft(*m, r, w); });
}

void RegisterExtractionRoutes(httpserver::Router& router, const Services& services) {
  auto s = services.extractions;
  router.Handle("POST /api/runs/{run_id}/flow-draft/suggest", [s](Request& r, Response& w) {
    Answer(w, 200, s->Suggest(r.context(), r.PathValue("run_id")));
  });
  // Replies 202 rather than 200 because the extraction goes on after the answer; its progress is
  // read through the GET route by id.
  router.Handle("POST /api/runs/{run_id}/extract",
                [s](Request& r, Response& w) { Answer(w, 202, s->Start(r.PathValue("run_id"))); });
  router.Handle("GET /api/flow-extractions", [s](Request& r, Response& w) {
    // The cap works only upwards: limit=500 becomes 100, and limit=5 stays 5.
    auto list = s->List(std::min(QueryInt(r, "limit", kExtractionListDefault), kExtractionListMax));
    if (!list) return WriteError(w, list.error());
    WriteJSON(w, 200, *list);
  });
  router.Handle("GET /api/flow-extractions/{extraction_id}", [s](Request& r, Response& w) {
    Answer(w, 200, s->Get(r.PathValue("extraction_id"), QueryInt(r, "since", 0)));
  });
  router.Handle("POST /api/flow-extractions/{extraction_id}/keep/{index}",
                [s](Request& r, Response& w) { Keep(*s, r, w); });
  router.Handle("DELETE /api/flow-extractions/{extraction_id}",
                [s](Request& r, Response& w) { Answer(w, 200, s->Dismiss(r.PathValue("extraction_id"))); });
}

}  // namespace tarvio::web
