#pragma once
// Numbers read from a request's query.

#include <cstdint>
#include <string_view>

#include "server/internal/httpserver/http.h"

namespace tarvio::web {

// The named query parameter when present, a decimal integer (sign allowed)
// and 0 or more; otherwise `fallback`.
int64_t QueryInt(const httpserver::Request& request, std::string_view name, int64_t fallback);

}  // namespace tarvio::web
