/*
 * Reads a phone's clipboard by running a short-lived scrcpy server on it through adb.
 * ReadClipboard takes the phone's lock, pushes the jar, forwards a local TCP port to the server's
 * socket and starts the server; ReachServer then dials that port until requestClipboard gets an
 * answer. One random session id ties the steps together, as it appears in the jar's name, the
 * socket's name and the server's arguments. A clean-up object, declared before the first adb step,
 * stops the server and removes the forward and the jar while the lock is still held.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/keyed_locks.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/device/adb.h"
#include "server/internal/device/control.h"

namespace tarvio::device {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// Looked at only between tries, so a try begun just before the limit still runs to its own end.
constexpr auto kClipboardReach = 10s;
// One budget for a whole exchange: its write and all its reads share a single deadline.
constexpr auto kClipboardExchange = 2s;
constexpr auto kClipboardRetry = 150ms;
// The push and the forward both get this long: a hung adb must not hold the
// phone's clipboard lock, and every later read of that phone, for ever.
constexpr auto kClipboardAdbLimit = 30s;
// Shared by both clean-up adb calls, which run under one context.
constexpr auto kClipboardCleanUp = 10s;

// Each phone's clipboard lock, for the whole process.
std::shared_ptr<std::mutex> ClipboardLock(const std::string& serial) {
  static base::KeyedLocks locks;
  return locks.For(serial);
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

// Falls back to a cancelled error when the context holds no error of its own.
std::unexpected<Error> ContextError(const base::Context& ctx) {
  return Fail(ctx.Err().value_or(base::CancelledError()));
}

// The server process of one clipboard read and its exit, reported once.
class ClipboardServer {
 public:
  // Destroying a thread that is still joinable ends the process, so the waiter has to be joined
  // first.
  ~ClipboardServer() { Stop(); }

  // Success means only that the local adb process started; the phone's server may not listen yet,
  // which is why ReachServer retries. Call it once per object, since assigning over a running
  // thread would end the process.
  Status Start(const std::string& adb, const std::string& serial, const std::string& jar, const std::string& scid) {
    // With tunnel_forward the phone listens and this side connects. Video and audio are off, so
    // the control socket is the only one, and without device meta or a dummy byte the first byte
    // read is already a message type.
    base::Command cmd{{adb, "-s", serial, "shell", "CLASSPATH=" + jar, "app_process", "/", kScrcpyServerClass,
                       kScrcpyVersion, "scid=" + scid, "tunnel_forward=true", "video=false", "audio=false",
                       "control=true", "clipboard_autosync=false", "power_on=false", "cleanup=false",
                       "send_device_meta=false", "send_dummy_byte=false"}};
    base::ChildOptions options;
    options.pipe_stdin = false;
    options.stderr_mode = base::StderrMode::kMerge;
    auto child = base::Child::Start(cmd, options);
    if (!child) return Fail(Error::Wrap(child.error(), "start scrcpy-server: " + child.error().message()));
    // Must be set before the thread starts, because the thread uses it without the lock.
    child_ = std::move(*child);
    waiter_ = std::thread([this] {
      char buf[4096];
      while (true) {  // the output is not used, but must not fill its pipe
        auto n = child_->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      // Waits before taking the mutex, so Exited() is not blocked while the server runs.
      auto status = child_->Wait(base::Context::Background());
      std::lock_guard lock(mu_);
      exit_ = status ? status->Describe() : status.error().message();
    });
    return base::Ok();
  }

  // Empty while the server runs; afterwards the exit description, or the error text if waiting
  // failed.
  std::optional<std::string> Exited() const {
    std::lock_guard lock(mu_);
    return exit_;
  }

  // The order matters: the kill ends the waiter's read loop, and the join must come before the
  // reset because the waiter still uses the child. A second call does nothing, so the clean-up and
  // the destructor may both call it.
  void Stop() {
    if (!child_) return;
    child_->Kill();
    if (waiter_.joinable()) waiter_.join();
    child_.reset();
  }

 private:
  std::unique_ptr<base::Child> child_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::optional<std::string> exit_;
};

// A given path wins over SCRCPY_SERVER_PATH. The file is checked here so that a missing jar or a
// directory fails before anything is done to the phone.
Result<std::string> ServerFile(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    const char* env = std::getenv("SCRCPY_SERVER_PATH");
    if (env) path = env;
  }
  if (path.empty()) return Fail(ErrorKind::kUnavailable, "scrcpy-server path is not configured");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail(ErrorKind::kUnavailable, fmt::format("scrcpy-server not found at {}", path));
  }
  return path;
}

// Tries the exchange until it gives an answer, a final error or 10 s pass.
Result<std::string> ReachServer(const ContextPtr& ctx, int port, const ClipboardServer& server) {
  auto deadline = std::chrono::steady_clock::now() + kClipboardReach;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kDeviceFailure, "could not reach scrcpy-server to read the clipboard");
    }
    if (ctx->Done()) return ContextError(*ctx);
    // Checked each round, so a server that died early is reported with its exit text instead of as
    // a timeout.
    if (auto exit = server.Exited()) {
      return Fail(ErrorKind::kDeviceFailure, "scrcpy-server exited before clipboard read: " + *exit);
    }
    // adb may accept this connection before the phone's server listens and then drop it; that
    // shows up as a retryable exchange error, not a dial error.
    auto conn = Conn::Dial(port, 1s);
    if (!conn) {
      if (ctx->Done()) return ContextError(*ctx);
      (void)ctx->Sleep(kClipboardRetry);
      continue;
    }
    bool retryable = false;
    auto text = requestClipboard(ctx, *conn, retryable);
    conn->Close();
    if (text || !retryable) return text;
    (void)ctx->Sleep(kClipboardRetry);
  }
}

}  // namespace

Result<int> freeTCPPort() { return FreeLoopbackPort(); }

Result<std::string> randomSCID() {
  // Four bytes make eight digits. Masking the first byte keeps the number within 31 bits: ff a1 02
  // 3c becomes 7fa1023c.
  auto bytes = base::RandomBytes(4);
  if (!bytes) return Fail(bytes.error());
  (*bytes)[0] = static_cast<char>((*bytes)[0] & 0x7f);
  return base::HexEncode(*bytes);
}

Status runADB(const ContextPtr& ctx, const std::string& adb_path, const std::string& serial,
              const std::vector<std::string>& args) {
  base::Command cmd{{adb_path, "-s", serial}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  base::RunOptions options;
  options.merge_stderr = true;
  auto r = base::RunProcess(ctx, cmd, options);
  // Asked first, so an adb run cut short by the context reports the cancellation or timeout, not a
  // phone failure. A run that succeeded still counts.
  if ((!r || !r->status.Success()) && ctx->Done()) return ContextError(*ctx);
  if (!r) return Fail(Error::Wrap(r.error(), ErrorKind::kDeviceFailure,
                                  fmt::format("adb {}: : {}", Join(args), r.error().message())));
  if (!r->status.Success()) {
    return Fail(ErrorKind::kDeviceFailure, fmt::format("adb {}: {}: {}", Join(args),
                                                       std::string(base::TrimSpace(r->out)), r->status.Describe()));
  }
  return base::Ok();
}

Result<std::string> requestClipboard(const ContextPtr& ctx, const Conn& conn, bool& retryable) {
  retryable = false;
  auto deadline = std::chrono::steady_clock::now() + kClipboardExchange;
  // A context that ends cuts the exchange short through the socket.
  uint64_t hook = ctx->OnDone([&conn] { conn.Shutdown(); });
  struct Unhook {
    const ContextPtr& ctx;
    uint64_t hook;
    ~Unhook() { ctx->RemoveOnDone(hook); }
  } unhook{ctx, hook};

  // The context hook shuts the socket down, which looks like a socket error here. Checking the
  // context first reports the real cause and leaves `retryable` false.
  auto failed = [&](const Error& e, bool again) -> Result<std::string> {
    if (ctx->Done()) return ContextError(*ctx);
    retryable = again;
    return Fail(e);
  };
  // The length is explicit because the second byte is NUL; a plain literal would be cut to one
  // byte.
  if (auto sent = conn.WriteAll(std::string("\x08\x00", 2), deadline); !sent) return failed(sent.error(), true);
  char type = 0;
  while (true) {
    auto read = conn.ReadFull(&type, 1, deadline);
    if (!read) {
      if (ctx->Done()) return ContextError(*ctx);
      // Only silence before a type byte means empty; a timeout inside a message is a retryable
      // failure.
      if (read.error().Is(kErrTimeout)) return std::string();  // nothing to say: an empty clipboard
      return failed(read.error(), true);
    }
    if (type == 0) break;
    if (type != 1) {
      return failed(Error(ErrorKind::kDeviceFailure,
                          fmt::format("unexpected scrcpy device message {}", static_cast<int>(uint8_t(type)))),
                    false);
    }
    char sequence[8];
    // Acknowledgements are read and dropped, so that the next read starts at a type byte again.
    if (auto ack = conn.ReadFull(sequence, sizeof sequence, deadline); !ack) return failed(ack.error(), true);
  }
  char length[4];
  if (auto read = conn.ReadFull(length, sizeof length, deadline); !read) return failed(read.error(), true);
  // The uint8_t casts prevent sign extension of bytes from 0x80 up. 00 00 01 2c gives 300.
  uint32_t n = (uint32_t(uint8_t(length[0])) << 24) | (uint32_t(uint8_t(length[1])) << 16) |
               (uint32_t(uint8_t(length[2])) << 8) | uint32_t(uint8_t(length[3]));
  // Checked before allocating, since the length field could ask for almost 4 GiB. A new connection
  // would meet the same text, so this is final.
  if (n > kMaxClipboardRead) {
    return failed(Error(ErrorKind::kDeviceFailure,
                        fmt::format("the clipboard is larger than {} KiB", kMaxClipboardRead / 1024)),
                  false);
  }
  std::string text(n, '\0');
  if (auto read = conn.ReadFull(text.data(), n, deadline); !read) return failed(read.error(), true);
  return base::ToValidUTF8(text);
}

Result<std::string> ReadClipboard(const ContextPtr& ctx, const std::string& serial, const std::string& adb_path,
                                  const std::string& server_path) {
  if (base::TrimSpace(serial).empty()) return Fail(ErrorKind::kInvalidInput, "设备序列号不能为空");
  auto lock_ptr = ClipboardLock(serial);
  std::lock_guard lock(*lock_ptr);
  std::string adb = adb_path;
  if (adb.empty()) {
    auto found = FindADB("");
    if (!found) return Fail(found.error());
    adb = *found;
  }
  auto server_file = ServerFile(server_path);
  if (!server_file) return Fail(server_file.error());
  // The wait for the lock can be long, so the context is checked before the phone is touched.
  if (ctx->Done()) return ContextError(*ctx);
  auto port = freeTCPPort();
  if (!port) return Fail(Error::Wrap(port.error(), "allocate scrcpy port: " + port.error().message()));
  auto scid = randomSCID();
  if (!scid) return Fail(Error::Wrap(scid.error(), "generate scrcpy session id: " + scid.error().message()));
  std::string jar = fmt::format("/data/local/tmp/scrcpy-server-v{}-{}.jar", kScrcpyVersion, *scid);
  std::string local = fmt::format("tcp:{}", *port);

  bool forwarded = false;
  // Declared before the clean-up object, and so destroyed after it; the clean-up still uses it.
  ClipboardServer server;
  // Runs on every way out below, before the clipboard lock is released.
  struct CleanUp {
    std::function<void()> fn;
    ~CleanUp() { fn(); }
  } clean_up{[&] {
    // The server stops before its forward and jar go. The limit hangs on a background context
    // because the caller's may already have ended, and the phone must be tidied even then.
    server.Stop();
    auto limit = base::Context::WithTimeout(base::Context::Background(), kClipboardCleanUp);
    if (forwarded) (void)runADB(limit, adb, serial, {"forward", "--remove", local});
    (void)runADB(limit, adb, serial, {"shell", "rm", "-f", jar});
  }};

  auto push_ctx = base::Context::WithTimeout(ctx, kClipboardAdbLimit);
  if (auto pushed = runADB(push_ctx, adb, serial, {"push", *server_file, jar}); !pushed) {
    return Fail(Error::Wrap(pushed.error(), "push scrcpy-server: " + pushed.error().message()));
  }
  auto forward_ctx = base::Context::WithTimeout(ctx, kClipboardAdbLimit);
  if (auto made = runADB(forward_ctx, adb, serial, {"forward", local, "localabstract:scrcpy_" + *scid}); !made) {
    return Fail(Error::Wrap(made.error(), "forward scrcpy socket: " + made.error().message()));
  }
  // Set only once the forward exists, so clean-up does not remove one that was never made. The jar
  // is removed regardless, as a failed push may leave part of it.
  forwarded = true;
  if (auto started = server.Start(adb, serial, jar, *scid); !started) return Fail(started.error());
  return ReachServer(ctx, *port, server);
}

}  // namespace tarvio::device
