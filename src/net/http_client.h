// HTTPClient: one request per call on a fresh connection ("Connection: close"), with an
// optional JSON body; returns the body, the status and an error. Used for the local
// agent's API. Nothing is shared between calls.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "logging/error.h"
#include "net/async.h"

namespace korva::net {

struct HTTPResponse {
  std::string body;
  int status = 0;
  Error err;
};

class HTTPClient {
 public:
  Duration connectTimeout{};  // resolving and connecting (and the TLS handshake); zero: no limit
  // The rest of the call: the request, the response headers and the whole body; zero: no
  // limit.
  Duration responseTimeout{};

  // The largest response head, and the largest response body, a call takes; a longer one
  // fails the call with the part read so far.
  static constexpr size_t kMaxAnswerBytes = 1 << 20;

  void SetConnectTimeout(Duration d) { connectTimeout = d; }
  void SetResponseTimeout(Duration d) { responseTimeout = d; }

  // Sends one request. A body is sent as "application/json" (a caller's Content-Type
  // wins); header names are put in canonical form. Any status is a success; a failure
  // before the response gives status 500 and an empty body; a body cut off, too long or
  // late gives the status, the part read and an error. "https" URLs verify the
  // server's certificate and host name against the system's trust store.
  awaitable<HTTPResponse> Do(std::string method, std::string url, std::map<std::string, std::string> headers = {},
                             std::optional<std::string> body = std::nullopt) const;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace korva::net
