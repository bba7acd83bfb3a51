// What the HTTP servers make of a request target before a handler runs: the path's
// decoded segments (matched against the routes) and the decoded query. Kept apart from the
// server so the parsers can be exercised on their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/error.h"

namespace korva::net {

// Decoded query parameters in their order ("+" is a blank, as in HTML forms).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The decoded segments of an origin-form path ("/a/b%2Fc" -> "a", "b/c") and the path
// they make; false when the text is not a valid path.
bool DecodeRequestPath(std::string_view path, std::string& decoded, std::vector<std::string>& segments);

// The query string (without "?"), decoded; an error for a malformed one (a bad escape).
Result<QueryParams> DecodeQuery(std::string_view query);

}  // namespace korva::net
