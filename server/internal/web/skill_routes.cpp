// Skills: the library, previews of a git or npm source, installs, and one
// skill's detail, switch and removal. Every store or installer error is 400.

#include "server/internal/skills/installer.h"
#include "server/internal/skills/store.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;

// Copied into every route's handler, so the shared pointers keep the store and the installer alive
// for as long as the router holds those handlers.
struct Deps {
  std::shared_ptr<skills::Store> store;
  std::shared_ptr<skills::Installer> installer;
};

// Only type and spec are checked before use. ref and subpath may stay empty, and they reach the
// installer for git alone.
struct PreviewBody {
  std::string type, spec, ref, subpath;
  void Fields(JsonFields& f) { f("type", type)("spec", spec)("ref", ref)("subpath", subpath); }
};

struct InstallBody {
  // Left unset, the request is refused with 400. An empty list counts as set and goes on to the
  // installer.
  std::optional<std::vector<std::string>> paths;
  bool replace = false;
  void Fields(JsonFields& f) { f("paths", paths)("replace", replace); }
};

struct EnabledBody {
  // Optional, so that a body without the field can be told from false and does not switch a skill
  // off.
  std::optional<bool> enabled;
  void Fields(JsonFields& f) { f("enabled", enabled); }
};

// Keeps only the error's message and drops its kind. Body decoding failures go through WriteError
// instead.
void SkillError(Response& response, const base::Error& error) { WriteDetail(response, 400, error.message()); }

void ListSkills(const Deps& d, Response& response) {
  Json list = Json::array();
  for (const auto& entry : d.store->Entries()) list.push_back(entry.ToMap(false));
  WriteJSON(response, 200, Json{{"skills", list}, {"local_dir", d.store->LocalDir()}});
}

void MakePreview(const Deps& d, Request& request, Response& response) {
  PreviewBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  // This check must come before the choice below, which treats every type other than "git" as npm.
  if ((body.type != "git" && body.type != "npm") || body.spec.empty()) {
    return WriteDetail(response, 400, R"(send {"type": "git" or "npm", "spec": address or package name})");
  }
  auto preview = body.type == "git" ? d.installer->PreviewGit(body.spec, body.ref, body.subpath)
                                    : d.installer->PreviewNPM(body.spec);
  if (!preview) return SkillError(response, preview.error());
  WriteJSON(response, 200, preview->ToJson());
}

// The installer returns names, not entries, so each name is looked up in the store and the reply
// shows what is stored now. The first lookup that fails ends the request with 400 in place of the
// list.
void Install(const Deps& d, Request& request, Response& response) {
  InstallBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  if (!body.paths) return WriteDetail(response, 400, R"(send {"paths": [the candidates to install]})");
  auto names = d.installer->Install(request.PathValue("preview_id"), *body.paths, body.replace);
  if (!names) return SkillError(response, names.error());
  Json installed = Json::array();
  for (const auto& name : *names) {
    auto entry = d.store->Get(name);
    if (!entry) return SkillError(response, entry.error());
    installed.push_back(entry->ToMap(false));
  }
  WriteJSON(response, 200, Json{{"installed", installed}});
}

// The result of Cancel is dropped, so the reply is 200 with the given id whatever the installer
// answered, and a repeated cancel gets the same reply.
void CancelPreview(const Deps& d, Request& request, Response& response) {
  std::string id = request.PathValue("preview_id");
  (void)d.installer->Cancel(id);
  WriteJSON(response, 200, Json{{"cancelled", id}});
}

// The one route that passes true to ToMap; the list, install and switch replies pass false.
void ReadSkill(const Deps& d, Request& request, Response& response) {
  auto entry = d.store->Get(request.PathValue("name"));
  if (!entry) return SkillError(response, entry.error());
  WriteJSON(response, 200, entry->ToMap(true));
}

void SwitchSkill(const Deps& d, Request& request, Response& response) {
  EnabledBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  // Tests whether the field was set, not its value: {"enabled": false} passes here and reaches
  // SetEnabled as false.
  if (!body.enabled) return WriteDetail(response, 400, R"(send {"enabled": true or false})");
  auto entry = d.store->SetEnabled(request.PathValue("name"), *body.enabled);
  if (!entry) return SkillError(response, entry.error());
  WriteJSON(response, 200, entry->ToMap(false));
}

void DeleteSkill(const Deps& d, Request& request, Response& response) {
  // Kept in a local because the reply names the skill after the store has removed it.
  std::string name = request.PathValue("name");
  if (auto st = d.store->Uninstall(name); !st) return SkillError(response, st.error());
  WriteJSON(response, 200, Json{{"deleted", name}});
}

}  // namespace

// Handlers run after this function returns, so each one captures d by value; a reference to the
// local would dangle. The names in braces must match the PathValue calls: "preview_id" for Install
// and CancelPreview, "name" for the single skill routes.
void RegisterSkillRoutes(httpserver::Router& router, const Services& services) {
  Deps d{services.skills, services.skill_installer};
  router.Handle("GET /api/skills", [d](Request&, Response& w) { ListSkills(d, w); });
  router.Handle("POST /api/skills/previews", [d](Request& r, Response& w) { MakePreview(d, r, w); });
  router.Handle("POST /api/skills/previews/{preview_id}/install", [d](Request& r, Response& w) { Install(d, r, w); });
  router.Handle("DELETE /api/skills/previews/{preview_id}", [d](Request& r, Response& w) { CancelPreview(d, r, w); });
  router.Handle("GET /api/skills/{name}", [d](Request& r, Response& w) { ReadSkill(d, r, w); });
  router.Handle("PUT /api/skills/{name}", [d](Request& r, Response& w) { SwitchSkill(d, r, w); });
  router.Handle("DELETE /api/skills/{name}", [d](Request& r, Response& w) { DeleteSkill(d, r, w); });
}

}  // namespace tarvio::web
