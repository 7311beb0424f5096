// fake-backend --behaviour=B: listens on 127.0.0.1:$SELVANE_WEB_PORT as the
// server does and answers GET /api/health according to B:
//   healthy        the real answer; exits 0 at the end of standard input
//   not-ok         status 200, "ok": false
//   other-service  status 200, "ok": true, another service name
//   silent         accepts connections and never answers
//   exit-3         exits with status 3 at once, without listening
//   ignore-eof     the real answer, but keeps running after its input ends
//   slow-stop      the real answer; at the end of standard input it says
//                  "fake-backend: stop requested" and exits 0 two seconds later
//   slow-start     the real answer, but it listens only two seconds after it
//                  said its behaviour
// FAKE_BACKEND_BEHAVIOUR gives B where the arguments are not the test's.
// With FAKE_BACKEND_RECORD set, it first writes its arguments and then its
// environment there, one per line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string Answer(const std::string& behaviour) {
  std::string body = R"({"ok":true,"service":"android-agent-control-plane"})";
  if (behaviour == "not-ok") body = R"({"ok":false,"service":"android-agent-control-plane"})";
  if (behaviour == "other-service") body = R"({"ok":true,"service":"something-else"})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_BACKEND_RECORD");
  if (!path) return;
  std::ofstream out(path);
  for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  out << "--\n";
  for (char** e = environ; *e; ++e) out << *e << "\n";
}

// Ends the program at the end of standard input, as the embedded server does.
void ExitAtEndOfInput(bool slowly) {
  std::thread([slowly] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    if (slowly) {
      std::fprintf(stderr, "fake-backend: stop requested\n");
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  Record(argc, argv);
  const char* given = std::getenv("FAKE_BACKEND_BEHAVIOUR");
  std::string behaviour = given ? given : "healthy";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--behaviour=")) behaviour = arg.substr(12);
  }
  std::fprintf(stderr, "fake-backend: %s\n", behaviour.c_str());
  if (behaviour == "exit-3") return 3;
  if (behaviour != "ignore-eof") ExitAtEndOfInput(behaviour == "slow-stop");

  if (behaviour == "slow-start") std::this_thread::sleep_for(std::chrono::seconds(2));
  const char* port = std::getenv("SELVANE_WEB_PORT");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port ? std::atoi(port) : 0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("fake-backend: listen");
    return 1;
  }
  std::vector<int> held;  // silent: connections kept open, never answered
  while (true) {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    if (behaviour == "silent") {
      held.push_back(conn);
      continue;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string answer = Answer(behaviour);
    [[maybe_unused]] auto written = ::write(conn, answer.data(), answer.size());
    ::close(conn);
  }
}
