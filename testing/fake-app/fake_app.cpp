/*
 * Gives tests the fake app's path and reads its record file into JSON values in file order,
 * skipping unparsable lines; an unreadable file gives none.
 */
#include "testing/fake-app/fake_app.h"

#include "server/internal/base/files.h"
#include "server/internal/base/text.h"

namespace tarvio::fakes {

std::string FakeAppPath() { return FAKE_APP_PATH; }

std::vector<base::Json> AppStarts(const std::string& record_path) {
  std::vector<base::Json> starts;
  auto text = base::ReadFile(record_path);
  if (!text) return starts;
  for (const auto& line : base::SplitLines(*text)) {
    if (auto json = base::ParseJson(line); json) starts.push_back(*json);
  }
  return starts;
}

}  // namespace tarvio::fakes
