// Conversations, their messages and events, the per-phone queues, agent runs
// and their screenshot artifacts, and the events WebSocket.

#include <algorithm>
#include <optional>

#include "server/internal/conversations/manager.h"
#include "server/internal/httpserver/websocket.h"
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
using httpserver::Router;
using Manager = std::shared_ptr<SessionManager>;

// The conversation list takes no limit parameter, so this fixed number is what ListConversations
// hands to the manager.
constexpr int kConversationListLimit = 200;
constexpr int64_t kEventsDefaultLimit = 2000;
constexpr int64_t kEventsMaxLimit = 10000;
constexpr int64_t kRunsDefaultLimit = 200;
constexpr int64_t kRunsMaxLimit = 1000;
// Caps the events read for one run, counted from its first event and before GetRun trims at the
// run's end.
constexpr int kRunEventsLimit = 20000;
// Lies in the 4000-4999 range that WebSocket leaves to applications, so a client can tell a
// missing conversation from a normal close (1000).
constexpr int kCloseNoConversation = 4404;
// Bounds the wait for the agent's model list in PatchConversation; the request's own context can
// end it sooner.
constexpr auto kModelListLimit = std::chrono::seconds(30);

// The optional members keep "not sent" apart from a value. The policy must be a JSON object: an
// array, string, number or boolean fails decoding with 400 and never counts as absent.
struct CreateBody {
  std::string serial, display, provider, model, title;
  std::optional<std::string> thinking;
  std::optional<JsonObject> policy;
  void Fields(JsonFields& f) {
    f("serial", serial)("display", display)("provider", provider)("model", model);
    f("thinking", thinking)("title", title)("policy", policy);
  }
};

struct TextBody {
  std::string text;
  void Fields(JsonFields& f) { f("text", text); }
};

// A body without "approved" stays false, so "{}" is passed on as a refusal of the approval and not
// rejected as a bad request.
struct ApprovalBody {
  bool approved = false;
  void Fields(JsonFields& f) { f("approved", approved); }
};

// Optional, because a missing or null "paused" must not read as false and resume the queue;
// PauseQueue answers 400 for both.
struct PausedBody {
  std::optional<bool> paused;
  void Fields(JsonFields& f) { f("paused", paused); }
};

struct MoveBody {
  std::string to;
  void Fields(JsonFields& f) { f("to", to); }
};

// Uses ordered JSON so that each event keeps the key order ToJson gave it ("seq", "ts", ...),
// which clients see in the response text.
OrderedJson EventList(const std::vector<persistence::Event>& events) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : events) list.push_back(persistence::ToJson(e));
  return list;
}

