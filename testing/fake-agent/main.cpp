// A stand-in for the `pi` coding agent in RPC mode, started by tests as the
// runtime's Node program: argv[1] is the agent script, the rest the agent's
// own command line. It speaks the agent's JSON lines on stdin and stdout.
// Started with the sign-in script "oauth-login.mjs" it plays that script
// instead (login_script.cpp).
//
// Records, under $PI_CODING_AGENT_DIR/fake-agent/ (nothing without it):
//   starts.jsonl    one line per start: {"argv", "env", "cwd", "pid"}
//   commands.jsonl  every command line read, as received
// With --session-dir and --session-id it keeps the conversation, as the real
// agent does, in "<time>_<session id>.jsonl" in that folder (the existing
// file of that id when there is one): a "session" line, then one "message"
// line per message of each run.
//
// The scenario is picked by the --model value: the file
// $PI_CODING_AGENT_DIR/fake-agent/scenarios/<model>.json when it exists,
// else the built-in scenario of that name (scenarios.cpp), else "answer".
// A start without --model (a model listing) reads "no-model.json".
// A scenario is a JSON object:
//   "base":     a built-in scenario whose members this file extends
//   "on_start": actions run before the first command is read
//   "commands": {"<command type>" | "*": [actions]}; a type the scenario
//               does not list (and no "*") gets the default actions
//   "on_eof":   "exit" (default) or "ignore" (keep running, ignore SIGTERM)
//   "eof_exit_code": the exit code at end of input (default 0)
//   "mcp_connect": false keeps it from connecting to the "phone" MCP server
//               of $PI_CODING_AGENT_DIR/mcp.json at start (with PHONE_TOKEN)
//   "keeps_running": a run started by "prompt" stays under way, as a slow
//               model's would: like the real agent, a further "prompt" is
//               rejected unless it has a "streamingBehavior" (then queued),
//               and "abort" ends the run as aborted
// Actions (one key each, plus an optional "nth": run only for the Nth
// command read, counting from 1). Strings in them may hold $id, $type,
// $message, $model, $provider and $session_id.
//   {"respond": {members}}      a "response" record for this command
//   {"emit": {record}}          one record line
//   {"answer": "text"}          a whole run that replies with the text
//   {"run": {"steps": [{"tool": {"name", "args", "result", "is_error", "call"}} |
//                      {"text": "..."}], "aborted": false}}
//   {"raw": "bytes"}, {"raw_hex": "..."}        bytes on stdout as they are
//   {"stderr": "text"}, {"stderr_hex": "..."}   bytes on stderr
//   {"line_of_size": N}         a valid record line of exactly N bytes
//   {"sleep_ms": N}             {"exit": code}
//   {"spawn_holder": {"seconds": N, "new_session": false}}
//                               a grandchild that keeps stdout open
//   {"remove_file": "path"}     removes a file (an agent package that goes away)
//   {"wait_for_file": "path"}   waits until the file exists (10 s at most)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake-agent/login_script.h"
#include "testing/fake-agent/mcp_client.h"
#include "testing/fake-agent/scenarios.h"

extern char** environ;

namespace fake_agent {
namespace {
using Json = nlohmann::ordered_json;

struct Agent {
  std::vector<std::string> argv;
  std::string model;
  std::string provider;
  std::string session_id;
  std::string record_dir;
  std::string session_file;
  Json scenario;
  int commands_read = 0;
  bool run_open = false;
  // The "phone" server of mcp.json, when there is one.
  std::shared_ptr<McpClient> mcp;
};

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(141);  // the reader went away
    done += static_cast<size_t>(n);
  }
}

