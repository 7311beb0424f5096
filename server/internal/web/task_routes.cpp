// Tasks, trial runs, task runs, schedules and the switch that pauses all
// schedules: thin adapters over the task service.

#include "server/internal/tasks/definitions.h"
#include "server/internal/tasks/service.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;
using httpserver::Router;
using tasks::Service;

// How long a deletion waits for the cancelled runs to end.
constexpr auto kDeleteWait = std::chrono::seconds(30);

// Only a task error that is not wrapped answers with its own status.
void WriteTaskError(Response& response, const base::Error& error) {
  // For errors from the service only. A body that does not decode is answered through WriteError.
  WriteDetail(response, tasks::StatusOf(error), error.message());
}

// The given status applies to success alone; a failed result takes its status from the error, so a
// create route passing 201 can still answer 400 or 409.
void Reply(Response& response, int status, const base::Result<Json>& result) {
  if (!result) return WriteTaskError(response, result.error());
  WriteJSON(response, status, *result);
}

// The body as one JSON object (null reads as an empty one).
base::Status DecodeObject(Request& request, Json& body) {
  // Null turns into {} before the type check; the other way round it would be refused. A body of
  // [1] decodes but is an array, so it fails with "cannot unmarshal array into an object".
  if (auto st = DecodeBody(request, body); !st) return st;
  if (body.is_null()) body = Json::object();
  if (body.is_object()) return base::Ok();
  return base::Fail(base::ErrorKind::kInvalidInput,
                    std::string("invalid request body: json: cannot unmarshal ") + body.type_name() +
                        " into an object");
}

using BodyCall = base::Result<Json> (*)(Service&, Request&, const Json&);
using PlainCall = base::Result<Json> (*)(Service&, Request&);

// Writes its own replies instead of returning a result, because a missing or mistyped field gets a
// fixed hint as its 400 detail.
void PutSettings(Service& s, Request& request, Response& response) {
  Json body;
  if (auto st = DecodeObject(request, body); !st) return WriteError(response, st.error());
  auto paused = body.find("paused");
  // The end test has to come first, since an end iterator must not be dereferenced. Nothing is
  // coerced: 1 and "yes" are refused just like a missing field.
  if (paused == body.end() || !paused->is_boolean()) {
    return WriteDetail(response, 400, R"(send {"paused": true|false})");
  }
  // The settings are read back only after the switch succeeded, so the reply shows the service's
  // state rather than an echo of the body.
  if (auto st = s.SetSchedulesPaused(paused->get<bool>()); !st) return WriteTaskError(response, st.error());
  WriteJSON(response, 200, s.ScheduleSettings());
}

// Built per request on the request's own context, and shared by the task and schedule deletions.
base::ContextPtr DeleteDeadline(Request& request) {
  return base::Context::WithTimeout(request.context(), kDeleteWait);
}

}  // namespace

// The two helper lambdas may capture by reference because they are used only during this call. The
// handlers they register outlive it, so those copy the service pointer, the status and the
// function pointer.
void RegisterTaskRoutes(Router& router, const Services& services) {
  std::shared_ptr<Service> service = services.tasks;
  auto with_body = [&](std::string_view pattern, int status, BodyCall fn) {
    router.Handle(pattern, [service, status, fn](Request& request, Response& response) {
      Json body;
      if (auto st = DecodeObject(request, body); !st) return WriteError(response, st.error());
      Reply(response, status, fn(*service, request, body));
    });
  };
  // Never reads the request body, so whatever a client sends along is ignored.
  auto plain = [&](std::string_view pattern, int status, PlainCall fn) {
    router.Handle(pattern, [service, status, fn](Request& request, Response& response) {
      Reply(response, status, fn(*service, request));
    });
  };

  // The lambdas passed to the helpers must stay without captures, or they no longer convert to the
  // BodyCall and PlainCall function pointers. What they need arrives as arguments.
  with_body("POST /api/tasks/trial", 202, [](Service& s, Request&, const Json& b) { return s.Trial(b); });
  with_body("POST /api/tasks/trial/match", 200,
            [](Service& s, Request&, const Json& b) { return s.MatchingTrial(b); });
  plain("GET /api/tasks/runs/{run_id}", 200,
        [](Service& s, Request& r) { return s.TaskRun(std::string(r.PathValue("run_id"))); });
  plain("GET /api/tasks", 200, [](Service& s, Request&) { return s.ListTasks(); });
  with_body("POST /api/tasks", 201, [](Service& s, Request&, const Json& b) { return s.CreateTask(b); });
  // A GET for /api/tasks/trial lands here with "trial" as the id, since that literal path is
  // registered for POST only.
  plain("GET /api/tasks/{task_id}", 200,
        [](Service& s, Request& r) { return s.GetTask(std::string(r.PathValue("task_id"))); });
  with_body("PATCH /api/tasks/{task_id}", 200, [](Service& s, Request& r, const Json& b) {
    return s.UpdateTask(std::string(r.PathValue("task_id")), b);
  });
  plain("DELETE /api/tasks/{task_id}", 200, [](Service& s, Request& r) {
    return s.DeleteTask(DeleteDeadline(r), std::string(r.PathValue("task_id")));
  });
  plain("POST /api/tasks/{task_id}/run", 202,
        [](Service& s, Request& r) { return s.RunNow(std::string(r.PathValue("task_id"))); });
  // ScheduleSettings gives plain settings with no error case, so they are wrapped to fit
  // PlainCall. This path also fits the {schedule_id} pattern below, and the literal one has to
  // win.
  plain("GET /api/schedules/settings", 200, [](Service& s, Request&) { return base::Result<Json>(s.ScheduleSettings()); });
  // Registered directly because PutSettings returns nothing and so does not fit BodyCall.
  router.Handle("PUT /api/schedules/settings",
                [service](Request& request, Response& response) { PutSettings(*service, request, response); });
  plain("GET /api/schedules", 200, [](Service& s, Request&) { return s.ListSchedules(); });
  with_body("POST /api/schedules", 201, [](Service& s, Request&, const Json& b) { return s.CreateSchedule(b); });
  plain("GET /api/schedules/{schedule_id}", 200,
        [](Service& s, Request& r) { return s.GetSchedule(std::string(r.PathValue("schedule_id"))); });
  with_body("PATCH /api/schedules/{schedule_id}", 200, [](Service& s, Request& r, const Json& b) {
    return s.UpdateSchedule(std::string(r.PathValue("schedule_id")), b);
  });
  plain("DELETE /api/schedules/{schedule_id}", 200, [](Service& s, Request& r) {
    return s.DeleteSchedule(DeleteDeadline(r), std::string(r.PathValue("schedule_id")));
  });
}

}  // namespace tarvio::web
