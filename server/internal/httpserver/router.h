#pragma once
// Method and path patterns, in the style of Go's ServeMux:
//   "GET /api/devices/{serial}/video"  a method and a path
//   "/gw/mcp"                          every method, that exact path
//   "/assets/"                         every method, the whole subtree
//   "GET /{$}"                         the root path only
//   "GET /files/{path...}"             the rest of the path as one value
// {name} matches one segment (its percent-decoded value is read with
// Request::PathValue). The most specific pattern wins (a literal segment
// beats a named one at the same place, an exact path beats a subtree, a
// method beats none). GET also answers HEAD. No match: 404 "404 page not
// found"; a match only with other methods: 405 with Allow; "/assets" goes to
// "/assets/" when only the subtree matches; unclean paths ("//", "/./",
// "/../") are redirected to their clean form.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/httpserver/http.h"

namespace tarvio::httpserver {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route. A malformed pattern or one registered twice is a
  // programming error and ends the program with a message.
  void Handle(std::string_view pattern, Handler handler);

  void Serve(Request& request, Response& response) const;

  // The patterns in registration order (for tests and logs).
  std::vector<std::string> Patterns() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard, kRest } kind;
    std::string text;  // literal text or wildcard name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool subtree = false;  // trailing "/" or {name...}
    Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<int> rank;
    int method_rank = 0;
  };

  static bool MatchPath(const Route& route, const std::vector<std::string>& segments, std::vector<int>* rank);
  const Route* Find(const std::string& method, const std::vector<std::string>& segments,
                    std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
};

// A handler for the router.
Handler AsHandler(std::shared_ptr<const Router> router);

// Serves `next` with `prefix` cut off the path; a path without the prefix
// gets 404.
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace tarvio::httpserver
