#pragma once
// For tests that install the fake app (the program in this folder) as the
// product's program: where it is and what its starts recorded.

#include <string>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::fakes {

// The built fake app; linking tarvio_fakeapp builds it.
std::string FakeAppPath();

// The starts recorded in a record file, one {"argv", "cwd", "pid"} each.
std::vector<base::Json> AppStarts(const std::string& record_path);

}  // namespace tarvio::fakes
