#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a
// handler that writes the answer, whole or piece by piece. It also serves as
// a fake forward proxy, since a proxied request is an ordinary request whose
// target is an absolute URL.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvio::fakehttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  Headers headers;
  std::string body;

  // The first value of a header (name compared ignoring case); empty when absent.
  std::string Header(std::string_view name) const;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}

  // A whole answer with Content-Length.
  void Reply(int status, std::string_view body, const Headers& headers = {});
  // Status and headers of a chunked answer; the body follows with Chunk and End.
  void Begin(int status, const Headers& headers = {});
  void Chunk(std::string_view data);
  void End();
  // Bytes exactly as given, for broken or unusual answers.
  void Raw(std::string_view bytes);
  // Close the connection after this answer.
  void CloseAfter() { close_ = true; }
  bool closing() const { return close_; }

 private:
  int fd_;
  bool close_ = false;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, ResponseWriter&)>;

  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<Request> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_; }
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Request> requests_;
};

}  // namespace tarvio::fakehttp
