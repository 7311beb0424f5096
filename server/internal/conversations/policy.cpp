/*
 * Turns a policy of unknown shape into one with four known keys, or into an invalid-input error
 * that names the bad part. NormalizePolicy starts from DefaultPolicy and, for each known key the
 * input has, replaces the default value whole instead of merging the two. PolicyStrings and
 * PolicyUsers check those values and return them sorted and without duplicates.
 */
#include "server/internal/conversations/policy.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "server/internal/base/text.h"

namespace tarvio::conversations {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Json;

// Needs a leading letter and at least one dot; later parts may start with a digit, so "a.1" passes
// and "android" fails. The static is compiled once, on first use.
const RE2& PackagePattern() {
  static const RE2 pattern(R"(^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$)");
  return pattern;
}

std::unexpected<base::Error> Invalid(std::string message) {
  return Fail(ErrorKind::kInvalidInput, std::move(message));
}

}  // namespace

bool IsPackageName(const std::string& name) { return RE2::FullMatch(name, PackagePattern()); }

AppPolicy DefaultPolicy() {
  // Json::array() is spelled out because empty braces would give null. The approve names keep this
  // written order when the input has no "approve"; a list from the input is sorted.
  return Json{{"allow", nullptr},
              {"deny", Json::array()},
              {"approve",
               {"com.tencent.mm", "com.tencent.mobileqq", "com.eg.android.AlipayGphone", "com.alipay.android.app",
                "com.unionpay", "org.telegram.messenger", "com.whatsapp"}},
              {"users", {0}}};
}

base::Result<std::vector<std::string>> PolicyStrings(const Json& value, const std::string& key) {
  if (!value.is_array()) return Invalid("invalid policy: " + key + " must be an array of package names");
  // The whole list is checked for type before a name is looked at, so ["bad", 1] reports the
  // non-string entry and not the name "bad".
  for (const Json& entry : value) {
    if (!entry.is_string()) return Invalid("invalid policy: " + key + " entries must be package names");
  }
  std::vector<std::string> names;
  for (const Json& entry : value) {
    std::string name = entry.get<std::string>();
    if (!IsPackageName(name)) {
      return Invalid("invalid policy: invalid package name " + base::Quote(name) + " in " + key);
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  // unique drops adjacent repeats only, hence the sort before it: b.b, a.a, b.b becomes a.a, b.b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

base::Result<std::vector<int64_t>> PolicyUsers(const Json& value) {
  if (!value.is_array()) return Invalid("invalid policy: users must be an array of non-negative integers");
  std::vector<int64_t> users;
  for (const Json& entry : value) {
    bool ok = false;
    int64_t id = 0;
    // Parsed JSON holds 3 as unsigned and -1 as signed. is_number_integer is true for both, so
    // unsigned is tested first. Strings, null and booleans match no branch and leave ok false.
    if (entry.is_number_unsigned()) {
      uint64_t u = entry.get<uint64_t>();
      ok = u <= 2147483647u;
      id = static_cast<int64_t>(u);
    } else if (entry.is_number_integer()) {
      int64_t i = entry.get<int64_t>();
      ok = i >= 0 && i <= 2147483647;
      id = i;
    } else if (entry.is_number_float()) {
      double d = entry.get<double>();
      ok = std::isfinite(d) && d >= 0 && d <= 2147483647.0 && std::trunc(d) == d;
      // Casting an out-of-range double is undefined behaviour, so the cast depends on the check.
      // 1.0 becomes 1; 1.5 is refused.
      id = ok ? static_cast<int64_t>(d) : 0;
    }
    if (!ok) return Invalid("invalid policy: users must contain non-negative integers");
    users.push_back(id);
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  return users;
}

base::Result<AppPolicy> NormalizePolicy(const Json& policy) {
  AppPolicy out = DefaultPolicy();
  // Any non-object gives the default policy and no error. Unknown keys of an object are ignored.
  if (policy.is_null() || !policy.is_object()) return out;
  if (auto it = policy.find("allow"); it != policy.end()) {
    if (it->is_null()) {
      out["allow"] = nullptr;
    } else {
      auto names = PolicyStrings(*it, "allow");
      if (!names) return std::unexpected(names.error());
      out["allow"] = *names;
    }
  }
  // Null is accepted for "allow" alone; here PolicyStrings rejects it. The first bad key ends the
  // work, in the order allow, deny, approve, users.
  for (const char* key : {"deny", "approve"}) {
    if (auto it = policy.find(key); it != policy.end()) {
      auto names = PolicyStrings(*it, key);
      if (!names) return std::unexpected(names.error());
      out[key] = *names;
    }
  }
  if (auto it = policy.find("users"); it != policy.end()) {
    auto users = PolicyUsers(*it);
    if (!users) return std::unexpected(users.error());
    out["users"] = *users;
  }
  return out;
}

}  // namespace tarvio::conversations
