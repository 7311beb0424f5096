/*
 * Keeps one optional model choice in memory and mirrors it to a JSON file. Loading decodes the
 * file once, and later reads are answered from memory under a shared lock. Changes go through the
 * file first, using the same JSON shape that readers of the settings get.
 */
#include "server/internal/flows/settings.h"

#include <mutex>

#include "server/internal/base/files.h"

namespace tarvio::flows {

namespace {

base::OrderedJson ChoiceJson(const std::optional<ModelChoice>& choice) {
  base::OrderedJson out = base::OrderedJson::object();
  if (!choice) {
    out["extract_model"] = nullptr;
    return out;
  }
  base::OrderedJson m = base::OrderedJson::object();
  m["provider"] = choice->Provider;
  m["model"] = choice->Model;
  m["thinking"] = choice->Thinking ? base::OrderedJson(*choice->Thinking) : base::OrderedJson(nullptr);
  out["extract_model"] = std::move(m);
  return out;
}

std::optional<ModelChoice> DecodeChoice(const base::Json& file) {
  if (!file.is_object()) return std::nullopt;
  auto it = file.find("extract_model");
  if (it == file.end() || !it->is_object()) return std::nullopt;
  // A missing or null key gives an empty string, and a value of another type gives nullopt. This
  // lets the checks below tell "not given" from "wrong kind".
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = it->find(key);
    if (v == it->end() || v->is_null()) return std::string();
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto provider = text("provider");
  auto model = text("model");
  auto thinking = text("thinking");
  // A value of the wrong kind makes the whole file unreadable.
  if (!provider || !model || !thinking) return std::nullopt;
  if (provider->empty() || model->empty()) return std::nullopt;
  ModelChoice choice{*provider, *model, std::nullopt};
  // text() gives an empty string for null too, so the key is looked up again and Thinking is set
  // just for a real string.
  if (auto v = it->find("thinking"); v != it->end() && v->is_string()) choice.Thinking = *thinking;
  return choice;
}

}  // namespace

std::unique_ptr<Settings> Settings::NewSettings(std::filesystem::path path) {
  std::unique_ptr<Settings> s(new Settings(std::move(path)));
  auto bytes = base::ReadFile(s->path_);
  if (!bytes) return s;
  auto json = base::ParseJson(*bytes);
  if (!json) return s;
  s->model_ = DecodeChoice(*json);
  return s;
}

base::OrderedJson Settings::Get() const {
  std::shared_lock lock(mu_);
  return ChoiceJson(model_);
}

std::optional<ModelChoice> Settings::Model() const {
  std::shared_lock lock(mu_);
  return model_;
}

base::Status Settings::Set(std::optional<ModelChoice> choice) {
  // The lock is held across the file write, so two calls at once can't leave the file with one
  // choice and memory with the other.
  std::unique_lock lock(mu_);
  if (choice && choice->Thinking && choice->Thinking->empty()) choice->Thinking.reset();
  base::AtomicWriteOptions options{.temp_pattern = ".flow-settings-*", .mode = 0600, .sync = true};
  if (auto st = base::WriteJsonFileAtomic(path_, ChoiceJson(choice), options); !st) return st;
  model_ = std::move(choice);
  return base::Ok();
}

}  // namespace tarvio::flows
