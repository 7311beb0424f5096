/*
 * Describes the fake agent's behaviour as data: for each command, a list of steps in the order
 * they are to happen. Both functions parse their JSON text once, at the first call, and keep it
 * for the rest of the program. DefaultCommands hands out a reference to its shared value, while
 * BuiltinScenario returns a copy of one entry, which may hold only a few members or none. Nothing
 * is run or filled in here.
 */
#include "testing/fake-agent/scenarios.h"

namespace fake_agent {
using Json = nlohmann::ordered_json;

// Words such as "$message", "$model" and "$type" are kept as they stand in the returned value. The
// parse has exceptions on, so a syntax error in the text throws at the first call instead of
// giving an empty value.
const Json& DefaultCommands() {
  static const Json defaults = Json::parse(R"({
    "prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"answer": "fake reply: $message"}
    ],
    "abort": [{"respond": {"success": true}}],
    "get_available_models": [
      {"respond": {"success": true, "data": {"models": [
        {"id": "$model", "name": "$model", "api": "openai-completions", "provider": "$provider",
         "baseUrl": "http://127.0.0.1:9/v1", "reasoning": false, "input": ["text", "image"],
         "contextWindow": 128000, "maxTokens": 16384,
         "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0}}
      ]}}}
    ],
    "*": [{"respond": {"success": false, "error": "Unknown command: $type"}}]
  })");
  return defaults;
}

// The caller owns the copy and may change it without touching the table. In the raw literal, a
// "\n" or "\"" is an escape for the JSON parser, not for C++, so step text needs JSON escaping
// only. An empty list differs from a command left out: "never-answers" lists "*" with no steps.
// "tools" carries each tool's result in its step, while "phone" has "call": true in its place. The
// last raw step of "malformed" leaves out both the closing brace and the newline on purpose of the
// case: an unfinished line before the exit.
Json BuiltinScenario(const std::string& name) {
  // Each entry: the scenario's own members; commands it leaves out fall back
  // to DefaultCommands.
  static const Json table = Json::parse(R"({
    "answer": {},

    "tools": {"commands": {"prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"run": {"steps": [
        {"tool": {"name": "mcp__phone__phone_get_screen", "args": {},
                  "result": "{\"ok\": true, \"artifact_id\": \"art-1\"}"}},
        {"tool": {"name": "mcp__phone__phone_tap", "args": {"x": 230, "y": 512},
                  "result": "{\"ok\": true, \"artifact_id\": \"art-1\"}"}},
        {"text": "已点击屏幕中间。"}
      ]}}
    ]}},

    "phone": {"commands": {"prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"run": {"steps": [
        {"tool": {"name": "mcp__phone__phone_get_screen", "args": {}, "call": true}},
        {"tool": {"name": "mcp__phone__phone_tap", "args": {"x": 230, "y": 512}, "call": true}},
        {"text": "已点击屏幕中间。"}
      ]}}
    ]}},

    "silent": {"commands": {"prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}}
    ]}},

    "slow": {"keeps_running": true, "commands": {"prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"emit": {"type": "agent_start"}},
      {"emit": {"type": "turn_start"}}
    ]}},

    "never-answers": {"commands": {"*": []}},

    "exit-while-waiting": {"commands": {"*": [
      {"stderr": "fake agent: first words\n", "nth": 1},
      {"stderr_hex": "6661696c65643a20ff fe 0a", "nth": 2},
      {"exit": 3, "nth": 2}
    ]}},

    "exit-at-start": {"on_start": [{"stderr": "fake agent: cannot start\n"}, {"exit": 9}]},

    "ignore-eof": {"on_eof": "ignore"},

    "stops-reading": {"on_start": [{"sleep_ms": 30000}]},

    "holder": {"on_start": [{"spawn_holder": {"seconds": 30}}]},
    "detached-holder": {"on_start": [{"spawn_holder": {"seconds": 30, "new_session": true}}], "on_eof": "ignore"},

    "oversized": {"commands": {"prompt": [
      {"emit": {"type": "agent_start"}},
      {"line_of_size": 67108864},
      {"line_of_size": 67108865},
      {"emit": {"type": "agent_settled", "aborted": false}}
    ]}},

    "malformed": {"commands": {"prompt": [
      {"raw": "\n"},
      {"raw": "not json\n"},
      {"raw": "[1,2]\n"},
      {"raw": "null\n"},
      {"raw": "{\"type\":\"agent_start\"}\r\n"},
      {"raw": "{\"type\":\"message_start\"} trailing text\n"},
      {"raw": "{\"type\":\"response\",\"id\":\"r999\",\"success\":true}\n"},
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"raw": "{\"type\":\"agent_end\""},
      {"exit": 0}
    ]}},

    "retry-fails": {"commands": {"prompt": [
      {"respond": {"success": true, "data": {"disposition": "started"}}},
      {"emit": {"type": "agent_start"}},
      {"emit": {"type": "auto_retry_start", "attempt": 1, "maxAttempts": 3, "delayMs": 2000,
                "errorMessage": "529 overloaded"}},
      {"emit": {"type": "auto_retry_end", "success": false, "attempt": 3, "finalError": "529 overloaded"}},
      {"emit": {"type": "agent_end", "messages": []}},
      {"emit": {"type": "agent_settled", "aborted": false}}
    ]}},

    "answers-oddly": {"commands": {
      "prompt": [{"respond": {"success": true}}],
      "abort": [{"respond": {"success": true, "data": null}}],
      "get_available_models": [{"respond": {"success": true, "data": [1, 2]}}],
      "get_state": [{"respond": {"success": false}}],
      "steer": [{"respond": {"success": "yes", "error": {"code": 7, "why": ["a", "b"]}}}]
    }}
  })");
  auto it = table.find(name);
  // The table is const, so operator[] cannot add a missing key and "answer" must stay in it. An
  // unknown name such as "slo" gives the same empty object as "answer" does.
  return it == table.end() ? table["answer"] : *it;
}

}  // namespace fake_agent
