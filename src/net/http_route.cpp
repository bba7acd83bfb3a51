/*
 * Decodes the path and query of a request target and picks the handler for it. Patterns are cut
 * into segments when a route is added, and Find compares them with the request's segments after
 * these were decoded, so a pattern is written in decoded form. The query is decoded apart and
 * plays no part in the choice.
 */
#include "net/http_route.h"

#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/segments_view.hpp>

#include "net/http_server.h"

namespace korva::net {

namespace urls = boost::urls;

namespace {

// A trailing slash gives an empty last segment ("/a/" -> "a", ""), so "/a" and "/a/" are different
// routes.
std::vector<std::string> SplitPattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t pos = pattern.empty() || pattern[0] != '/' ? 0 : 1;
  while (pos <= pattern.size()) {
    size_t next = pattern.find('/', pos);
    if (next == std::string_view::npos) next = pattern.size();
    out.emplace_back(pattern.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

bool IsVariable(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

bool DecodeRequestPath(std::string_view path, std::string& decoded, std::vector<std::string>& segments) {
  if (path.empty() || path[0] != '/') return false;
  auto r = urls::parse_path(path);
  if (!r) return false;
  segments.clear();
  // Splitting comes before decoding, so an escaped slash stays inside its segment. `decoded` loses
  // that difference: "/a/b%2Fc" reads "/a/b/c" there, and must not be split again.
  for (auto seg : *r) segments.push_back(seg.decode());
  decoded.clear();
  for (const auto& s : segments) {
    decoded.push_back('/');
    decoded += s;
  }
  if (segments.empty()) decoded.assign(1, '/');  // g++ 12 at -O2 takes operator=("/") for an overlapping copy
  return true;
}

Result<QueryParams> DecodeQuery(std::string_view query) {
  QueryParams out;
  if (query.empty()) return out;
  // Boost.URL 1.81's parse_query runs strlen over the text it is given, past the end of
  // a view: it gets a copy that ends with a NUL.
  const std::string text(query);
  auto r = urls::parse_query(text);
  if (!r) return Error("invalid URL escape in query");
  const urls::encoding_opts form(true);  // "+" is a blank
  for (auto p : *r) {
    out.emplace_back(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
  }
  return out;
}

void HTTPRouter::Handle(http::verb method, std::string_view pattern, HTTPHandler handler) {
  routes_.push_back(Route{method, SplitPattern(pattern), std::move(handler)});
}

// Among the routes that fit, the one with the most literal segments wins: for "/a/b", the pattern
// "/a/b" (2) beats "/a/{id}" (1), in whatever order they were added; on a tie the first added
// stays. The match points into routes_, so no route may be added while it is in use.
HTTPRouter::Match HTTPRouter::Find(http::verb method, const std::vector<std::string>& segments) const {
  Match out;
  const Route* best = nullptr;
  int bestLiterals = -1;
  bool pathKnown = false;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    int literals = 0;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      if (IsVariable(r.segments[i])) {
        ok = !segments[i].empty();
      } else {
        ok = r.segments[i] == segments[i];
        ++literals;
      }
    }
    if (!ok) continue;
    pathKnown = true;
    if (r.method == method && literals > bestLiterals) {
      best = &r;
      bestLiterals = literals;
    }
  }
  if (best == nullptr) {
    if (fallback_) {
      out.handler = &fallback_;
      return out;
    }
    out.status = pathKnown ? http::status::method_not_allowed : http::status::not_found;
    return out;
  }
  out.handler = &best->handler;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = best->segments[i];
    if (IsVariable(s)) out.vars.emplace_back(s.substr(1, s.size() - 2), segments[i]);
  }
  return out;
}

}  // namespace korva::net
