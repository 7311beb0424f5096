#pragma once
// The outcome of a flow run, with its stored key-value form and text log.

#include <string>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::flows {

inline constexpr const char* kPassed = "passed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kError = "error";
inline constexpr const char* kPreconditionFailed = "precondition_failed";
inline constexpr const char* kPostconditionFailed = "postcondition_failed";

struct StepResult {
  std::string Number;   // "4", "3.2", "3.2.1"
  std::string Command;
  std::string Label;
  std::string Status;   // passed, skipped or failed
  double Duration = 0;  // seconds
  std::string How = {};      // point, text, id or empty
  std::string Message = {};  // the error of a failed step

  base::OrderedJson ToJson() const;
};

struct ConditionResult {
  std::string Phase;  // requires or ensures
  std::string Text;
  std::string State;  // ok, failed or unknown
  std::string Detail = {};
  std::string Where = {};  // the number prefix of the level that checked it

  base::OrderedJson ToJson() const;
};

struct RunResult {
  std::string Status;
  std::vector<StepResult> Steps;
  std::string Message;
  double Duration = 0;  // seconds
  std::string FailedStep;
  std::string FinalShot;  // PNG bytes; never serialised
  std::vector<std::string> ScreenText;
  std::vector<ConditionResult> Conditions;

  // The stored form: status, message, duration (two decimals), failed_step,
  // steps, screen_text, conditions; empty message and failed step are null.
  base::OrderedJson ToMap() const;
  // The JSON form: message and failed_step left out when empty.
  base::OrderedJson ToJson() const;
  // One line per requires condition, step and ensures condition, then the
  // message; no final line feed.
  std::string Log() const;
};

}  // namespace tarvio::flows
