/*
 * Parses patterns into segment lists and dispatches each request to the most specific route.
 * Handle validates a pattern at registration and aborts the process on a bad or repeated one.
 * Serve redirects unclean paths, decodes the path segment by segment and asks Find, which ranks
 * the routes MatchPath accepts; the outcome is a handler call, a redirect or an error answer. No
 * lock guards `routes_`, so registration has to be over before requests are served on other
 * threads.
 */
#include "server/internal/httpserver/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tarvio::httpserver {

namespace {

// Never returns, so the checks in Handle need no way out of their own. The explicit lengths are
// needed because a string_view need not end in a zero byte.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http router: pattern \"%.*s\": %.*s\n", int(pattern.size()), pattern.data(), int(why.size()),
               why.data());
  std::abort();
}

// Skips the first character unchecked, so callers make sure the path begins with "/". "/a/b" gives
// "a", "b"; "/a/" gives "a", ""; "/" gives one empty segment.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, hence the cast for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}

// The clean form of a raw path: no empty, "." or ".." segments; a final "/"
// is kept.
std::string CleanPath(std::string_view raw) {
  auto parts = SplitPath(raw);
  bool trailing = raw.size() > 1 && raw.back() == '/';
  std::vector<std::string> stack;
  for (const auto& part : parts) {
    // Decoding serves the dot checks alone, so "%2e%2e" counts as "..", while kept segments stay
    // escaped. "/a//b/../c/" becomes "/a/c/"; a ".." at the root is dropped.
    auto decoded = PathUnescape(part).value_or(part);
    if (part.empty() || decoded == ".") continue;
    if (decoded == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  std::string out;
  for (const auto& s : stack) out += "/" + s;
  if (out.empty()) return "/";
  if (trailing) out += "/";
  return out;
}

}  // namespace

// "GET /items/{id}" becomes method GET, a literal "items" and a wildcard "id". Without a method
// the route takes any.
void Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view path = pattern;
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (route.method.empty()) BadPattern(pattern, "empty method");
  }
  if (path.empty() || path.front() != '/') BadPattern(pattern, "the path must begin with \"/\"");
  auto parts = SplitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    // "/static/" keeps one segment and becomes a subtree; "/" keeps none and so matches every
    // path.
    if (last && part.empty()) {
      route.subtree = true;
      break;
    }
    if (part == "{$}") {
      if (!last) BadPattern(pattern, "{$} must be the last segment");
      // A path's final "/" splits into an empty last segment, which this empty literal equals:
      // "/a/{$}" matches "/a/" but neither "/a" nor "/a/b".
      route.segments.push_back({Segment::kLiteral, ""});
      break;
    }
    if (!part.empty() && part.front() == '{') {
      // Also turns away a lone "{", so the size - 2 below cannot wrap around.
      if (part.back() != '}') BadPattern(pattern, "a wildcard must be a whole segment");
      std::string name = part.substr(1, part.size() - 2);
      if (name.ends_with("...")) {
        if (!last) BadPattern(pattern, "{name...} must be the last segment");
        name.resize(name.size() - 3);
        if (!ValidName(name)) BadPattern(pattern, "bad wildcard name");
        route.segments.push_back({Segment::kRest, name});
        route.subtree = true;
        break;
      }
      if (!ValidName(name)) BadPattern(pattern, "bad wildcard name");
      route.segments.push_back({Segment::kWildcard, name});
      continue;
    }
    // Checked before decoding, so a literal brace can still be written as an escape.
    if (part.find_first_of("{}") != std::string::npos) BadPattern(pattern, "a wildcard must be a whole segment");
    // Stored decoded, because Serve compares decoded segments.
    auto literal = PathUnescape(part);
    if (!literal) BadPattern(pattern, "bad percent escape");
    route.segments.push_back({Segment::kLiteral, *literal});
  }
  // Wildcard names do not tell routes apart: "/a/{x}" and "/a/{y}" clash. "GET /a" and "/a" do
  // not, since their methods differ.
  for (const auto& other : routes_) {
    if (other.method != route.method || other.subtree != route.subtree ||
        other.segments.size() != route.segments.size()) {
      continue;
    }
    bool same = true;
    for (size_t i = 0; i < route.segments.size() && same; ++i) {
      const auto& a = other.segments[i];
      const auto& b = route.segments[i];
      same = a.kind == b.kind && (a.kind != Segment::kLiteral || a.text == b.text);
    }
    if (same) BadPattern(pattern, "registered twice (also as \"" + other.pattern + "\")");
  }
  routes_.push_back(std::move(route));
}

// Fills `rank` with one number per fixed segment, 2 for a literal and 1 for a wildcard, plus a
// closing one. Vectors compare from the left, so for "/a/b" the pattern "/a/b" (2,2,3) beats
// "/a/{x}" (2,1,3), which beats "/a/" (2,0).
bool Router::MatchPath(const Route& route, const std::vector<std::string>& segments, std::vector<int>* rank) {
  size_t fixed = route.segments.size();
  if (fixed && route.segments.back().kind == Segment::kRest) --fixed;
  // A subtree needs at least one segment beyond the fixed ones, even an empty one: "/static/"
  // matches "/static/" but not "/static". This check also keeps the indexing below in range.
  if (route.subtree ? segments.size() <= fixed : segments.size() != fixed) return false;
  rank->clear();
  for (size_t i = 0; i < fixed; ++i) {
    const auto& seg = route.segments[i];
    if (seg.kind == Segment::kLiteral) {
      if (segments[i] != seg.text) return false;
      rank->push_back(2);
    } else {
      // A wildcard takes no empty segment, so "/a/{x}" does not match "/a/".
      if (segments[i].empty()) return false;
      rank->push_back(1);
    }
  }
  // The 0 puts a subtree behind any route that goes on to match a further segment.
  rank->push_back(route.subtree ? 0 : 3);
  return true;
}

