#pragma once
// Request bodies read as exactly one JSON value, into a value or a record.

#include <type_traits>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/http.h"
#include "server/internal/web/json_fields.h"

namespace tarvio::web {

using httpserver::Request;

// The request body as exactly one JSON value, at most 1 MiB. Failures:
// "invalid request body: %w" (also for an empty or cut body), "request body
// must contain one JSON value". A body over the limit closes the connection
// after the reply.
base::Status DecodeBody(Request& request, base::Json& target);
template <class T>
  requires(!std::is_same_v<T, base::Json>)
base::Status DecodeBody(Request& request, T& record) {
  base::Json value;
  if (auto s = DecodeBody(request, value); !s) return s;
  if (auto s = DecodeRecord(value, record); !s) {
    return base::Fail(base::Error::Wrap(s.error(), base::ErrorKind::kInvalidInput,
                                        "invalid request body: " + s.error().message()));
  }
  return base::Ok();
}

// The body as one JSON object; null counts as an empty object, any other
// kind fails as DecodeBody's record form does.
base::Status DecodeObjectBody(Request& request, base::Json& body);
// A declared length of zero leaves the target empty; otherwise DecodeBody.
base::Status DecodeOptionalBody(Request& request, base::Json& target);
template <class T>
  requires(!std::is_same_v<T, base::Json>)
base::Status DecodeOptionalBody(Request& request, T& record) {
  if (request.content_length() == 0u) return base::Ok();
  return DecodeBody(request, record);
}

}  // namespace tarvio::web
