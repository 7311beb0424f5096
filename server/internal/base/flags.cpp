/*
 * Parses command-line arguments into variables owned by the caller. Each definition stores a
 * default and records a typed pointer under the flag's name; Parse then walks the arguments,
 * splits off names and values, and hands each pair to SetValue, which converts the text by the
 * pointer's type. Parsing stops at the first problem, and flags handled before it keep their new
 * values.
 */
#include "server/internal/base/flags.h"

#include <fmt/format.h>

#include "server/internal/base/text.h"

namespace tarvio::base {
namespace {

std::unexpected<Error> FlagError(std::string message) {
  return Fail(ErrorKind::kInvalidInput, std::move(message));
}

// Only these exact spellings count; "yes", "tRUE" and empty text are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(ErrorKind::kInvalidInput, "parse error");
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = std::move(def);
  // Defining a name again replaces the earlier entry, so the older target is no longer written by
  // Parse.
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

void FlagSet::Duration(std::string name, base::Duration* target, base::Duration def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  // An undefined name reads as not set, the same as a flag left at its default.
  return it != flags_.end() && it->second.set;
}

// The target is written only after its text has been parsed, so a refused value leaves the default
// or earlier value in place and does not mark the flag as set.
Status FlagSet::SetValue(const std::string& name, Flag& flag, const std::string& value) {
  // Go's flag package reduces the value's own error to these two words.
  auto invalid = [&](std::string_view why) {
    return FlagError(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why));
  };
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    // Base 0 lets the prefix choose the base, so "0x1F" gives 31.
    auto n = ParseInt(value, 0, 64);
    if (!n) return invalid(n.error().Is(kErrRange) ? "value out of range" : "parse error");
    **i = *n;
  } else if (auto* d = std::get_if<base::Duration*>(&flag.target)) {
    auto parsed = ParseDuration(value);
    if (!parsed) return invalid("parse error");
    **d = *parsed;
  } else if (auto* b = std::get_if<bool*>(&flag.target)) {
    auto parsed = ParseBool(value);
    if (!parsed) return FlagError(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
    **b = *parsed;
  }
  flag.set = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  // Stores the arguments from `from` onwards as the rest. It runs before each return, so Args() is
  // up to date after errors too: a badly formed flag is still in the rest, while an unknown one
  // has already been passed over.
  auto finish = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    // One or two minuses are cut off by now, so "---x" arrives as "-x" and "-=x" as "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(next);
      return FlagError("bad flag syntax: " + arg);
    }
    ++next;
    bool has_value = false;
    std::string value;
    // The first "=" splits, so "str=a=b" gives the name "str" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish(next);
      // Asked only after the table lookup failed, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") {
        return Fail(Error(ErrorKind::kInvalidInput, "flag: help requested", std::string(kErrHelp)));
      }
      return FlagError("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (std::holds_alternative<bool*>(flag.target)) {
      if (!has_value) value = "true";
    } else {
      if (!has_value && next < args.size()) {
        // The next argument is taken whatever it looks like: "-str -port" sets str to "-port".
        value = args[next++];
        has_value = true;
      }
      // Only the last argument gets here, as there was nothing after it to take.
      if (!has_value) {
        finish(next);
        return FlagError("flag needs an argument: -" + name);
      }
    }
    if (auto st = SetValue(name, flag, value); !st) {
      finish(next);
      return st;
    }
  }
  finish(next);
  return Ok();
}

}  // namespace tarvio::base
