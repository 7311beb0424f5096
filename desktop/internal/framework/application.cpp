/*
 * Runs one GTK window around a WebKitGTK view and ties navigation, the page bridge and permissions
 * to the origins a policy names. Run deals with maintenance flags first, then opens the display,
 * puts a Session on its stack and hands it to the root component, which has to provide the policy
 * before MakeView reads it. WebKit's signals reach Session's static handlers with the Session as
 * user data; they ask Admits and report through the callbacks in options. The Session must
 * therefore outlive the view, so Run destroys the window and drains pending events before
 * returning.
 */
#include "desktop/internal/framework/application.h"

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "desktop/internal/framework/maintenance.h"
#include "server/internal/base/log.h"

namespace tarvio::framework {
namespace {

// The script below spells this name out for itself, so a change here has to be made there too, or
// messages will find no handler.
constexpr const char* kBridgeName = "velk";

// window.velk.postMessage(text) forwards the text to the message callback.
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.velk;
  if (!handler) return;
  Object.defineProperty(window, "velk", {
    configurable: true,
    value: Object.freeze({ postMessage: function (text) { handler.postMessage(String(text)); } }),
  });
})();)JS";

// "scheme://host:port" with the scheme's default port filled in; nullopt
// for a URL without a host (about:, data:, blob:, ...).
std::optional<std::string> OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> origin;
  // The flag lets curl parse schemes it has no protocol for. Such a URL still gives no origin
  // unless it names a port, because curl knows no default port for it.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && *host) {
      std::string text = std::string(scheme) + "://" + host + ":" + port;
      // Scheme and host are case-insensitive; lowering them lets callers compare origins as plain
      // strings.
      std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
      origin = text;
    }
    // The pointers start as null and curl_free accepts null, so this also cleans up when a later
    // part could not be read.
    curl_free(scheme), curl_free(host), curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// The result becomes AccessRequest::permission, so policies match on these strings. A kind not
// listed is passed on under its GObject type name, which lets the policy still tell it apart.
std::string PermissionName(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "notification";
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "geolocation";
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return "user-media";
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return "clipboard";
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return "pointer-lock";
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return "device-info";
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "media-key-system";
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return "website-data-access";
  return G_OBJECT_TYPE_NAME(request);
}

// An unset or relative variable falls back to HOME: with XDG_DATA_HOME "rel", HOME "/h" and id
// "com.x" the data folder is "/h/.local/share/com.x". RegistrationPath applies the same rule,
// which puts the notification registration in the same folder as the view's data.
std::string DataFolder(const base::EnvLookup& env, std::string_view variable, std::string_view fallback,
                       const std::string& app_id) {
  std::string base = base::EnvValue(env, variable);
  if (base.empty() || base[0] != '/') base = base::EnvValue(env, "HOME") + "/" + std::string(fallback);
  return base + "/" + app_id;
}

}  // namespace

URLOpener SystemBrowser() {
  return [](const std::string& url, std::function<void(bool)> done) {
    // GIO carries a single pointer to its C callback, so the function moves to the heap and the
    // callback below takes ownership of it.
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
          if (error) g_error_free(error);
          if (*done) (*done)(ok);
        },
        callback);
  };
}

// One run's window and view; the handlers' user data.
struct Application::Session final : Scope {
  Application* app = nullptr;
  // Null before Run creates the window and again once it is destroyed; Run reads that to learn
  // whether it still has to destroy it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebViewOptions options;
  // Null until the root component provides one; without it Admits refuses every URL.
  std::shared_ptr<const AccessPolicy> policy;
  bool quitting = false;

  bool Admits(const std::string& url) const {
    if (!policy) return false;
    auto origin = OriginOf(url);
    // Two empty optionals compare equal, so without this check a URL with no origin would match a
    // policy entry that does not parse.
    if (!origin) return false;
    auto origins = policy->WebOrigins();
    return std::ranges::any_of(origins, [&](const std::string& o) { return OriginOf(o) == origin; });
  }

  void ProvideAccessPolicy(std::shared_ptr<const AccessPolicy> p) override { policy = std::move(p); }

  void OpenURL(const std::string& url, std::function<void(bool)> done) override {
    app->opener_(url, std::move(done));
  }

