/*
 * Connects the HTTP server to the MCP tool endpoint. Each request is authenticated first, then
 * copied into an McpRequest and handed to ServeMcp, which answers through an adapter around the
 * server's response. All requests share one endpoint, kept alive by the handler that captures it.
 */
#include "server/internal/gateway/http_handler.h"

#include <string_view>

namespace tarvio::gateway {
namespace {

class ResponseAdapter : public McpResponse {
 public:
  explicit ResponseAdapter(httpserver::Response& response) : response_(response) {}

  void Start(int status, const HeaderList& headers) override {
    // Headers have to be set before WriteHeader, which sends the status and headers.
    for (const auto& [name, value] : headers) response_.SetHeader(name, value);
    response_.WriteHeader(status);
  }
  // Each piece goes out at once, so progress reaches the client before the
  // result.
  bool Write(std::string_view data) override {
    return response_.Write(data).has_value() && response_.Flush().has_value();
  }

 private:
  httpserver::Response& response_;
};

bool LoopbackPeer(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("[::1]") || address.starts_with("::1");
}

}  // namespace

httpserver::Handler NewHTTPHandler(std::shared_ptr<Registry> registry) {
  auto endpoint = std::make_shared<ToolEndpoint>(std::move(registry));
  return [endpoint](httpserver::Request& request, httpserver::Response& response) {
    ResponseAdapter out(response);
    // Runs before the body is read, so a caller without a valid binding cannot make the server
    // buffer one.
    std::shared_ptr<Binding> binding = endpoint->Authenticate(request.Header("Authorization"));
    if (!binding) {
      ToolEndpoint::Refuse(out);
      return;
    }
    McpRequest mcp;
    mcp.method = request.method();
    mcp.headers = request.headers().entries();
    mcp.local_loopback = LoopbackPeer(request.remote_address());
    mcp.ctx = request.context();
    if (mcp.method == "POST") {
      auto body = request.ReadBody(kMaxMcpBody);
      if (body) {
        mcp.body = std::move(*body);
      } else if (body.error().Is(httpserver::kErrBodyTooLarge)) {
        // Passed on as a flag so that ServeMcp gives the answer.
        mcp.body_too_large = true;
      } else {
        return;  // the client went away mid-body
      }
    }
    ServeMcp(mcp, out, binding);
  };
}

}  // namespace tarvio::gateway
