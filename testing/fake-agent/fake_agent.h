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

}  // namespace tarvio::fakes
