/*
 * Reads a query parameter as a whole decimal number of 0 or more, or gives the fallback.
 */
#include "server/internal/web/query_params.h"

#include <charconv>
#include <limits>
#include <string>

namespace tarvio::web {

int64_t QueryInt(const httpserver::Request& request, std::string_view name, int64_t fallback) {
  auto value = request.Query(name);
  if (!value || value->empty()) return fallback;
  std::string_view digits = *value;
  bool negative = false;
  // from_chars takes no plus sign, so the sign comes off first.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "7x" stops at the x and is refused.
  if (ec != std::errc() || p != digits.data() + digits.size()) return fallback;
  if (n > uint64_t(std::numeric_limits<int64_t>::max())) return fallback;
  // "-0" still passes as 0.
  if (negative && n != 0) return fallback;
  return int64_t(n);
}

}  // namespace tarvio::web