// Takes the vector by value so its items can be moved out. An empty vector gives [], not null.
Json JsonList(std::vector<Json> items) {
  Json list = Json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

// A conversation that has just been created: nothing of it can be live yet.
Json NewConversationSnapshot(const persistence::Conversation& c) {
  return conversations::ConversationSnapshot(c, conversations::IdleLiveState());
}

// A limit parameter: 0 is passed on (the store's own default), anything
// above the bound is cut to it.
int BoundedLimit(const Request& request, int64_t fallback, int64_t bound) {
  // The minimum is taken in 64 bits before the cast, so a huge number cannot wrap around in int.
  // With a bound of 10000, limit=50000 gives 10000. No lower bound is applied here.
  return int(std::min(QueryInt(request, "limit", fallback), bound));
}

// The given status is used for success; a failed result goes to WriteError, which gets the error
// alone and no status from the caller.
template <class T>
void Reply(Response& response, int status, const base::Result<T>& result) {
  if (!result) return WriteError(response, result.error());
  WriteJSON(response, status, *result);
}

// ---- Conversations ----

void CreateConversation(SessionManager& m, Request& request, Response& response) {
  CreateBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  conversations::CreateRequest create;
  create.Serial = body.serial;
  create.Display = body.display;
  create.Provider = body.provider;
  create.Model = body.model;
  create.Thinking = body.thinking;
  create.Title = body.title;
  // Assigned only when the client sent a policy; otherwise the request keeps the default that
  // CreateRequest starts with.
  if (body.policy) create.Policy = std::move(body.policy->value);
  auto created = m.Create(std::move(create));
  if (!created) return WriteError(response, created.error());
  WriteJSON(response, 201, NewConversationSnapshot(*created));
}

// A model change is checked against the agent's own list before the
// conversation is looked up; a body without "model" renames.
void PatchConversation(SessionManager& m, Request& request, Response& response) {
  Json body;
  // Decoded as a plain object, not into a struct, because the presence of a key decides which
  // operation this is.
  if (auto st = DecodeObjectBody(request, body); !st) return WriteError(response, st.error());
  const std::string id = request.PathValue("id");
  // Presence alone counts: "model": null still goes down the model path. On the rename path a
  // title that is missing or not text becomes "", which Rename refuses.
  if (!body.contains("model")) return Reply(response, 200, m.Rename(id, TextMember(body, "title").value_or("")));

  // Members of the wrong type read as empty and then fail the lookup: provider 5 with model
  // "vision" is reported as "/vision" not found.
  std::string provider = TextMember(body, "provider").value_or("");
  std::string model = TextMember(body, "model").value_or("");
  auto models = m.runtime().ListModels(base::Context::WithTimeout(request.context(), kModelListLimit));
  if (!models) return WriteError(response, models.error());
  const Json* listed = FindListedModel(*models, provider, model);
  if (!listed) return WriteDetail(response, 400, "没有这个模型：" + provider + "/" + model);
  // Only a literal true passes. A model whose entry has no "images" member reads as null here and
  // is refused like one that says false.
  if (listed->value("images", Json()) != Json(true)) {
    return WriteDetail(response, 400, model + " 不支持图片，看不到手机截图，不能用来操作手机");
  }
  std::optional<std::string> thinking;
  // A missing or empty level skips the check and leaves thinking unset for ChangeModel.
  if (std::string level = TextMember(body, "thinking").value_or(""); !level.empty()) {
    // Without a "thinking_levels" array in the entry no level is known, so whichever level was
    // sent is refused.
    Json levels = listed->value("thinking_levels", Json());
    bool known = levels.is_array() && std::find(levels.begin(), levels.end(), Json(level)) != levels.end();
    if (!known) return WriteDetail(response, 400, model + " 不支持思考强度 " + level);
    thinking = level;
  }
  // First use of the id: an unknown conversation gets 400 with an unlisted model, and 404 only
  // once the model and level have passed.
  Reply(response, 200, m.ChangeModel(id, provider, model, thinking));
}

void EditMessage(SessionManager& m, Request& request, Response& response) {
  TextBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  Reply(response, 202, m.EditMessage(request.PathValue("id"), request.PathValue("message_id"), body.text));
}

void ListConversations(SessionManager& m, Response& response) {
  auto list = m.Snapshots(kConversationListLimit);
  if (!list) return WriteError(response, list.error());
  WriteJSON(response, 200, JsonList(std::move(*list)));
}

void SendMessage(SessionManager& m, Request& request, Response& response) {
  TextBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  // 202 because the run a message starts goes on after this answer; the run routes and the events
  // show its outcome. The "human" mark is fixed here and cannot be set from the body.
  Reply(response, 202, m.Send(request.PathValue("id"), body.text, "human"));
}

void ListEvents(SessionManager& m, Request& request, Response& response) {
  // "since" is exclusive: since=9990 starts at event 9991, so a client can pass the last seq it
  // has seen.
  int64_t since = QueryInt(request, "since", 0);
  int limit = BoundedLimit(request, kEventsDefaultLimit, kEventsMaxLimit);
  auto events = m.Events(request.PathValue("id"), since, limit);
  if (!events) return WriteError(response, events.error());
  WriteJSON(response, 200, EventList(*events));
}

// The socket only sends: stored events after "since", then live ones, until
// the client leaves, sends anything, or the conversation goes away.
void FollowEvents(SessionManager& m, Request& request, Response& response) {
  auto accepted = httpserver::AcceptWebSocket(request, response);
  // A refused handshake, such as a foreign Origin answered with 403, ends here; nothing more may
  // be written to the response.
  if (!accepted) return;
  std::unique_ptr<httpserver::WebSocket> ws = std::move(*accepted);
  // Subscribing comes after the handshake, so a missing conversation is reported as a close code
  // and reason on the open socket, not as an HTTP status.
  auto subscription = m.Subscribe(request.PathValue("id"), QueryInt(request, "since", 0));
  if (!subscription) {
    (void)ws->Close(kCloseNoConversation, subscription.error().message());
    return;
  }
  auto [channel, unsubscribe] = std::move(*subscription);
  // This context ends when the client closes, drops the connection or sends a data message. It is
  // what wakes WaitClosed below while the conversation still lives.
  base::ContextPtr ctx = ws->CloseRead();
  // Each event's bytes are encoded once for all its subscribers and go from
  // the subscription straight into the socket's queue, written by the
  // publishing thread: no thread of ours wakes per event. The queue has the subscription's room; a subscriber
  // that falls further behind loses events, as with a full channel.
  httpserver::WebSocket* socket = ws.get();
  // The callback holds a raw pointer, so ws must stay alive until the forwarding is taken off
  // again below.
  channel->ForwardTo([socket](conversations::SharedEvent event) {
    return socket->Offer(httpserver::MessageType::kText, conversations::EncodedBytes(event),
                         conversations::kSubscriberCapacity);
  });
  // Blocks this handler for the life of the socket. A normal close is sent only if the channel
  // ended first, as when the conversation is deleted; a client that has already left gets none.
  if (channel->WaitClosed(*ctx) && !ctx->Done()) (void)ws->Close(httpserver::close_code::kNormal, "");
  // Detached before ws goes out of scope, since a publishing thread could otherwise offer an event
  // to a destroyed socket.
  channel->ForwardTo(nullptr);
  // Gives the subscription back on both ways out of the wait; without it the manager would go on
  // counting this subscriber.
  unsubscribe();
  ws->CloseNow();
}

void DecideApproval(SessionManager& m, Request& request, Response& response) {
  ApprovalBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  Reply(response, 200, m.Decide(request.PathValue("id"), request.PathValue("approval_id"), body.approved));
}

// ---- Queues ----

void ListQueues(SessionManager& m, Request& request, Response& response) {
  std::vector<std::string> serials;
  // With no serial, or an empty one, the list stays empty and the queues are asked for without a
  // filter.
  if (auto serial = request.Query("serial"); serial && !serial->empty()) serials.push_back(*serial);
  auto views = m.Queues(serials);
  if (!views) return WriteError(response, views.error());
  WriteJSON(response, 200, JsonList(std::move(*views)));
}

void PauseQueue(SessionManager& m, Request& request, Response& response) {
  PausedBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  if (!body.paused) return WriteDetail(response, 400, "send paused: true or false");
  WriteJSON(response, 200, m.SetQueuePaused(request.PathValue("serial"), *body.paused));
}

void MoveQueueSlot(SessionManager& m, Request& request, Response& response) {
  MoveBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  // Checked before the slot is looked up, so a wrong word gets 400 even for a slot that does not
  // exist, while a valid word for such a slot gets 404.
  if (body.to != "front" && body.to != "up" && body.to != "down") {
    return WriteDetail(response, 400, "to must be front, up or down");
  }
  Reply(response, 200, m.MoveQueue(request.PathValue("serial"), request.PathValue("slot"), body.to));
}

// ---- Runs and artifacts ----

void ListRuns(SessionManager& m, Request& request, Response& response) {
  // Left empty when not sent, which lists the runs of all conversations.
  std::string conversation_id = request.Query("conversation_id").value_or("");
  int limit = BoundedLimit(request, kRunsDefaultLimit, kRunsMaxLimit);
  auto runs = m.store()->ListRuns(conversation_id, limit);
  if (!runs) return WriteError(response, runs.error());
  WriteJSON(response, 200, JsonList(std::move(*runs)));
}

void GetRun(SessionManager& m, Request& request, Response& response) {
  auto run = m.Run(request.PathValue("id"));
  if (!run) return WriteError(response, run.error());
  // Ordered, so the events keep their own key order inside the record.
  OrderedJson record = OrderedJson(*run);
  int64_t seq_start = Integer(run->value("seq_start", Json()));
  int64_t seq_end = Integer(run->value("seq_end", Json()));
  // A run without a starting event gets no "events" member at all, not an empty list.
  if (seq_start > 0) {
    Json conversation_id = run->value("conversation_id", Json());
    // Events leaves out its "since" value, hence the minus one: a run from 4 to 6 asks for events
    // after 3 and gets 4, 5, 6 and whatever followed.
    auto events = m.Events(conversation_id.is_string() ? conversation_id.get<std::string>() : "", seq_start - 1,
                           kRunEventsLimit);
    if (!events) return WriteError(response, events.error());
    // Cuts what came after the run: with seq_end 6, event 7 is dropped. A seq_end of 0 means the
    // run is still open, so its events reach to the latest one.
    std::erase_if(*events, [&](const persistence::Event& e) { return seq_end > 0 && e.seq > seq_end; });
    record["events"] = EventList(*events);
  }
  WriteJSON(response, 200, record);
}

void GetArtifact(SessionManager& m, Request& request, Response& response) {
  auto artifact = m.store()->ArtifactBytes(request.PathValue("id"));
  if (!artifact) return WriteError(response, artifact.error());
  // Covers an unknown id as well as a record whose stored bytes are gone; both answer a plain-text
  // 404, not a JSON detail.
  if (!artifact->found) return httpserver::NotFound(request, response);
  response.SetHeader("Content-Type", artifact->mime);
  // Lets browsers and shared caches keep the bytes for a year (365 x 86400 seconds) without asking
  // again, so the bytes behind an id must never change.
  response.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  response.WriteHeader(200);
  (void)response.Write(artifact->data);
}

}  // namespace

