#pragma once
// The Codex account sign-in through the agent package's script
// "oauth-login.mjs": it runs the script, turns its JSON-lines events into a
// state map the interface polls, passes a pasted code back and tells its
// listeners when the credentials in the agent folder changed.
//
// At most one script runs at a time; a new sign-in, a sign-out and shutdown
// cancel it (input closed, 3 s, killed, 1 s more), and a script that is no
// longer current cannot change the state.
//
// Locks: start_mu_ serialises Start and Logout and is taken before mu_; it is
// not held during Start's wait for the first event. mu_ guards every other
// field; it is never held while the script is written to, waited for or
// run, nor while a callback runs. Callbacks run on a sign-in's reader
// thread (after "done") or on Logout's caller.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/pi/launch.h"
#include "server/internal/pi/runtime.h"

namespace tarvio::auth {

// Answer's error when no code is awaited: "现在没有在等待授权码"; test it
// with Is(kNotWaitingForCode).
inline constexpr std::string_view kNotWaitingForCode = "auth_not_waiting_for_code";
base::Error ErrNotWaitingForCode();

// The script's environment: the server's passed-through entries (see
// pi::PassedThroughEntries), then the proxy variables.
std::vector<std::string> LoginEnvironment(const std::vector<std::string>& server_environment,
                                          const pi::ProxyEnvApplier& apply_proxy);
std::vector<std::string> LoginEnvironment();

class CodexLogin {
 public:
  using Callback = std::function<void()>;

  // `clock` times the state's times, Start's 20 s wait and the 15 minutes a
  // sign-in may last.
  CodexLogin(pi::Runtime runtime, Callback on_change, std::shared_ptr<base::Clock> clock = base::RealClock());
  // Shuts down and waits for the readers.
  ~CodexLogin();
  CodexLogin(const CodexLogin&) = delete;
  CodexLogin& operator=(const CodexLogin&) = delete;

  // A copy of the state map; {"status": "idle"} at first.
  base::Json State() const;
  // Starts a sign-in ("device_code" when empty, or "browser"), cancelling
  // the one in progress, and answers the state after its first event, its
  // end or 20 s.
  base::Result<base::Json> Start(const std::string& method);
  // Writes a pasted code or callback address to the script that asked for
  // one. Never waits on mu_ behind a script that stopped reading: Cancel
  // makes a waiting write give up.
  base::Status Answer(std::string_view text);
  // Stops the sign-in in progress; never fails.
  base::Status Cancel();
  // Signs out through the script (30 s), after cancelling any sign-in.
  base::Status Logout();
  // Cancel, and no later Start keeps a script running.
  void Shutdown();
  // Runs after every completed sign-in or sign-out, before on_change.
  void AddOnChange(Callback listener);

 private:
  struct SignIn;

  std::string ScriptPath() const;
  std::string CredentialsPath() const;
  void ReadEvents(std::shared_ptr<SignIn> sign_in);
  void ApplyEventLocked(const base::Json& event);
  void LeaveReaders();
  void Changed();

  const pi::Runtime runtime_;
  const Callback on_change_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex start_mu_;
  mutable std::mutex mu_;
  std::vector<Callback> listeners_;
  std::shared_ptr<SignIn> current_;  // the running script, its input, signals and context
  base::Json state_;
  bool closed_ = false;
  // One per running sign-in: a reader whose script ended detaches itself;
  // the destructor joins the rest.
  std::vector<std::thread> readers_;
};

}  // namespace tarvio::auth
