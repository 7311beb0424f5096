#pragma once
// Inside the package only: Asio/Beast plumbing shared by server.cpp and
// websocket.cpp. A plain HTTP connection's thread reads and writes its socket
// itself; a WebSocket's socket I/O is asynchronous on a strand of its own,
// run by a small process-wide pool, and callers block on the results.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/internal/base/context.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

// The process-wide I/O threads (like a runtime's network poller); they live
// as long as the process, so sockets outliving a Server stay serviceable.
net::io_context& IoContext();

struct Completion {
  boost::system::error_code ec;
  size_t bytes = 0;
  // The operation was dropped unfinished: a step of it threw inside the I/O
  // loop (ec is then an I/O error).
  bool dropped = false;
};

// Starts an asynchronous operation on `strand` and blocks until it completes.
// `start` receives the completion callback (error, bytes). When ctx ends
// first, `cancel` runs on the strand (it must make the operation finish).
template <class Start>
Completion Await(const Strand& strand, Start start, const base::ContextPtr& ctx = nullptr,
                 std::function<void()> cancel = nullptr) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Completion result;

    void Complete(Completion c) {
      {
        std::lock_guard lock(mu);
        if (done) return;
        result = c;
        done = true;
      }
      cv.notify_all();  // unlocked, so the waiter does not wake into a held lock
    }
  };
  // Shared by every copy of the completion callback: when the last copy
  // goes without having been called, the operation is over all the same.
  struct Pending {
    std::shared_ptr<Waiter> waiter;
    ~Pending() { waiter->Complete({boost::system::errc::make_error_code(boost::system::errc::io_error), 0, true}); }
  };
  auto waiter = std::make_shared<Waiter>();
  auto pending = std::make_shared<Pending>(waiter);
  net::post(strand, [pending = std::move(pending), start = std::move(start)]() mutable {
    start([pending](boost::system::error_code ec, size_t n) { pending->waiter->Complete({ec, n}); });
  });
  uint64_t hook = 0;
  if (ctx && cancel) {
    hook = ctx->OnDone([strand, cancel] { net::post(strand, cancel); });
  }
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  Completion result = waiter->result;
  lock.unlock();
  if (ctx && hook) ctx->RemoveOnDone(hook);
  return result;
}

// Runs fn on the strand and waits for it.
void RunOn(const Strand& strand, std::function<void()> fn);

namespace detail {
// A connection taken over for a WebSocket: the stream, bytes already read
// past the request and the upgrade request itself.
struct Hijacked {
  Strand strand;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  base::ContextPtr context;  // the request's context

  Hijacked(Strand s, beast::tcp_stream st) : strand(std::move(s)), stream(std::move(st)) {}
};
}  // namespace detail

}  // namespace tarvio::httpserver
