#pragma once
// A small desktop application framework over GTK 3 and WebKitGTK 4.1: one
// window holding one WebView, confined by an access policy to the origins it
// names, with a page bridge (window.velk.postMessage), scripts injected at
// document start, load errors, capability requests and the system browser.
//
// Everything here runs on the thread that calls Application::Run (the UI
// thread), callbacks included; Dispatch is the one entry from other threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::framework {

// The build's identity; the per-user folders are named after `id`.
struct Identity {
  std::string id;
  std::string name;
  std::string version;
  std::string build;
};

// A page's request for a capability (notifications, camera, ...).
struct AccessRequest {
  std::string permission;  // "notification", "geolocation", "user-media", ...
  std::string resource;    // the requesting page's URL
  std::string method;      // how it asked; empty for a plain request
};

class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // Asked only for pages of WebOrigins; others are denied without asking.
  virtual bool Allows(const AccessRequest& request) const = 0;
  // "scheme://host:port" origins that every frame and window is confined
  // to; the injected scripts and the page bridge exist only there.
  virtual std::vector<std::string> WebOrigins() const = 0;
};

// A load that failed. A navigation refused by the access policy has the
// URL, an empty domain and code 0; other failures carry WebKit's domain and
// code.
struct WebError {
  std::string url;
  std::string domain;
  int code = 0;
  std::string message;
};

// Every navigation or new-window request the policy decided.
struct Navigation {
  std::string url;
  bool new_window = false;
  bool admitted = false;
};

struct WebViewOptions {
  std::string source;
  // Runs before the page's own content, after the page bridge is set up.
  std::string script;
  std::function<void(const std::string& text)> on_message;
  std::function<void(const WebError& error)> on_error;
  std::function<void(const Navigation& navigation)> on_navigation;
  std::function<void(const std::string& url)> on_load_finished;
};

struct WindowOptions {
  int width = 1200;
  int height = 800;
};

// Opens a URL in the user's browser; done(success) may come later, on the UI thread.
using URLOpener = std::function<void(const std::string& url, std::function<void(bool)> done)>;
// The desktop's default handler for the URL's scheme, through GIO: no shell.
URLOpener SystemBrowser();

// What the root component and its callbacks may use; valid while Run runs.
class Scope {
 public:
  virtual ~Scope() = default;
  virtual void ProvideAccessPolicy(std::shared_ptr<const AccessPolicy> policy) = 0;
  virtual void OpenURL(const std::string& url, std::function<void(bool)> done) = 0;
  // Runs JavaScript in the window's page; done gets the value as text.
  virtual void EvaluateScript(const std::string& script, std::function<void(base::Result<std::string>)> done) = 0;
  // Ends the application as closing its window does.
  virtual void Quit() = 0;
};

// Builds the window's content; nullopt for none.
using RootComponent = std::function<std::optional<WebViewOptions>(Scope& scope)>;
inline std::optional<WebViewOptions> EmptyRoot(Scope&) { return std::nullopt; }

class Application {
 public:
  Application(Identity identity, URLOpener opener, base::EnvLookup env = base::ProcessEnv());
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs until the window closes (or Quit). args is the command line, the
  // program's name first. With a notification flag it only does that work
  // and returns, needing no display. Without a window option it returns
  // once the root component has run. Fails when no display can be opened.
  base::Status Run(const std::vector<std::string>& args, const RootComponent& root,
                   std::optional<WindowOptions> window);

  // Connects to the display Run will use, so that a program can find out
  // before it starts anything else; "cannot open display ..." when there is
  // none. Call on the thread that calls Run.
  base::Status OpenDisplay();

  // Runs fn on the UI thread; callable from any thread while Run runs.
  void Dispatch(std::function<void()> fn);

 private:
  struct Session;
  Identity identity_;
  URLOpener opener_;
  base::EnvLookup env_;
};

}  // namespace tarvio::framework
