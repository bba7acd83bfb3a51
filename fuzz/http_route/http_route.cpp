// A request target as the WebSocket stream server and the API see it: the path decoded
// and matched against their routes, the query decoded and its token looked up.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_route.h"
#include "net/http_server.h"

namespace {

using namespace korva::net;

const HTTPRouter& Routes() {
  static const HTTPRouter* r = [] {
    auto* router = new HTTPRouter();
    for (const char* p : {"/live/{device_id}", "/vod/{device_id}", "/talk/{device_id}", "/download/{device_id}",
                          "/down/{device_id}", "/api/v1/stream/live", "/api/v1/stream/disconnect"}) {
      router->Handle(http::verb::get, p, HTTPHandler());
    }
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const size_t q = target.find('?');
  std::string path;
  std::vector<std::string> segments;
  if (DecodeRequestPath(target.substr(0, q), path, segments)) {
    if (path.empty() || path[0] != '/') std::abort();
    for (http::verb v : {http::verb::get, http::verb::post}) {
      HTTPRouter::Match m = Routes().Find(v, segments);
      if (m.handler == nullptr && m.status != http::status::not_found &&
          m.status != http::status::method_not_allowed)
        std::abort();
      // A route variable is one whole, non-empty, decoded segment.
      for (const auto& [name, value] : m.vars) {
        if (name != "device_id" || value.empty() || segments.size() != 2 || value != segments[1]) std::abort();
      }
    }
  }
  if (q != std::string_view::npos) {
    auto params = DecodeQuery(target.substr(q + 1));
    if (!params.ok() && params.error().text().empty()) std::abort();
  }
  return 0;
}
