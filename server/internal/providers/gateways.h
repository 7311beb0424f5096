#pragma once
// The user's model gateways: OpenAI-compatible endpoints kept in
// "model-gateways.json" and mirrored into the agent's "models.json" as
// providers, so an agent started with a gateway's id and one of its models
// talks to that gateway.
//
// The API key is kept in plain text in both files, because the agent reads
// it from "models.json": both are written 0600 in 0700 folders, and a
// gateway leaves the server only through Public, which never holds the key.
//
// The store keeps no copy: every operation reads the file again. Changes
// (Upsert, Delete, Sync) are serialised by one lock per store; reads take
// none, since every write replaces a file whole.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::providers {

struct GatewayModel {
  std::string ID;
  bool Images = true;
  bool Reasoning = false;
  int64_t ContextWindow = 128000;
};

struct Gateway {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIKey;
  std::vector<GatewayModel> Models;
  bool BasicCompat = false;

  // The view the HTTP API shows: the key only as "key_set" and "key_hint".
  base::Json Public() const;
};

// The agent's built-in provider ids, which a gateway may not take.
const std::set<std::string>& BuiltinProviderIDs();

class Store {
 public:
  // `gateways_path` is "model-gateways.json", `models_path` the agent's
  // "models.json"; the provider names of the agent package's catalogue,
  // found from its command-line file `cli_path`, are reserved too.
  Store(std::string gateways_path, std::string models_path, const std::string& cli_path);

  base::Result<std::vector<Gateway>> Load() const;
  base::Result<std::optional<Gateway>> Get(const std::string& id) const;
  // Creates (empty id) or replaces (the gateway of that id) one gateway from
  // a request body and rewrites both files.
  base::Result<Gateway> Upsert(const base::Json& body, const std::string& id);
  // False, and nothing written, when no gateway has the id.
  base::Result<bool> Delete(const std::string& id);
  // Rewrites the gateways' entries of "models.json"; removes none.
  base::Status Sync();

  const std::set<std::string>& reserved() const { return reserved_; }

 private:
  base::Status Write(const std::vector<Gateway>& gateways, const std::vector<std::string>& removed) const;
  base::Status WriteModels(const std::vector<Gateway>& gateways, const std::vector<std::string>& removed) const;

  const std::string path_;
  const std::string models_;
  std::set<std::string> reserved_;
  std::mutex change_mu_;
};

// Trimmed, without trailing "/" and a final "/chat/completions"; an http or
// https URL with a host, or the error that shows an example.
base::Result<std::string> NormalizeBaseURL(std::string_view text);

// Whether the saved base URL and a requested one (normalised first) have
// one scheme, host and port: a saved key goes to its own address only.
bool SameOrigin(std::string_view saved, std::string_view requested);

// A key goes into a request header as it is: one with control characters
// (a line break would start a header of its own) is refused.
base::Status CheckAPIKey(std::string_view key);

// A request's "models" list as gateway models: objects with a trimmed,
// not yet seen "id"; images default to true, reasoning to false, and the
// context window to 128000, at least 1024.
std::vector<GatewayModel> ParseModels(const base::Json& value);

// A JSON number as an integer: whole numbers as they are (saturated to the
// 64-bit range), reals cut toward zero; anything else 0.
int64_t IntegerValue(const base::Json& value);

}  // namespace tarvio::providers