void RegisterConversationRoutes(Router& router, const Services& services) {
  Manager m = services.sessions;
  // Handlers are plain function pointers, so the lambdas below cannot capture anything. The stored
  // handler copies m and fn because it outlives this call, and its shared pointer keeps the
  // manager alive.
  auto route = [&](std::string_view pattern, void (*fn)(SessionManager&, Request&, Response&)) {
    router.Handle(pattern, [m, fn](Request& request, Response& response) { fn(*m, request, response); });
  };

  route("POST /api/conversations", CreateConversation);
  route("GET /api/conversations", [](SessionManager& m, Request&, Response& response) { ListConversations(m, response); });
  route("GET /api/conversations/{id}", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.Snapshot(request.PathValue("id")));
  });
  route("PATCH /api/conversations/{id}", PatchConversation);
  route("DELETE /api/conversations/{id}", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.Delete(request.PathValue("id")));
  });
  route("POST /api/conversations/{id}/messages", SendMessage);
  route("POST /api/conversations/{id}/messages/{message_id}/edit", EditMessage);
  route("POST /api/conversations/{id}/abort", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.Abort(request.context(), request.PathValue("id")));
  });
  // Takeover may have to wait for the phone, so it gets the request's context: a client that
  // leaves gives up its place in the queue.
  route("POST /api/conversations/{id}/takeover", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.Takeover(request.context(), request.PathValue("id")));
  });
  route("POST /api/conversations/{id}/release", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.Release(request.PathValue("id")));
  });
  route("POST /api/conversations/{id}/human-done", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.HumanDone(request.PathValue("id")));
  });
  route("POST /api/conversations/{id}/approvals/{approval_id}", DecideApproval);
  route("GET /api/conversations/{id}/events", ListEvents);
  route("GET /api/conversations/{id}/ws", FollowEvents);

  route("GET /api/queue", ListQueues);
  route("PUT /api/queue/{serial}", PauseQueue);
  route("POST /api/queue/{serial}/{slot}/move", MoveQueueSlot);
  // Takes out only a conversation's own waiting run; a slot held by another kind of work answers
  // 409.
  route("DELETE /api/queue/{serial}/{slot}", [](SessionManager& m, Request& request, Response& response) {
    Reply(response, 200, m.CancelQueue(request.PathValue("serial"), request.PathValue("slot")));
  });

  route("GET /api/runs", ListRuns);
  route("GET /api/runs/{id}", GetRun);
  route("GET /api/artifacts/{id}", GetArtifact);
}

}  // namespace tarvio::web
