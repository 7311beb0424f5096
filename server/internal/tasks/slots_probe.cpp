// Prints the due slots of a rule as Unix seconds, one a line, then "next"
// and the first slot after AFTER (or "next none"), in the time zone of its
// environment: tests start it with TZ set, since changing TZ inside a
// threaded test process races its other threads.
//   slots_probe RULE_JSON AFTER_UNIX UP_TO_UNIX

#include <cstdio>
#include <string>

#include "server/internal/base/json.h"
#include "server/internal/tasks/definitions.h"

int main(int argc, char** argv) {
  using namespace tarvio;
  if (argc != 4) {
    std::fprintf(stderr, "usage: slots_probe RULE_JSON AFTER UP_TO\n");
    return 2;
  }
  auto rule_json = base::ParseJson(argv[1]);
  if (!rule_json) return 2;
  auto rule = tasks::parseRule(*rule_json);
  if (!rule) {
    std::fprintf(stderr, "%s\n", rule.error().message().c_str());
    return 1;
  }
  auto after = base::FromUnixSeconds(std::stod(argv[2]));
  auto up_to = base::FromUnixSeconds(std::stod(argv[3]));
  for (auto slot : tasks::dueSlots(*rule, after, up_to)) {
    std::printf("%.0f\n", base::UnixSeconds(slot));
  }
  if (auto next = tasks::NextSlot(*rule, after)) {
    std::printf("next %.0f\n", base::UnixSeconds(*next));
  } else {
    std::printf("next none\n");
  }
  return 0;
}
