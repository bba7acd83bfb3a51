// A message as it goes on the wire, made by Beast's serializer in one go, for a write of
// one buffer. Beast's serializing write builds its whole machinery again for each stream
// type (several times the compile time of this over a TLS stream), for the same bytes.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace korva::net {

std::string SerializeHTTP(boost::beast::http::request<boost::beast::http::string_body>& req);
std::string SerializeHTTP(boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace korva::net
