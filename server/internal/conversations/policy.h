#pragma once
// The app policy: which apps the agent may use, which need a person's
// approval, and which Android users' apps it may touch.

#include <cstdint>
#include <string>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::conversations {

// A JSON object with exactly "allow" (null or names), "deny", "approve"
// (names) and "users" (ids) once normalised. nlohmann's object keeps keys
// sorted, which is also the order the policy is written in.
using AppPolicy = base::Json;

AppPolicy DefaultPolicy();
// `policy` may be null (absent): the built-in default.
base::Result<AppPolicy> NormalizePolicy(const base::Json& policy);

base::Result<std::vector<std::string>> PolicyStrings(const base::Json& value, const std::string& key);
base::Result<std::vector<int64_t>> PolicyUsers(const base::Json& value);

bool IsPackageName(const std::string& name);

}  // namespace tarvio::conversations
