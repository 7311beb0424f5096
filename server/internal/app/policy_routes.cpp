/*
 * Serves the app policy over HTTP: GET calls `current` on each request, while PUT passes the
 * decoded body to the PolicyWriter, which stores and installs it. The handlers hold their own
 * copies of the callback and the shared pointer, so the writer lives as long as its route.
 */
#include "server/internal/app/policy_routes.h"

#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"


namespace tarvio::app {

void RegisterPolicyRoutes(httpserver::Router& router, std::function<conversations::AppPolicy()> current,
                          std::shared_ptr<PolicyWriter> writer) {
  router.Handle("GET /api/policy", [current](httpserver::Request&, httpserver::Response& w) {
    web::WriteJSON(w, 200, current());
  });
  router.Handle("PUT /api/policy", [writer](httpserver::Request& r, httpserver::Response& w) {
    base::Json body;
    if (auto st = web::DecodeBody(r, body); !st) return web::WriteError(w, st.error());
    // Replace would take null as the default policy; over HTTP only an object may replace it.
    if (!body.is_object()) {
      return web::WriteError(w, base::Error(base::ErrorKind::kInvalidInput,
                                            std::string("invalid request body: json: cannot unmarshal ") +
                                                body.type_name() + " into an object"));
    }
    auto policy = writer->Replace(body);
    if (!policy) return web::WriteError(w, policy.error());
    // Answers with the normalised policy that Replace returned, which can differ from the body
    // sent.
    web::WriteJSON(w, 200, *policy);
  });
}

}  // namespace tarvio::app
