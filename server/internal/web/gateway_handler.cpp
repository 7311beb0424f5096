/*
 * Connects the HTTP server to the tool endpoint. The handler copies method, headers, loopback flag
 * and context into an McpRequest, has the endpoint check the Authorization header, and only then
 * reads the body and calls Serve. Replies go back through an Adapter, which turns the endpoint's
 * status, headers and pieces of body into calls on the HTTP response.
 */
#include "server/internal/web/gateway_handler.h"

namespace tarvio::web {

namespace {

class Adapter : public gateway::McpResponse {
 public:
  explicit Adapter(httpserver::Response& response) : response_(response) {}

  void Start(int status, const gateway::HeaderList& headers) override {
    // The headers have to be in place before WriteHeader sends the status.
    for (const auto& [name, value] : headers) response_.headers().Add(name, value);
    response_.WriteHeader(status);
  }

  // False means that the piece was not written or not flushed; after a failed write no flush is
  // tried.
  bool Write(std::string_view data) override { return response_.Write(data) && response_.Flush(); }

 private:
  httpserver::Response& response_;
};

}  // namespace

httpserver::Handler GatewayHandler(std::shared_ptr<const gateway::ToolEndpoint> endpoint) {
  return [endpoint = std::move(endpoint)](httpserver::Request& request, httpserver::Response& response) {
    gateway::McpRequest mcp;
    mcp.method = request.method();
    for (const auto& [name, value] : request.headers().entries()) mcp.headers.emplace_back(name, value);
    mcp.local_loopback = request.local_loopback();
    mcp.ctx = request.context();
    Adapter adapter(response);
    // A request without a valid token is refused before its body is read.
    if (!endpoint->Authenticate(request.headers().Get("Authorization"))) {
      gateway::ToolEndpoint::Refuse(adapter);
      return;
    }
    auto body = request.ReadBody(gateway::kMaxMcpBody);
    if (body) {
      mcp.body = std::move(*body);
    } else if (body.error().Is(httpserver::kErrBodyTooLarge)) {
      // The oversized body is not passed on, but Serve still runs, so the reply is left to the
      // endpoint.
      mcp.body_too_large = true;
    } else {
      return;  // the client went away while sending
    }
    endpoint->Serve(mcp, adapter);
  };
}

}  // namespace tarvio::web
