// The fake agent program as the agent package's sign-in script: started as
// the runtime's Node with argv[1] ending in "oauth-login.mjs", then
// "login" <credentials path> <method>, or "logout" <credentials path>.
//
// The sign-in's environment has no PI_CODING_AGENT_DIR, so everything lies
// in fake-login/ beside the credentials path:
//   scenario.json  {"login": [actions], "logout": [actions]}
//   starts.jsonl   one line per start: {"argv", "env", "cwd", "pid"}
//   answers.jsonl  every line read from standard input, as received
// Actions (one key each, plus an optional "nth": only for the Nth start of
// that folder, counting from 1):
//   {"emit": {record}}   one JSON line on standard output
//   {"print": "text"}    the text and a line feed
//   {"line_of_size": N}  a JSON line of exactly N bytes with its line feed
//   {"read_answer": true} one line of standard input, recorded (none at end)
//   {"wait_eof": true}   reads and records lines until the input ends
//   {"sleep_ms": N}      {"exit": code}
// After the actions it exits with 0. Without a scenario a sign-in waits for
// the end of its input and exits with 1, a sign-out prints {"type":"done"}.

#include "testing/fake-agent/login_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fake_agent {
namespace {
using Json = nlohmann::ordered_json;

struct Script {
  std::string record_dir;
  int start_number = 0;
  std::string pending_input;
  bool input_ended = false;
};

void WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(141);  // the reader went away
    done += static_cast<size_t>(n);
  }
}

void Append(const Script& script, const std::string& file, const std::string& line) {
  std::ofstream(script.record_dir + "/" + file, std::ios::app | std::ios::binary) << line << "\n";
}

int CountLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// One line of standard input, recorded; false at its end.
bool ReadAnswer(Script& script) {
  char buf[4096];
  for (;;) {
    if (auto nl = script.pending_input.find('\n'); nl != std::string::npos) {
      Append(script, "answers.jsonl", script.pending_input.substr(0, nl));
      script.pending_input.erase(0, nl + 1);
      return true;
    }
    if (script.input_ended) return false;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      script.input_ended = true;
      continue;
    }
    script.pending_input.append(buf, static_cast<size_t>(n));
  }
}

void RunAction(Script& script, const Json& action) {
  if (action.contains("nth") && action["nth"].get<int>() != script.start_number) return;
  if (action.contains("emit")) {
    WriteAll(action["emit"].dump() + "\n");
  } else if (action.contains("print")) {
    WriteAll(action["print"].get<std::string>() + "\n");
  } else if (action.contains("line_of_size")) {
    std::string head = "{\"type\":\"padding\",\"pad\":\"";
    std::string tail = "\"}\n";
    size_t size = action["line_of_size"].get<size_t>();
    WriteAll(head + std::string(size - head.size() - tail.size(), 'x') + tail);
  } else if (action.contains("read_answer")) {
    ReadAnswer(script);
  } else if (action.contains("wait_eof")) {
    while (ReadAnswer(script)) {
    }
  } else if (action.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
  } else if (action.contains("exit")) {
    std::_Exit(action["exit"].get<int>());
  }
}

Json DefaultScenario() {
  return Json::parse(R"({"login": [{"wait_eof": true}, {"exit": 1}], "logout": [{"print": "{\"type\":\"done\"}"}]})");
}

}  // namespace

bool IsLoginScript(int argc, char** argv) {
  return argc > 1 && std::string(argv[1]).ends_with("oauth-login.mjs");
}

int LoginMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 4) return 2;
  Script script;
  std::string credentials = args[3];
  std::string folder = credentials.substr(0, credentials.find_last_of('/') + 1);
  script.record_dir = folder + "fake-login";
  ::mkdir(script.record_dir.c_str(), 0700);

  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  Append(script, "starts.jsonl", Json{{"argv", args}, {"env", env}, {"cwd", cwd}, {"pid", ::getpid()}}.dump());
  script.start_number = CountLines(script.record_dir + "/starts.jsonl");

  Json scenario = DefaultScenario();
  if (std::ifstream in(script.record_dir + "/scenario.json"); in) {
    Json file = Json::parse(in, nullptr, false);
    if (file.is_object()) {
      for (auto& [key, value] : file.items()) scenario[key] = value;
    }
  }
  for (const Json& action : scenario.value(args[2], Json::array())) RunAction(script, action);
  return 0;
}

}  // namespace fake_agent