void EmitLine(const Json& record) {
  WriteAll(1, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string FromHex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void AppendRecord(const Agent& agent, const std::string& file, const std::string& line) {
  if (agent.record_dir.empty()) return;
  ::mkdir(agent.record_dir.c_str(), 0700);
  std::ofstream out(agent.record_dir + "/" + file, std::ios::app | std::ios::binary);
  out << line << "\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

struct Command {
  Json json;
  std::string id;
  std::string type;
  std::string message;
};

Json Fill(const Json& value, const Agent& agent, const Command& cmd) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    // Longer names first: $message before $model.
    s = Replace(s, "$session_id", agent.session_id);
    s = Replace(s, "$message", cmd.message);
    s = Replace(s, "$model", agent.model);
    s = Replace(s, "$provider", agent.provider);
    s = Replace(s, "$type", cmd.type);
    s = Replace(s, "$id", cmd.id);
    return s;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto it = out.begin(); it != out.end(); ++it) *it = Fill(*it, agent, cmd);
    return out;
  }
  return value;
}

std::string ArgAfterFlag(const std::vector<std::string>& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json Usage() {
  return Json{{"input", 100}, {"output", 10}, {"cacheRead", 0}, {"cacheWrite", 0}, {"totalTokens", 110},
              {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}, {"total", 0}}}};
}

Json AssistantMessage(const Agent& agent, Json content, const std::string& stop_reason) {
  return Json{{"role", "assistant"},         {"content", std::move(content)}, {"api", "openai-completions"},
              {"provider", agent.provider}, {"model", agent.model},          {"usage", Usage()},
              {"stopReason", stop_reason},  {"timestamp", NowMs()}};
}

void AppendSession(const Agent& agent, const Json& message) {
  if (agent.session_file.empty()) return;
  std::ofstream out(agent.session_file, std::ios::app | std::ios::binary);
  out << Json{{"type", "message"}, {"timestamp", NowMs()}, {"message", message}}.dump() << "\n";
}

