#pragma once
// The fake agent's built-in scenarios, in the same JSON form as a scenario
// file (see main.cpp).

#include <string>

#include <nlohmann/json.hpp>

namespace fake_agent {

// What every scenario does for a command it does not list itself.
const nlohmann::ordered_json& DefaultCommands();

// The built-in scenario of that name; "answer" for an unknown name.
nlohmann::ordered_json BuiltinScenario(const std::string& name);

}  // namespace fake_agent
