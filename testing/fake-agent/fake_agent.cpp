/*
 * Writes scenario files and reads back recordings under the agent folder, so tests and the fake
 * program communicate only through files. A scenario must be written before the program starts, as
 * it is loaded then.
 */
#include "testing/fake-agent/fake_agent.h"

#include <filesystem>
#include <fstream>

namespace tarvio::fakes {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, and a line that does not parse is kept as its
// raw text, so the entries still match the lines one to one.
std::vector<base::Json> ReadLines(const fs::path& file) {
  std::vector<base::Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto value = base::ParseJson(line);
    out.push_back(value ? *value : base::Json(line));
  }
  return out;
}

}  // namespace

std::string FakeAgentPath() { return FAKE_AGENT_PATH; }

void WriteAgentScenario(const std::string& agent_dir, const std::string& model, const std::string& json) {
  fs::path file = fs::path(agent_dir) / "fake-agent" / "scenarios" / (model + ".json");
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, and an earlier scenario is
  // overwritten.
  std::ofstream(file, std::ios::binary) << json;
}

std::vector<base::Json> AgentStarts(const std::string& agent_dir) {
  return ReadLines(fs::path(agent_dir) / "fake-agent" / "starts.jsonl");
}

std::vector<base::Json> AgentCommands(const std::string& agent_dir) {
  return ReadLines(fs::path(agent_dir) / "fake-agent" / "commands.jsonl");
}

void WriteLoginScenario(const std::string& agent_dir, const std::string& json) {
  fs::path file = fs::path(agent_dir) / "fake-login" / "scenario.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << json;
}

std::vector<base::Json> LoginStarts(const std::string& agent_dir) {
  return ReadLines(fs::path(agent_dir) / "fake-login" / "starts.jsonl");
}

std::vector<base::Json> LoginAnswers(const std::string& agent_dir) {
  return ReadLines(fs::path(agent_dir) / "fake-login" / "answers.jsonl");
}

}  // namespace tarvio::fakes