// Finds the session file of the id, or names a new one and writes its header.
void OpenSession(Agent& agent) {
  std::string dir = ArgAfterFlag(agent.argv, "--session-dir");
  if (dir.empty() || agent.session_id.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string suffix = "_" + agent.session_id + ".jsonl";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      agent.session_file = entry.path().string();
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S-000Z", std::gmtime(&now));
  agent.session_file = dir + "/" + stamp + suffix;
  std::ofstream out(agent.session_file, std::ios::binary);
  out << Json{{"type", "session"}, {"version", 3}, {"id", agent.session_id}}.dump() << "\n";
}

// The records the real agent writes for one run, in its order.
void EmitRun(const Agent& agent, const Command& cmd, const Json& run) {
  Json messages = Json::array();
  auto emit_message = [&](const Json& message) {
    EmitLine(Json{{"type", "message_start"}, {"message", message}});
    EmitLine(Json{{"type", "message_end"}, {"message", message}});
    messages.push_back(message);
    AppendSession(agent, message);
  };
  EmitLine(Json{{"type", "agent_start"}});
  EmitLine(Json{{"type", "turn_start"}});
  emit_message(Json{{"role", "user"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", cmd.message}}})},
                    {"timestamp", NowMs()}});
  int call = 0;
  for (const Json& step : run.value("steps", Json::array())) {
    EmitLine(Json{{"type", "message_start"}, {"message", AssistantMessage(agent, Json::array(), "pending")}});
    auto update = [&](Json event) {
      EmitLine(Json{{"type", "message_update"}, {"usage", Usage()}, {"assistantMessageEvent", std::move(event)}});
    };
    if (step.contains("tool")) {
      const Json& tool = step["tool"];
      std::string name = tool.value("name", "mcp__phone__phone_get_screen");
      Json args = tool.value("args", Json::object());
      std::string id = "call_" + std::to_string(++call);
      Json tool_call = {{"type", "toolCall"}, {"id", id}, {"name", name}, {"arguments", args}};
      update(Json{{"type", "toolcall_start"}, {"contentIndex", 0}, {"id", id}, {"toolName", name}});
      update(Json{{"type", "toolcall_delta"}, {"contentIndex", 0}, {"delta", args.dump()}});
      update(Json{{"type", "toolcall_end"}, {"contentIndex", 0}, {"toolCall", tool_call}});
      Json assistant = AssistantMessage(agent, Json::array({tool_call}), "toolUse");
      EmitLine(Json{{"type", "message_end"}, {"message", assistant}});
      messages.push_back(assistant);
      AppendSession(agent, assistant);
      bool is_error = tool.value("is_error", false);
      std::string short_name = name.rfind("mcp__phone__", 0) == 0 ? name.substr(12) : name;
      std::string result = tool.value("result", "{}");
      if (tool.value("call", false) && agent.mcp) {
        std::tie(result, is_error) = agent.mcp->CallTool(short_name, nlohmann::json::parse(args.dump()));
      }
      Json content = Json::array({Json{{"type", "text"}, {"text", result}}});
      EmitLine(Json{{"type", "tool_execution_start"}, {"toolCallId", id}, {"toolName", name}, {"args", args}});
      EmitLine(Json{{"type", "tool_execution_end"},
                    {"toolCallId", id},
                    {"toolName", name},
                    {"result", {{"content", content}, {"details", {{"server", "phone"}, {"tool", short_name}}}}},
                    {"isError", is_error}});
      emit_message(Json{{"role", "toolResult"}, {"toolCallId", id}, {"toolName", name}, {"content", content},
                        {"isError", is_error}, {"timestamp", NowMs()}});
      EmitLine(Json{{"type", "turn_end"}, {"message", assistant}, {"toolResults", Json::array()}});
      EmitLine(Json{{"type", "turn_start"}});
    } else {
      std::string text = step.value("text", "");
      update(Json{{"type", "text_start"}, {"contentIndex", 0}});
      update(Json{{"type", "text_delta"}, {"contentIndex", 0}, {"delta", text}});
      update(Json{{"type", "text_end"}, {"contentIndex", 0}, {"content", text}});
      Json assistant = AssistantMessage(agent, Json::array({Json{{"type", "text"}, {"text", text}}}), "stop");
      EmitLine(Json{{"type", "message_end"}, {"message", assistant}});
      messages.push_back(assistant);
      AppendSession(agent, assistant);
      EmitLine(Json{{"type", "turn_end"}, {"message", assistant}, {"toolResults", Json::array()}});
    }
  }
  EmitLine(Json{{"type", "agent_end"}, {"messages", messages}});
  EmitLine(Json{{"type", "agent_settled"}, {"aborted", run.value("aborted", false)}});
}

void SpawnHolder(const Json& spec) {
  int seconds = spec.value("seconds", 30);
  bool new_session = spec.value("new_session", false);
  pid_t pid = ::fork();
  if (pid != 0) return;
  if (new_session) ::setsid();
  ::close(0);
  ::sleep(static_cast<unsigned>(seconds));  // stdout and stderr stay open meanwhile
  std::_Exit(0);
}

void RunAction(const Agent& agent, const Command& cmd, const Json& raw_action) {
  if (raw_action.contains("nth") && raw_action["nth"].get<int>() != agent.commands_read) return;
  Json action = Fill(raw_action, agent, cmd);
  if (action.contains("respond")) {
    Json record;
    if (!cmd.id.empty()) record["id"] = cmd.id;
    record["type"] = "response";
    record["command"] = cmd.type;
    for (auto& [key, value] : action["respond"].items()) record[key] = value;
    EmitLine(record);
  } else if (action.contains("emit")) {
    EmitLine(action["emit"]);
  } else if (action.contains("answer")) {
    EmitRun(agent, cmd, Json{{"steps", Json::array({Json{{"text", action["answer"]}}})}});
  } else if (action.contains("run")) {
    EmitRun(agent, cmd, action["run"]);
  } else if (action.contains("raw")) {
    WriteAll(1, action["raw"].get<std::string>());
  } else if (action.contains("raw_hex")) {
    WriteAll(1, FromHex(action["raw_hex"].get<std::string>()));
  } else if (action.contains("stderr")) {
    WriteAll(2, action["stderr"].get<std::string>());
  } else if (action.contains("stderr_hex")) {
    WriteAll(2, FromHex(action["stderr_hex"].get<std::string>()));
  } else if (action.contains("line_of_size")) {
    size_t size = action["line_of_size"].get<size_t>();
    std::string head = "{\"type\":\"padding\",\"pad\":\"";
    std::string tail = "\"}\n";
    size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    WriteAll(1, head + std::string(pad, 'x') + tail);
  } else if (action.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
  } else if (action.contains("exit")) {
    std::_Exit(action["exit"].get<int>());
  } else if (action.contains("spawn_holder")) {
    SpawnHolder(action["spawn_holder"]);
  } else if (action.contains("remove_file")) {
    std::remove(action["remove_file"].get<std::string>().c_str());
  } else if (action.contains("wait_for_file")) {
    // Holds the agent's output back until the test lets it go, ten seconds at most.
    std::filesystem::path path = action["wait_for_file"].get<std::string>();
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    WriteAll(2, "fake agent: unknown action " + raw_action.dump() + "\n");
  }
}

const Json& ActionsFor(const Agent& agent, const std::string& type) {
  static const Json none = Json::array();
  if (agent.scenario.contains("commands")) {
    const Json& own = agent.scenario["commands"];
    if (own.contains(type)) return own[type];
    if (own.contains("*")) return own["*"];
  }
  const Json& defaults = DefaultCommands();
  if (defaults.contains(type)) return defaults[type];
  return defaults.contains("*") ? defaults["*"] : none;
}

// What the real agent answers while a run is under way; false when the
// command is handled as at any other time.
bool HandleDuringRun(Agent& agent, const Command& cmd) {
  Json response = {{"type", "response"}, {"command", cmd.type}};
  if (!cmd.id.empty()) response = {{"id", cmd.id}, {"type", "response"}, {"command", cmd.type}};
  if (cmd.type == "prompt") {
    std::string behaviour = cmd.json.value("streamingBehavior", "");
    if (behaviour.empty()) {
      response["success"] = false;
      response["error"] =
          "Agent is already processing. Specify streamingBehavior ('steer' or 'followUp') to queue the message.";
      EmitLine(response);
      return true;
    }
    response["success"] = true;
    response["data"] = {{"disposition", "queued"}};
    EmitLine(response);
    Json steering = Json::array(), follow_up = Json::array();
    (behaviour == "steer" ? steering : follow_up).push_back(cmd.message);
    EmitLine(Json{{"type", "queue_update"}, {"steering", steering}, {"followUp", follow_up}});
    return true;
  }
  if (cmd.type == "abort") {
    response["success"] = true;
    EmitLine(response);
    Json aborted = AssistantMessage(agent, Json::array(), "aborted");
    aborted["errorMessage"] = "Request aborted";
    EmitLine(Json{{"type", "message_start"}, {"message", aborted}});
    EmitLine(Json{{"type", "message_end"}, {"message", aborted}});
    EmitLine(Json{{"type", "turn_end"}, {"message", aborted}, {"toolResults", Json::array()}});
    EmitLine(Json{{"type", "agent_end"}, {"messages", Json::array({aborted})}});
    EmitLine(Json{{"type", "agent_settled"}, {"aborted", true}});
    agent.run_open = false;
    return true;
  }
  return false;
}

void HandleLine(Agent& agent, const std::string& line) {
  AppendRecord(agent, "commands.jsonl", line);
  ++agent.commands_read;
  Command cmd;
  try {
    cmd.json = Json::parse(line);
  } catch (const std::exception& e) {
    EmitLine(Json{{"type", "response"},
                  {"command", "parse"},
                  {"success", false},
                  {"error", std::string("Failed to parse command: ") + e.what()}});
    return;
  }
  if (!cmd.json.is_object()) return;
  if (cmd.json.contains("id") && cmd.json["id"].is_string()) cmd.id = cmd.json["id"];
  cmd.type = cmd.json.value("type", "");
  cmd.message = cmd.json.value("message", "");
  if (agent.run_open && HandleDuringRun(agent, cmd)) return;
  for (const Json& action : ActionsFor(agent, cmd.type)) RunAction(agent, cmd, action);
  if (cmd.type == "prompt" && agent.scenario.value("keeps_running", false)) agent.run_open = true;
}

Json LoadScenario(const Agent& agent) {
  if (!agent.record_dir.empty()) {
    std::string name = agent.model.empty() ? "no-model" : agent.model;
    std::ifstream in(agent.record_dir + "/scenarios/" + name + ".json");
    if (in) {
      Json file = Json::parse(in, nullptr, false);
      if (file.is_object()) {
        Json base = file.contains("base") ? BuiltinScenario(file["base"].get<std::string>()) : Json::object();
        for (auto& [key, value] : file.items()) {
          if (key == "commands" && base.contains("commands")) {
            for (auto& [type, actions] : value.items()) base["commands"][type] = actions;
          } else {
            base[key] = value;
          }
        }
        return base;
      }
      WriteAll(2, "fake agent: scenario file is not a JSON object\n");
    }
  }
  return BuiltinScenario(agent.model);
}

void RecordStart(const Agent& agent) {
  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  AppendRecord(agent, "starts.jsonl",
               Json{{"argv", agent.argv}, {"env", env}, {"cwd", cwd}, {"pid", ::getpid()}}.dump());
}

int Main(int argc, char** argv) {
  Agent agent;
  agent.argv.assign(argv, argv + argc);
  agent.model = ArgAfterFlag(agent.argv, "--model");
  agent.provider = ArgAfterFlag(agent.argv, "--provider");
  agent.session_id = ArgAfterFlag(agent.argv, "--session-id");
  if (const char* dir = std::getenv("PI_CODING_AGENT_DIR"); dir != nullptr && *dir != '\0') {
    agent.record_dir = std::string(dir) + "/fake-agent";
  }
  RecordStart(agent);
  if (std::find(agent.argv.begin(), agent.argv.end(), "--no-session") == agent.argv.end()) OpenSession(agent);
  agent.scenario = LoadScenario(agent);
  bool ignore_eof = agent.scenario.value("on_eof", "exit") == "ignore";
  if (ignore_eof) ::signal(SIGTERM, SIG_IGN);

  const char* token = std::getenv("PHONE_TOKEN");
  // Like the real agent, --no-mcp loads no tool servers at all.
  bool mcp = std::find(agent.argv.begin(), agent.argv.end(), "--no-mcp") == agent.argv.end();
  if (const char* dir = std::getenv("PI_CODING_AGENT_DIR"); mcp && dir != nullptr && *dir != '\0') {
    if (auto client = McpClient::FromAgentDir(dir, token ? token : "")) {
      agent.mcp = std::make_shared<McpClient>(std::move(*client));
      // The real agent's client connects at start; the server takes that
      // first authenticated request as the handshake.
      if (agent.scenario.value("mcp_connect", true)) agent.mcp->Connect();
    }
  }

  Command start;
  for (const Json& action : agent.scenario.value("on_start", Json::array())) RunAction(agent, start, action);

  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      HandleLine(agent, line);
    }
  }
  if (ignore_eof) {
    for (;;) ::pause();
  }
  return agent.scenario.value("eof_exit_code", 0);
}

}  // namespace
}  // namespace fake_agent

int main(int argc, char** argv) {
  if (fake_agent::IsLoginScript(argc, argv)) return fake_agent::LoginMain(argc, argv);
  return fake_agent::Main(argc, argv);
}
