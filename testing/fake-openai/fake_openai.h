#pragma once
// A fake OpenAI-compatible model endpoint on 127.0.0.1 for tests: GET
// <prefix>/models and POST <prefix>/chat/completions, streamed (server-sent
// events) or whole, with scripted replies. It records every request.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::fakes {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// One answer to a chat completion.
struct ChatReply {
  std::string text = {};
  std::vector<ToolCall> tool_calls = {};
  int status = 200;             // another status answers with error_body instead
  std::string error_body = {};  // JSON text
  int delay_ms = 0;        // before the answer starts
  std::string reasoning = {};  // streamed as "reasoning_content" chunks, whole as "reasoning_content"
  bool whole = false;          // one JSON answer even to a streamed request
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeOpenAIOptions {
  std::string prefix = "/v1";
  std::vector<std::string> models = {"fake-model"};
  // The reply when no scripted one is queued.
  ChatReply default_reply = {.text = "你好，这是测试回复。"};
  // Asked first for every chat completion: a reply made for this request,
  // or none to use the queue.
  std::function<std::optional<ChatReply>(const RecordedRequest&)> choose = nullptr;
  // The answer to GET <prefix>/models exactly as given, in place of the
  // list of `models`.
  std::optional<std::string> models_body = std::nullopt;
  int models_status = 200;
};

class FakeOpenAI {
 public:
  static base::Result<std::unique_ptr<FakeOpenAI>> Start(FakeOpenAIOptions options = {});
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><prefix>"
  std::string BaseURL() const;

  // Replies are used in order, one per chat completion.
  void Enqueue(ChatReply reply);
  std::vector<RecordedRequest> Requests() const;
  // Requests whose path is this one.
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;

  void Stop();

 private:
  explicit FakeOpenAI(FakeOpenAIOptions options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Serve(int fd);
  ChatReply NextReply(const RecordedRequest& request);

  FakeOpenAIOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::deque<ChatReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace tarvio::fakes
