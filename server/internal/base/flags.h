#pragma once
// A command-line flag parser with Go's flag syntax: "-name=value",
// "--name=value", "-name value"; "--" or the first non-flag argument ends the
// flags. It never prints usage and never ends the process: every problem comes
// back as an error worded as Go's flag package words it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"

namespace tarvio::base {

// Code of the error returned for "-h" / "-help" ("flag: help requested")
// when no flag of that name is defined.
inline constexpr std::string_view kErrHelp = "flag_help";

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each definition stores the default into *target at once; Parse overwrites
  // it when the flag is given. Targets must outlive Parse.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  // Integers take Go literals: decimal, 0x.., 0o.., 0b.., a leading 0 for octal.
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);
  void Duration(std::string name, base::Duration* target, base::Duration def, std::string usage);
  // A boolean flag takes no next argument; only "-name=false" etc. sets a value.
  void Bool(std::string name, bool* target, bool def, std::string usage);

  Status Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::variant<std::string*, int64_t*, base::Duration*, bool*> target;
    std::string usage;
    bool set = false;
  };
  Status SetValue(const std::string& name, Flag& flag, const std::string& value);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarvio::base