  void EvaluateScript(const std::string& script, std::function<void(base::Result<std::string>)> done) override {
    // This is the case while the root component runs, since the view is built from its result, and
    // after the window is destroyed. done is then called before EvaluateScript returns.
    if (!view) {
      done(base::Fail(base::ErrorKind::kUnavailable, "no web view"));
      return;
    }
    auto* callback = new std::function<void(base::Result<std::string>)>(std::move(done));
    // The length -1 marks the script as null-terminated, and the null world name runs it in the
    // page's own world, where it sees the page's globals.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(base::Result<std::string>)>> done(
              static_cast<std::function<void(base::Result<std::string>)>*>(data));
          GError* error = nullptr;
          // The returned value belongs to the caller, hence the unref below. Its text follows
          // JavaScript's conversion: 1 + 1 arrives as "2", and a script without a value as
          // "undefined".
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*done)(base::Fail(base::ErrorKind::kOther, message));
            return;
          }
          char* text = jsc_value_to_string(value);
          std::string out = text ? text : "";
          g_free(text);
          g_object_unref(value);
          (*done)(out);
        },
        callback);
  }

  // Runs twice on some paths: after a Quit from the program, Run destroys the window and OnDestroy
  // calls this again. The flag keeps that second call from reaching gtk_main_quit when no main
  // loop is running.
  void Quit() override {
    if (quitting) return;
    quitting = true;
    gtk_main_quit();
  }

  void Refuse(const std::string& url) {
    if (options.on_error) options.on_error({url, "", 0, "navigation to " + url + " refused by the access policy"});
  }

  void Decided(const std::string& url, bool new_window, bool admitted) {
    if (options.on_navigation) options.on_navigation({url, new_window, admitted});
  }

  // Navigations and new windows stay inside the policy's origins; an
  // admitted new window opens in this one, the program's only window.
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Session*>(data);
    // FALSE leaves responses to WebKit's default handling. It also protects the cast below, which
    // is valid just for the navigation and new-window types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    bool admitted = self->Admits(url);
    self->Decided(url, new_window, admitted);
    if (!admitted) {
      webkit_policy_decision_ignore(decision);
      self->Refuse(url);
      return TRUE;
    }
    // The load started here comes back as an ordinary navigation decision, so on_navigation hears
    // of the URL twice, first with new_window true and then false.
    if (new_window) {
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, url.c_str());
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  // window.open comes here without a policy decision; the same rule holds.
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Session*>(data);
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool admitted = self->Admits(url);
    self->Decided(url, true, admitted);
    if (admitted) {
      webkit_web_view_load_uri(view, url.c_str());
    } else {
      self->Refuse(url);
    }
    // Null tells WebKit that no new view was made; an admitted URL replaces the current page
    // instead.
    return nullptr;
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<Session*>(data);
    // A load we stopped ourselves (a refused or replaced navigation) is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    if (self->options.on_error) {
      self->options.on_error({uri ? uri : "", g_quark_to_string(error->domain), error->code, error->message});
    }
    // FALSE lets WebKit go on with its own handling of the failure, such as its error page.
    return FALSE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Session*>(data);
    // WebKit also reports a load as finished after it failed, so on_load_finished is no proof of
    // success.
    if (event != WEBKIT_LOAD_FINISHED || !self->options.on_load_finished) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->options.on_load_finished(uri ? uri : "");
  }

  static gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Session*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The resource is the address of the view's top page, even if a frame inside it made the
    // request. A view without an address gives "", which has no origin and is denied.
    AccessRequest access{PermissionName(request), uri ? uri : "", ""};
    // Admits has to come first: it returns false when there is no policy, which keeps the call
    // through self->policy from using a null pointer.
    if (self->Admits(access.resource) && self->policy->Allows(access)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Session*>(data);
    // The bridge exists only in admitted pages; a message from elsewhere is not ours.
    const char* uri = webkit_web_view_get_uri(self->view);
    // This check covers the port, which the script patterns in MakeView cannot express.
    if (!uri || !self->Admits(uri) || !self->options.on_message) return;
    // The value is borrowed from result and must not be unreferenced here, unlike the one in
    // EvaluateScript.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self->options.on_message(message);
  }

  // GTK destroys the view along with its window. Clearing both pointers makes a later
  // EvaluateScript fail with an error instead of using a dead view, and stops Run from destroying
  // the window again.
  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Session*>(data);
    self->window = nullptr;
    self->view = nullptr;
    self->Quit();
  }

  // allow is a null-terminated list of URL patterns. The manager keeps its own reference to the
  // script, so the local one is released at once.
  void AddScript(WebKitUserContentManager* manager, const std::string& source, const char* const* allow) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  WebKitWebView* MakeView(const Identity& identity, const base::EnvLookup& env) {
    auto* data = webkit_website_data_manager_new(
        "base-data-directory", DataFolder(env, "XDG_DATA_HOME", ".local/share", identity.id).c_str(),
        "base-cache-directory", DataFolder(env, "XDG_CACHE_HOME", ".cache", identity.id).c_str(), nullptr);
    // The view only ever loads the local server, which a proxy of the
    // environment cannot reach; outside pages go to the system's browser.
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    // The context holds its own reference to the data manager, as the view later does to the
    // context and the content manager; the unrefs drop the local ones.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();

    // Scripts only in the policy's origins: the hosts here (WebKit's
    // patterns have no port), the ports by the navigation policy, since the
    // top frame can hold nothing else.
    std::vector<std::string> patterns;
    for (const auto& origin : policy ? policy->WebOrigins() : std::vector<std::string>{}) {
      CURLU* u = curl_url();
      char *scheme = nullptr, *host = nullptr;
      if (curl_url_set(u, CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        patterns.push_back(std::string(scheme) + "://" + host + "/*");
      }
      curl_free(scheme), curl_free(host);
      curl_url_cleanup(u);
    }
    // These pointers refer to the strings in patterns, so that vector has to be complete before
    // they are taken and must not change afterwards.
    std::vector<const char*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    // WebKit reads an empty allow list as every page, so with no pattern the scripts must not be
    // added at all.
    if (patterns.size() > 0) {
      // Scripts run in the order they are added; the bridge goes first so that options.script can
      // already use window.velk.
      AddScript(manager, kBridgeScript, allow.data());
      if (!options.script.empty()) AddScript(manager, options.script, allow.data());
    }
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(manager, (std::string("script-message-received::") + kBridgeName).c_str(),
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(manager, kBridgeName);

    // The new widget has a floating reference, which gtk_container_add in Run takes over.
    auto* widget = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr);
    g_object_unref(context);
    g_object_unref(manager);
    auto* web_view = WEBKIT_WEB_VIEW(widget);
    // Scripted windows reach the policy as the other engines' do; it
    // decides where they may go.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(web_view), TRUE);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(web_view, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(web_view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(web_view, "permission-request", G_CALLBACK(OnPermission), this);
    return web_view;
  }
};

