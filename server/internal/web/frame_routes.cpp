// The routes that belong to no service: health, interface settings, the
// index page and the interface's asset files.

#include <cerrno>
#include <optional>

#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/static_files.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"
#include "server/internal/web/settings_files.h"

namespace tarvio::web {

namespace {

using httpserver::Router;

// Shown at "/" when the interface has not been built.
constexpr std::string_view kFallbackIndex =
    "<!doctype html>\n<html lang=\"zh-CN\">\n<meta charset=\"utf-8\">\n<title>Tarvio 后端空白页</title>\n"
    "<h1>Tarvio 后端空白页</h1>\n<p>前端尚未构建，请运行 make web。</p>\n</html>";

// A missing member and a null one both leave language empty, so {} and {"language": null} mean the
// same: no language chosen.
struct InterfaceSettings {
  std::optional<std::string> language;
  void Fields(JsonFields& f) { f("language", language); }
};

// The match is exact, so "", "EN" and "fr" are refused, whether they come from a request or from
// the saved file.
bool KnownLanguage(const std::string& language) { return language == "en" || language == "zh"; }

void WriteLanguage(Response& response, const std::optional<std::string>& language) {
  WriteJSON(response, 200, base::Json{{"language", language ? base::Json(*language) : base::Json(nullptr)}});
}

// Having no saved file is a normal state and answers 200 with null. A file that exists but cannot
// be read, parsed or decoded, or that names an unknown language, answers 500, so damage is not
// mistaken for an unset language.
void GetInterfaceSettings(const Services& services, RouterState& state, Response& response) {
  std::lock_guard lock(state.interface_settings_mu);
  std::error_code ec;
  // exists() also returns false when the lookup itself fails; ec tells the two apart. With ec set,
  // control goes on to the read below instead of reporting null.
  if (!std::filesystem::exists(services.paths.InterfaceSettingsPath, ec) && !ec) {
    return WriteLanguage(response, std::nullopt);
  }
  auto text = base::ReadFile(services.paths.InterfaceSettingsPath);
  std::optional<base::Json> value;
  if (text) {
    if (auto parsed = base::ParseJson(*text)) value = std::move(*parsed);
  }
  InterfaceSettings settings;
  if (!value || !DecodeRecord(*value, settings) || (settings.language && !KnownLanguage(*settings.language))) {
    return WriteDetail(response, 500, "failed to read interface settings");
  }
  WriteLanguage(response, settings.language);
}

// The checks run before the lock is taken, and a refused body leaves the saved file as it was. An
// absent language is written as an explicit null, so a PUT of {} clears an earlier choice.
void PutInterfaceSettings(const Services& services, RouterState& state, Request& request, Response& response) {
  InterfaceSettings settings;
  if (!DecodeBody(request, settings)) return WriteDetail(response, 400, "invalid interface settings");
  if (settings.language && !KnownLanguage(*settings.language)) {
    return WriteDetail(response, 400, "language must be en, zh, or null");
  }
  base::Json document{{"language", settings.language ? base::Json(*settings.language) : base::Json(nullptr)}};
  std::string text = base::DumpJsonIndented(document) + "\n";
  {
    // The same mutex guards the read in GetInterfaceSettings. The inner block ends the lock before
    // the success reply is written.
    std::lock_guard lock(state.interface_settings_mu);
    if (!WriteAtomicFile(services.paths.InterfaceSettingsPath, text, 0600)) {
      return WriteDetail(response, 500, "failed to save interface settings");
    }
  }
  WriteLanguage(response, settings.language);
}

}  // namespace

// The settings handlers hold their own copy of services but share state through the pointer, so
// GET and PUT lock one and the same mutex.
void RegisterFrameRoutes(Router& router, const Services& services, const std::shared_ptr<RouterState>& state) {
  router.Handle("GET /api/health", [mode = services.mode](Request&, Response& response) {
    WriteJSON(response, 200, base::OrderedJson{{"ok", true}, {"service", "android-agent-control-plane"}, {"mode", mode}});
  });
  router.Handle("GET /api/settings/interface", [services, state](Request&, Response& response) {
    GetInterfaceSettings(services, *state, response);
  });
  router.Handle("PUT /api/settings/interface", [services, state](Request& request, Response& response) {
    PutInterfaceSettings(services, *state, request, response);
  });
  router.Handle("GET /{$}", [index = std::filesystem::path(services.paths.StaticIndexPath)](Request& request, Response& response) {
    std::error_code ec;
    // The file is looked up on each request, so an index built while the server runs replaces the
    // fallback page without a restart.
    if (!index.empty() && std::filesystem::is_regular_file(index, ec)) {
      return httpserver::ServeFile(request, response, index);
    }
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)response.Write(kFallbackIndex);
  });
  // With the prefix stripped, /assets/app.js is looked up as app.js under StaticAssetsDir.
  router.Handle("/assets/", httpserver::StripPrefix("/assets/", httpserver::FileServer(services.paths.StaticAssetsDir)));
}

}  // namespace tarvio::web
