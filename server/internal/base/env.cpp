/*
 * Supplies variable lookups backed by the process environment or by an owned map, and a reader
 * that turns an unset variable into empty text.
 */
#include "server/internal/base/env.h"

#include <cstdlib>

namespace tarvio::base {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string EnvValue(const EnvLookup& env, std::string_view name) {
  // An empty function would throw when called, so it reads as nothing set.
  return env ? env(name).value_or("") : "";
}

}  // namespace tarvio::base
