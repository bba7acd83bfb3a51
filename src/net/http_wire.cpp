/*
 * Drains a Beast serializer piece by piece into one string; header fields go out as they stand, so
 * a caller that needs Content-Length runs prepare_payload() first.
 */
#include "net/http_wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

namespace korva::net {

namespace {

template <bool isRequest>
std::string Serialize(boost::beast::http::message<isRequest, boost::beast::http::string_body>& msg) {
  namespace beast = boost::beast;
  using boost::system::error_code;
  std::string wire;
  beast::http::serializer<isRequest, beast::http::string_body> sr(msg);
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        wire.append(static_cast<const char*>(b.data()), b.size());
      // Tells the serializer these bytes are out; without it next() would offer the same buffers
      // again and the loop would not end.
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

}  // namespace

std::string SerializeHTTP(boost::beast::http::request<boost::beast::http::string_body>& req) {
  return Serialize(req);
}

std::string SerializeHTTP(boost::beast::http::response<boost::beast::http::string_body>& res) {
  return Serialize(res);
}

}  // namespace korva::net