Application::Application(Identity identity, URLOpener opener, base::EnvLookup env)
    : identity_(std::move(identity)), opener_(std::move(opener)), env_(std::move(env)) {}

Application::~Application() = default;

base::Status Application::Run(const std::vector<std::string>& args, const RootComponent& root,
                              std::optional<WindowOptions> window) {
  // Comes before OpenDisplay so that an installer can run the flags without a display.
  if (auto flag = FindMaintenanceFlag(args)) return PerformMaintenance(*flag, identity_.id, env_);
  if (HasEmptyRegisterFlag(args)) base::LogLine("--velk-register-toast= needs the path of a shortcut; ignored");

  if (auto display = OpenDisplay(); !display) return display;
  Session session;
  session.app = this;
  // The root component runs before there is a window or view. It can provide the policy and keep
  // the scope for its callbacks, but the scope ends with this call to Run.
  auto content = root(session);
  if (!window) return base::Ok();

  session.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(session.window), window->width, window->height);
  g_signal_connect(session.window, "destroy", G_CALLBACK(Session::OnDestroy), &session);
  if (content) {
    // Has to precede MakeView, which reads options.script.
    session.options = std::move(*content);
    session.view = session.MakeView(identity_, env_);
    gtk_container_add(GTK_CONTAINER(session.window), GTK_WIDGET(session.view));
    // This first load passes through OnDecidePolicy as well, so source must lie in one of the
    // policy's origins or it is refused.
    webkit_web_view_load_uri(session.view, session.options.source.c_str());
  }
  gtk_widget_show_all(session.window);
  gtk_main();
  // Still set when the loop ended through Quit; null when the user closed the window, because
  // OnDestroy cleared it.
  if (session.window) gtk_widget_destroy(session.window);
  // Let the view's last events run while the session is still alive.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return base::Ok();
}

// gtk_init_check reports failure where gtk_init would end the process, and it may be called again,
// so a program can probe here before Run does the same. GTK reads the process environment itself;
// env_ serves just the message.
base::Status Application::OpenDisplay() {
  if (gtk_init_check(nullptr, nullptr)) return base::Ok();
  std::string display = base::EnvValue(env_, "DISPLAY");
  return base::Fail(base::ErrorKind::kUnavailable,
                    "cannot open display " + (display.empty() ? std::string("(DISPLAY is not set)") : display));
}

void Application::Dispatch(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  // From another thread this queues fn on the default main context. On the thread that owns the
  // context GLib calls fn directly, so it can finish before Dispatch returns. The destroy function
  // frees the task, whether or not it ran.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tarvio::framework
