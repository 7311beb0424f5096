/*
 * Renders the outcome of a flow run as two JSON shapes and a plain text log, without changing it.
 * ToMap and ToJson build their arrays through the same helpers and differ in how they treat empty
 * fields and the duration. Log passes the conditions through ConditionLines twice, once per phase,
 * so that they frame the steps.
 */
#include "server/internal/flows/result.h"

#include <cmath>

#include <fmt/format.h>

namespace tarvio::flows {

namespace {

// Starting from an explicit array makes an empty list come out as [] and not null.
base::OrderedJson List(const auto& items) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& item : items) out.push_back(item.ToJson());
  return out;
}

base::OrderedJson Texts(const std::vector<std::string>& texts) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

const char* ConditionMark(const std::string& state) {
  if (state == "ok") return "✓";
  if (state == "failed") return "✗";
  // Every state other than ok and failed ends here, unknown included.
  return "?";
}

// Appends in the given order and skips other phases. The word brings its own spaces: state ok,
// text "A" and detail "B" give "✓ 前置条件 A（B）".
void ConditionLines(const std::vector<ConditionResult>& conditions, const std::string& phase,
                    const char* word, std::vector<std::string>& lines) {
  for (const auto& c : conditions) {
    if (c.Phase != phase) continue;
    std::string line = std::string(ConditionMark(c.State)) + word + c.Where + c.Text;
    if (!c.Detail.empty()) line += "（" + c.Detail + "）";
    lines.push_back(std::move(line));
  }
}

}  // namespace

base::OrderedJson StepResult::ToJson() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["n"] = Number;
  out["command"] = Command;
  out["label"] = Label;
  out["status"] = Status;
  out["duration"] = Duration;
  if (!How.empty()) out["how"] = How;
  if (!Message.empty()) out["message"] = Message;
  return out;
}

base::OrderedJson ConditionResult::ToJson() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["phase"] = Phase;
  out["text"] = Text;
  out["state"] = State;
  if (!Detail.empty()) out["detail"] = Detail;
  if (!Where.empty()) out["where"] = Where;
  return out;
}

base::OrderedJson RunResult::ToMap() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = Status;
  // The key stays present with null, unlike in ToJson, which drops it.
  out["message"] = Message.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(Message);
  // Rounds to hundredths: 1.2345 becomes 123.45, then 123, then 1.23.
  out["duration"] = std::round(Duration * 100) / 100;
  out["failed_step"] = FailedStep.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(FailedStep);
  out["steps"] = List(Steps);
  out["screen_text"] = Texts(ScreenText);
  out["conditions"] = List(Conditions);
  return out;
}

base::OrderedJson RunResult::ToJson() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = Status;
  out["steps"] = List(Steps);
  if (!Message.empty()) out["message"] = Message;
  // Unrounded here, unlike in ToMap.
  out["duration"] = Duration;
  if (!FailedStep.empty()) out["failed_step"] = FailedStep;
  out["screen_text"] = Texts(ScreenText);
  out["conditions"] = List(Conditions);
  return out;
}

std::string RunResult::Log() const {
  std::vector<std::string> lines;
  ConditionLines(Conditions, "requires", " 前置条件 ", lines);
  for (const auto& s : Steps) {
    // Any status besides failed and skipped gets the tick.
    const char* mark = s.Status == "failed" ? "✗" : s.Status == "skipped" ? "-" : "✓";
    std::string line = fmt::format("{} {}. {}", mark, s.Number, s.Label);
    if (!s.How.empty()) line += "（" + s.How + "）";
    // Number 3.2, label "Tap", how "text" and 1.26 seconds give "✓ 3.2. Tap（text） 1.3s".
    line += fmt::format(" {:.1f}s", s.Duration);
    // The error goes on an indented line of its own, within the same entry.
    if (!s.Message.empty()) line += "\n  " + s.Message;
    lines.push_back(std::move(line));
  }
  ConditionLines(Conditions, "ensures", " 后置条件 ", lines);
  if (!Message.empty()) lines.push_back(Message);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Separating before each entry but the first leaves an empty log as an empty string.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarvio::flows
