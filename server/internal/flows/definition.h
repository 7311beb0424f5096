#pragma once
// Flow files: an optional YAML header, a "---" line, and a YAML list of
// steps. Parse refuses, before anything runs, every text the interpreter
// could not run, with a message that names the step.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/yamlvalue/value.h"

namespace tarvio::flows {

using yamlvalue::Value;

struct Command {
  int Number = 0;    // place in the list, from 1
  std::string Name;  // one of the 15 command names
  Value Arg;         // as the YAML reader gave it
};

struct Definition {
  std::string AppID;
  std::string Description;
  bool SideEffects = true;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> ParamNotes;
  std::vector<Value> Requires;
  std::vector<Value> Ensures;
  std::vector<Command> Commands;
};

base::Result<Definition> Parse(std::string_view text);

// Where the single separator line is, if there is one.
struct Separator {
  size_t line_start = 0;  // first byte of the "---" line
  size_t line_end = 0;    // just past its content (at its line feed or the end)
};
// All separator lines of the text, in order.
std::vector<Separator> FindSeparators(std::string_view text);

// Strips a leading UTF-8 byte-order mark.
std::string_view StripBom(std::string_view text);

// The pieces Parse is made of, for callers that check single values.
struct CommandItem {
  std::string name;
  Value arg;
};
base::Result<CommandItem> ParseCommandItem(const Value& item);
base::Status ValidateCommand(std::string_view name, const Value& arg);
bool IsCommand(std::string_view name);
base::Result<std::vector<Value>> ParseConditions(const Value* value, std::string_view key);

}  // namespace tarvio::flows