// The returned pointer refers into `routes_`. `allowed` receives, sorted and without repeats, the
// methods of routes that fit the path but not the method.
const Router::Route* Router::Find(const std::string& method, const std::vector<std::string>& segments,
                                  std::vector<std::string>* allowed) const {
  Match best;
  std::vector<int> rank;
  std::set<std::string> methods;
  for (const auto& route : routes_) {
    if (!MatchPath(route, segments, &rank)) continue;
    // An exact method beats GET standing in for HEAD, which beats a route without a method; 0
    // means no match.
    int method_rank = route.method.empty()                              ? 1
                      : route.method == method                          ? 3
                      : (route.method == "GET" && method == "HEAD")     ? 2
                                                                        : 0;
    if (method_rank == 0) {
      methods.insert(route.method);
      if (route.method == "GET") methods.insert("HEAD");
      continue;
    }
    // The path decides before the method: for GET "/a/b", a plain "/a/b" wins over "GET /a/{x}".
    // On a full tie the route registered first stays.
    bool better = !best.route || rank > best.rank || (rank == best.rank && method_rank > best.method_rank);
    if (better) best = {&route, rank, method_rank};
  }
  if (allowed) allowed->assign(methods.begin(), methods.end());
  return best.route;
}

void Router::Serve(Request& request, Response& response) const {
  const std::string& raw = request.raw_path();
  if (raw.empty() || raw.front() != '/') return NotFound(request, response);
  auto query_suffix = [&] { return request.raw_query().empty() ? std::string() : "?" + request.raw_query(); };
  // The client is redirected to the clean path, query included; CONNECT goes on with its path as
  // it came.
  if (std::string clean = CleanPath(raw); clean != raw && request.method() != "CONNECT") {
    return Redirect(response, clean + query_suffix());
  }
  std::vector<std::string> segments;
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // single segment "a/b".
  for (const auto& part : SplitPath(raw)) {
    auto decoded = PathUnescape(part);
    if (!decoded) return WriteText(response, 400, "400 Bad Request");
    segments.push_back(std::move(*decoded));
  }
  std::vector<std::string> allowed;
  const Route* route = Find(request.method(), segments, &allowed);
  // With "/docs/" registered, a request for "/docs" is sent to "/docs/", even if a wider subtree
  // such as "/" already matched. An exact match is left alone.
  if ((!route || route->subtree) && raw.back() != '/') {
    auto with_slash = segments;
    with_slash.emplace_back();
    const Route* dir = Find(request.method(), with_slash, nullptr);
    size_t fixed = dir ? dir->segments.size() - (!dir->segments.empty() && dir->segments.back().kind == Segment::kRest)
                       : 0;
    // The subtree must be rooted at this very path: for "/docs", the route "/docs/" has 1 fixed
    // segment and qualifies, while "/" has 0 and does not.
    if (dir && dir->subtree && fixed == segments.size()) return Redirect(response, raw + "/" + query_suffix());
  }
  if (!route) {
    // A non-empty list means the path exists under other methods, which makes the answer 405
    // instead of not found.
    if (allowed.empty()) return NotFound(request, response);
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    response.SetHeader("Allow", allow);
    return WriteText(response, 405, "Method Not Allowed");
  }
  // Advances on literals too, so it stays aligned with the path; MatchPath has already ensured
  // enough segments.
  size_t i = 0;
  for (const auto& seg : route->segments) {
    if (seg.kind == Segment::kWildcard) {
      request.SetPathValue(seg.text, segments[i]);
    } else if (seg.kind == Segment::kRest) {
      std::string rest;
      // For "/files/{p...}", "/files/a/b" gives "a/b" and "/files/" gives an empty value. The
      // pieces are already decoded, so an escaped slash looks like a separator here.
      for (size_t j = i; j < segments.size(); ++j) rest += (j == i ? "" : "/") + segments[j];
      request.SetPathValue(seg.text, rest);
    }
    ++i;
  }
  route->handler(request, response);
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

// The handler shares ownership, so the router lives as long as any copy of it.
Handler AsHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](Request& request, Response& response) { router->Serve(request, response); };
}

// Compares the raw, still escaped path. With the prefix "/api", "/api/users" goes on as "/users",
// while "/api" alone leaves an empty path, which Router::Serve answers with NotFound. The request
// is changed in place and not restored afterwards.
Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](Request& request, Response& response) {
    if (!request.raw_path().starts_with(prefix)) return NotFound(request, response);
    request.SetRawPath(request.raw_path().substr(prefix.size()));
    next(request, response);
  };
}

}  // namespace tarvio::httpserver
