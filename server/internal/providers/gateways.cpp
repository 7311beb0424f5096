/*
 * Keeps the gateway records in one JSON file and derives the agent's provider entries from them
 * into a second. A change runs under the store's lock as one read-modify-write: Load decodes the
 * list, Upsert or Delete alters it in memory, Write replaces the first file, and WriteModels
 * merges the entries into the second. Request bodies pass through lenient readers that turn odd
 * values into defaults, while the stored file is decoded strictly, so a damaged one stops a change
 * before anything is written. NormalizeBaseURL and SameOrigin decide whether a replace may reuse
 * the saved key.
 */
#include "server/internal/providers/gateways.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/utf8.h"
#include "server/internal/netproxy/url.h"

namespace tarvio::providers {
namespace fs = std::filesystem;
using base::ErrorKind;
using base::Fail;
using base::Json;
using base::OrderedJson;

namespace {

constexpr size_t kMaxNameChars = 60;
constexpr int64_t kDefaultContextWindow = 128000;
constexpr int64_t kMinContextWindow = 1024;
// The same for each model, since GatewayModel has no field for it.
constexpr int kMaxTokens = 8192;
// Shorter keys get no hint: four shown bytes would be more than half of a seven-byte key.
constexpr size_t kKeyHintMinBytes = 8;
constexpr size_t kKeyHintBytes = 4;

const char* const kBadURL = "URL 需要以 http:// 或 https:// 开头，例如 https://api.example.com/v1";
const char* const kNotFound = "没有这个网关";

// Compiled once, on first use. One letter or digit plus up to 31 more characters gives the limit
// of 32.
const RE2& IDPattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,31}$");
  return pattern;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing member and one that is not text both read as empty, so callers test for emptiness
// alone.
std::string TextMember(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The catalogue of the agent package's providers, beside the agent among
// its node modules.
std::set<std::string> CatalogueNames(const std::string& cli_path) {
  std::set<std::string> names;
  // From ".../pi-coding-agent/dist/bundle/cli.js" the parent is the bundle folder, and three steps
  // up is the folder that holds both packages.
  fs::path data = (fs::path(cli_path).parent_path() / ".." / ".." / ".." / "pi-ai" / "dist" / "providers" / "data")
                      .lexically_normal();
  std::error_code ec;
  fs::directory_iterator it(data, ec);
  // An absent folder is no error: the set stays empty and the built-in ids alone are reserved.
  if (ec) return names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // The suffix match is case-sensitive, and the leading-dot test also drops a bare ".json",
    // whose name would be empty.
    if (entry.is_directory(ec) || name.size() < 5 || !name.ends_with(".json") || name.starts_with(".")) continue;
    names.insert(name.substr(0, name.size() - 5));
  }
  return names;
}

// Go's decoding of the file into typed records: a member of the wrong kind
// fails, unknown members are ignored.
base::Result<std::vector<Gateway>> DecodeGateways(std::string_view text) {
  auto bad = [](const std::string& why) { return Fail(ErrorKind::kOther, "decode model gateways: " + why); };
  auto root = base::ParseJson(text);
  if (!root) return bad(root.error().message());
  if (root->is_null()) return std::vector<Gateway>{};
  if (!root->is_object()) return bad("the file is not a JSON object");
  std::vector<Gateway> out;
  auto list = root->find("gateways");
  if (list == root->end() || list->is_null()) return out;
  if (!list->is_array()) return bad("\"gateways\" is not a list");
  // Absent or null leaves `into` as it was and still counts as success; false is kept for a wrong
  // type.
  auto text_field = [](const Json& obj, const char* key, std::string& into) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto bool_field = [](const Json& obj, const char* key, bool& into) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    into = it->get<bool>();
    return true;
  };
  // One bad record rejects the whole list. Skipping it would make the next Write drop it from the
  // file.
  for (const auto& record : *list) {
    if (!record.is_object()) return bad("a gateway is not an object");
    Gateway g;
    if (!text_field(record, "id", g.ID) || !text_field(record, "name", g.Name) ||
        !text_field(record, "base_url", g.BaseURL) || !text_field(record, "api_key", g.APIKey) ||
        !bool_field(record, "basic_compat", g.BasicCompat)) {
      return bad("a gateway member has the wrong type");
    }
    auto models = record.find("models");
    if (models != record.end() && !models->is_null()) {
      if (!models->is_array()) return bad("\"models\" is not a list");
      for (const auto& m : *models) {
        if (!m.is_object()) return bad("a model is not an object");
        // Members absent from the file read as false and 0, unlike the struct's own defaults of
        // true and 128000.
        GatewayModel model{.ID = "", .Images = false, .Reasoning = false, .ContextWindow = 0};
        auto window = m.find("context_window");
        if (!text_field(m, "id", model.ID) || !bool_field(m, "images", model.Images) ||
            !bool_field(m, "reasoning", model.Reasoning) ||
            (window != m.end() && !window->is_null() && !window->is_number_integer() && !window->is_number_unsigned())) {
          return bad("a model member has the wrong type");
        }
        model.ContextWindow = window != m.end() ? IntegerValue(*window) : 0;
        g.Models.push_back(std::move(model));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// OrderedJson keeps the members in the order given here. The record holds the full key, so it
// belongs in the gateways file and not in a response.
OrderedJson Record(const Gateway& g) {
  OrderedJson models = OrderedJson::array();
  for (const auto& m : g.Models) {
    models.push_back(OrderedJson{
        {"id", m.ID}, {"images", m.Images}, {"reasoning", m.Reasoning}, {"context_window", m.ContextWindow}});
  }
  return OrderedJson{{"id", g.ID},         {"name", g.Name},  {"base_url", g.BaseURL},
                     {"api_key", g.APIKey}, {"models", models}, {"basic_compat", g.BasicCompat}};
}

// The agent's provider entry of one gateway.
Json ProviderEntry(const Gateway& g) {
  Json models = Json::array();
  for (const auto& m : g.Models) {
    // The braces build a JSON list even for a single element.
    Json input = m.Images ? Json{"text", "image"} : Json{"text"};
    Json model = {{"id", m.ID},
                  {"name", m.ID},
                  {"input", input},
                  {"reasoning", m.Reasoning},
                  {"contextWindow", m.ContextWindow},
                  {"maxTokens", kMaxTokens}};
    // The entry is rebuilt whole on each write, so clearing the flag also removes the member.
    if (g.BasicCompat) {
      model["compat"] = {{"supportsStore", false}, {"supportsDeveloperRole", false}, {"maxTokensField", "max_tokens"}};
    }
    models.push_back(std::move(model));
  }
  return Json{{"baseUrl", g.BaseURL}, {"api", "openai-completions"}, {"apiKey", g.APIKey}, {"models", models}};
}

// The last bytes of the key, starting at a character boundary.
std::string KeyHint(const std::string& key) {
  if (key.size() < kKeyHintMinBytes) return "";
  // "12345678" gives "…5678". If the cut lands inside a UTF-8 character, the loop skips its
  // continuation bytes, so the hint can be shorter than four bytes but does not open with half a
  // character.
  size_t start = key.size() - kKeyHintBytes;
  while (start < key.size() && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) ++start;
  return "…" + key.substr(start);
}

}  // namespace

const std::set<std::string>& BuiltinProviderIDs() {
  static const std::set<std::string> ids = {"openai", "openai-codex", "anthropic", "google",  "deepseek", "openrouter",
                                            "xai",    "groq",         "mistral",   "zai",     "moonshotai"};
  return ids;
}

// A field added to Gateway stays hidden from the API until it is listed here.
Json Gateway::Public() const {
  Json models = Json::array();
  for (const auto& m : Models) {
    models.push_back(
        Json{{"id", m.ID}, {"images", m.Images}, {"reasoning", m.Reasoning}, {"context_window", m.ContextWindow}});
  }
  return Json{{"id", ID},
              {"name", Name},
              {"base_url", BaseURL},
              {"basic_compat", BasicCompat},
              {"key_set", !APIKey.empty()},
              {"key_hint", KeyHint(APIKey)},
              {"models", models}};
}

Store::Store(std::string gateways_path, std::string models_path, const std::string& cli_path)
    : path_(std::move(gateways_path)), models_(std::move(models_path)), reserved_(BuiltinProviderIDs()) {
  // reserved_ is a copy, so the shared built-in set stays unchanged. The catalogue is read only
  // here: names added to it later are not reserved by this store.
  reserved_.merge(CatalogueNames(cli_path));
}

base::Result<std::vector<Gateway>> Store::Load() const {
  auto text = base::ReadFile(path_);
  if (!text) {
    // No file yet means no gateways. Other read errors must surface, or the next write would
    // replace a list that could not be read.
    if (text.error().Is(ErrorKind::kNotFound)) return std::vector<Gateway>{};
    return Fail(text.error());
  }
  return DecodeGateways(*text);
}

// An unknown id is a success holding an empty optional; the error side means the file could not be
// read or decoded.
base::Result<std::optional<Gateway>> Store::Get(const std::string& id) const {
  auto gateways = Load();
  if (!gateways) return Fail(gateways.error());
  for (auto& g : *gateways) {
    if (g.ID == id) return std::optional<Gateway>(std::move(g));
  }
  return std::optional<Gateway>();
}

base::Result<Gateway> Store::Upsert(const Json& body, const std::string& id) {
  // Held from Load to Write: two changes that loaded the same list would otherwise each write it
  // back without the other's.
  std::lock_guard lock(change_mu_);
  auto gateways = Load();
  if (!gateways) return Fail(gateways.error());
  bool replacing = !id.empty();
  // Points into the loaded vector, so it must not be used once the list grows; its last use comes
  // before the list is changed.
  const Gateway* stored = nullptr;
  if (replacing) {
    auto it = std::find_if(gateways->begin(), gateways->end(), [&](const Gateway& g) { return g.ID == id; });
    if (it == gateways->end()) return Fail(ErrorKind::kNotFound, kNotFound);
    stored = &*it;
  }
  Gateway g;
  // On a replace the id of the call wins and the body's own "id" is ignored.
  g.ID = Lower(Trimmed(replacing ? id : TextMember(body, "id")));
  if (!RE2::FullMatch(g.ID, IDPattern())) {
    return Fail(ErrorKind::kInvalidInput, "标识只能用小写字母、数字和连字符，最多 32 个字符，例如 my-gateway");
  }
  // A replace skips both checks: its id is in the list already, and a gateway stays editable even
  // if the catalogue has since come to reserve its id.
  if (!replacing) {
    bool taken = std::any_of(gateways->begin(), gateways->end(), [&](const Gateway& o) { return o.ID == g.ID; });
    if (taken) return Fail(ErrorKind::kInvalidInput, fmt::format("标识 {} 已被另一个网关使用，换一个", g.ID));
    if (reserved_.contains(g.ID)) {
      return Fail(ErrorKind::kInvalidInput, fmt::format("标识 {} 已被内置服务商使用，换一个", g.ID));
    }
  }
  // A failure is held back here, because the key's checks come first in most cases and one of them
  // needs the URL.
  auto base_url = NormalizeBaseURL(TextMember(body, "base_url"));
  g.APIKey = Trimmed(TextMember(body, "api_key"));
  // Whether the saved key may go along depends on the URL, so a replace
  // without a key has its URL checked first: a mistyped one is what to mend.
  if (g.APIKey.empty() && stored != nullptr && !base_url) return Fail(base_url.error());
  if (g.APIKey.empty() && stored != nullptr && base_url && SameOrigin(stored->BaseURL, *base_url)) {
    g.APIKey = stored->APIKey;
  }
  if (g.APIKey.empty()) return Fail(ErrorKind::kInvalidInput, "需要填写 API Key");
  // Covers a reused key as well, since decoding the file does not check for control characters.
  if (auto st = CheckAPIKey(g.APIKey); !st) return Fail(st.error());
  if (!base_url) return Fail(base_url.error());
  g.BaseURL = std::move(*base_url);
  // operator[] on a const Json needs the member to exist, hence the test. Null makes ParseModels
  // return an empty list, which is refused below.
  g.Models = ParseModels(body.is_object() && body.contains("models") ? body["models"] : Json());
  if (g.Models.empty()) return Fail(ErrorKind::kInvalidInput, "至少添加一个模型");
  g.Name = Trimmed(TextMember(body, "name"));
  if (g.Name.empty()) g.Name = g.ID;
  g.Name = std::string(base::TruncateRunes(g.Name, kMaxNameChars));
  // Only a JSON true switches it on. A replace without the flag turns it off, as nothing but the
  // key is carried over from the stored record.
  auto flag = body.find("basic_compat");
  g.BasicCompat = flag != body.end() && flag->is_boolean() && flag->get<bool>();

  if (replacing) {
    for (auto& o : *gateways) {
      if (o.ID == g.ID) o = g;
    }
  } else {
    gateways->push_back(g);
  }
  if (auto st = Write(*gateways, {}); !st) return Fail(st.error());
  return g;
}

base::Result<bool> Store::Delete(const std::string& id) {
  std::lock_guard lock(change_mu_);
  auto gateways = Load();
  if (!gateways) return Fail(gateways.error());
  size_t before = gateways->size();
  std::erase_if(*gateways, [&](const Gateway& g) { return g.ID == id; });
  // An unchanged size means an unknown id. After a removal the id must be passed to Write, because
  // the list no longer names the provider entry to erase.
  if (gateways->size() == before) return false;
  if (auto st = Write(*gateways, {id}); !st) return Fail(st.error());
  return true;
}

base::Status Store::Sync() {
  std::lock_guard lock(change_mu_);
  auto gateways = Load();
  if (!gateways) return Fail(gateways.error());
  return WriteModels(*gateways, {});
}

// Callers hold change_mu_. The gateways file goes first, as the source from which Sync can rewrite
// the entries of the other.
base::Status Store::Write(const std::vector<Gateway>& gateways, const std::vector<std::string>& removed) const {
  OrderedJson records = OrderedJson::array();
  for (const auto& g : gateways) records.push_back(Record(g));
  if (auto st = base::WriteJsonFileAtomic(path_, OrderedJson{{"gateways", records}}); !st) return st;
  return WriteModels(gateways, removed);
}

base::Status Store::WriteModels(const std::vector<Gateway>& gateways, const std::vector<std::string>& removed) const {
  Json root = Json::object();
  auto text = base::ReadFile(models_);
  // Going on after a failed read would start from an empty object and wipe the members this store
  // does not own.
  if (!text && !text.error().Is(ErrorKind::kNotFound)) return Fail(text.error());
  if (text) {
    auto decoded = base::ParseJson(*text);
    if (decoded && decoded->is_object()) root = std::move(*decoded);
  }
  Json providers = root.contains("providers") && root["providers"].is_object() ? root["providers"] : Json::object();
  // Erasing comes before setting, so an id in both lists keeps its entry. An entry is set whole:
  // members added to it by hand are lost, while other providers stay.
  for (const auto& id : removed) providers.erase(id);
  for (const auto& g : gateways) providers[g.ID] = ProviderEntry(g);
  root["providers"] = std::move(providers);
  return base::WriteJsonFileAtomic(models_, root);
}

base::Result<std::string> NormalizeBaseURL(std::string_view input) {
  std::string text = Trimmed(input);
  while (!text.empty() && text.back() == '/') text.pop_back();
  constexpr std::string_view kEnding = "/chat/completions";
  if (text.size() >= kEnding.size() && text.ends_with(kEnding)) text.resize(text.size() - kEnding.size());
  auto url = netproxy::ParseURL(text);
  bool ok = url && (url->scheme == "http" || url->scheme == "https") && !url->Hostname().empty() &&
            text.find_first_of(" \t\r\n") == std::string::npos;
  if (!ok) return Fail(ErrorKind::kInvalidInput, kBadURL);
  return text;
}

bool SameOrigin(std::string_view saved, std::string_view requested) {
  auto normalised = NormalizeBaseURL(requested);
  if (!normalised) return false;
  auto a = netproxy::ParseURL(saved);
  auto b = netproxy::ParseURL(*normalised);
  auto port = [](const netproxy::URL& u) {
    std::string p = u.Port();
    return !p.empty() ? p : u.scheme == "https" ? "443" : "80";
  };
  auto host = [](const netproxy::URL& u) { return Lower(u.Hostname()); };
  return a && b && a->scheme == b->scheme && host(*a) == host(*b) && port(*a) == port(*b);
}

base::Status CheckAPIKey(std::string_view key) {
  // Where char is signed, the bytes of UTF-8 characters (0x80 and up) would be negative and count
  // as below 0x20, hence the cast.
  bool control = std::any_of(key.begin(), key.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) return Fail(ErrorKind::kInvalidInput, "API Key 里不能有换行、制表符等控制字符");
  return base::Ok();
}

std::vector<GatewayModel> ParseModels(const Json& value) {
  std::vector<GatewayModel> out;
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    std::string id = Trimmed(TextMember(element, "id"));
    // insert tells whether the id was new, so the first of two equal ids wins.
    if (id.empty() || !seen.insert(id).second) continue;
    auto images = element.find("images");
    auto reasoning = element.find("reasoning");
    int64_t window = IntegerValue(element.value("context_window", Json()));
    // Zero stands for missing, null, text and a real such as 0.5. A window of -5 is not zero, so
    // it is raised to 1024 below.
    if (window == 0) window = kDefaultContextWindow;
    // A flag that is not a boolean falls back to its default: "yes" leaves images on and reasoning
    // off.
    out.push_back(GatewayModel{
        .ID = id,
        .Images = images == element.end() || !images->is_boolean() || images->get<bool>(),
        .Reasoning = reasoning != element.end() && reasoning->is_boolean() && reasoning->get<bool>(),
        .ContextWindow = std::max(window, kMinContextWindow),
    });
  }
  return out;
}

int64_t IntegerValue(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Tested first because is_number_integer is true for unsigned values too, and reading 2^63 as
  // int64_t would not keep its value.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double v = std::trunc(value.get<double>());
    if (std::isnan(v)) return 0;
    // As a double this literal rounds to 2^63, the first value that does not fit, so >= is needed.
    // Casting an out-of-range double is undefined, hence the tests before the cast.
    if (v >= 9223372036854775807.0) return kMax;
    if (v <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(v);
  }
  return 0;
}

}  // namespace tarvio::providers
