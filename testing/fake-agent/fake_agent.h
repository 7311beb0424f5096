#pragma once
// For tests that run the fake agent (the program in this folder) in place of
// the runtime's Node: where it is, its scenario files and what it recorded.
// See main.cpp for the scenarios and the recordings.

#include <string>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::fakes {

// The built fake agent program; linking tarvio_fakeagent builds it.
std::string FakeAgentPath();

// A scenario file, picked when the agent is started with "--model <model>"
// and PI_CODING_AGENT_DIR=agent_dir; kNoModel names the one of a start
// without "--model".
inline constexpr const char* kNoModel = "no-model";
void WriteAgentScenario(const std::string& agent_dir, const std::string& model, const std::string& json);

// One object per start ({"argv", "env", "cwd", "pid"}) and per command line
// read, in order, of every fake agent started with that agent folder.
std::vector<base::Json> AgentStarts(const std::string& agent_dir);
std::vector<base::Json> AgentCommands(const std::string& agent_dir);

// The fake as the sign-in script, started as Node with a script path ending
// in "oauth-login.mjs" and a credentials path in agent_dir: its scenario
// ({"login": [actions], "logout": [actions]}, see login_script.cpp), and
// what it recorded ({"argv", "env", "cwd", "pid"} per start; the answer
// lines it read, as JSON values).
void WriteLoginScenario(const std::string& agent_dir, const std::string& json);
std::vector<base::Json> LoginStarts(const std::string& agent_dir);
std::vector<base::Json> LoginAnswers(const std::string& agent_dir);

}  // namespace tarvio::fakes
