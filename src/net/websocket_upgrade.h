// The WebSocket upgrade of a request the HTTP server has read (net/http_server.h): Beast
// checks the request and answers 101, then the connection goes to a WebsocketConnection.
// Kept apart from the frame transport, so that Beast's HTTP and WebSocket code is built
// in this unit only.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string_view>

#include "logging/error.h"
#include "net/async.h"
#include "net/websocket_connection.h"

namespace korva::net {

// The TLS stream the WebSocket server hands over; its executor must be a strand.
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Upgrades `req`, read from `stream`, with the process's settings (10 s for the upgrade,
// every origin, no subprotocol, no compression) and hands the connection to a
// WebsocketConnection. `early` is what the client sent past the request (the HTTP
// server's leftover). A failed upgrade has already answered the request with an error.
awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(
    TLSStream stream, boost::beast::http::request<boost::beast::http::string_body> req,
    std::string_view early = {});

}  // namespace korva::net
