#pragma once
// Fake-agent scenarios of task runs, picked by the definition's model.

#include <string>

#include "server/internal/base/json.h"
#include "testing/fake-agent/fake_agent.h"

namespace tarvio::tasks {

// A run whose final reply is `reply`.
inline std::string ReplyScenario(const std::string& reply) {
  using base::Json;
  Json started = {{"respond", {{"success", true}, {"data", {{"disposition", "started"}}}}}};
  return Json{{"commands", {{"prompt", Json::array({started, Json{{"answer", reply}}})}}}}.dump();
}

// "ok" succeeds with a note, "fail" fails with one, "slow" never ends.
inline void WriteTaskScenarios(const std::string& agent_dir) {
  fakes::WriteAgentScenario(agent_dir, "ok", ReplyScenario("打开了应用。\n已经签到。结果：成功｜签到完成"));
  fakes::WriteAgentScenario(agent_dir, "fail", ReplyScenario("结果：失败｜找不到签到按钮"));
  fakes::WriteAgentScenario(agent_dir, "slow", R"({"base": "slow"})");
}

}  // namespace tarvio::tasks
