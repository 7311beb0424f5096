#pragma once
// The process environment behind a function, so that code reading variables
// can be tested with a table instead of the real environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::base {

// The value of a variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the real environment of this process.
EnvLookup ProcessEnv();
// A fixed environment, for tests and child processes.
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars);

// The variable's value; empty when unset or set to the empty text.
std::string EnvValue(const EnvLookup& env, std::string_view name);

}  // namespace tarvio::base
