#pragma once
// The one process-wide logger: lines to standard error with date and time.

#include <string_view>

#include <fmt/format.h>

namespace tarvio::base {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarvio::base
