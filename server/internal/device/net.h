#pragma once
// Loopback TCP for talking to the scrcpy server through adb's forward. Every
// blocking call takes a deadline (nothing waits for ever unless asked to),
// writes never raise SIGPIPE, and Shutdown wakes a reader blocked on another
// thread without closing the descriptor under it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"

namespace tarvio::device {

using SteadyTime = std::chrono::steady_clock::time_point;

// The error code of a read or write that ran past its deadline.
inline constexpr std::string_view kErrTimeout = "i/o_timeout";

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to 127.0.0.1:port within `timeout`.
  static base::Result<Conn> Dial(int port, std::chrono::milliseconds timeout);

  bool Open() const { return fd_ >= 0; }
  // Reads exactly n bytes. No deadline waits until data, end or Shutdown.
  base::Status ReadFull(char* buf, size_t n, std::optional<SteadyTime> deadline = std::nullopt) const;
  // Up to n bytes as they come; 0 at the end of the stream.
  base::Result<size_t> ReadSome(char* buf, size_t n) const;
  // Writes the whole message, however many send calls it takes.
  base::Status WriteAll(std::string_view data, std::optional<SteadyTime> deadline = std::nullopt) const;
  // Ends both directions: blocked reads and writes on other threads return.
  void Shutdown() const;
  void Close();

 private:
  int fd_ = -1;
};

// Listens on 127.0.0.1:0 and gives the port the system chose, listener closed.
base::Result<int> FreeLoopbackPort();

}  // namespace tarvio::device
