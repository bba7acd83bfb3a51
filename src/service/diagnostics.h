// The optional diagnostics listener: the shared HTTP server (net/http_server.h) on the LAN
// address, one request per connection, showing the process's run-time state (threads,
// memory, descriptors, uptime) and its Prometheus metrics (GET /metrics).
#pragma once

#include <cstdint>
#include <string>

#include "logging/error.h"

namespace korva::service {

// Binds the listener on "ip:port" (an empty ip: every interface; a host name: its address)
// and serves it in a task of its own; an address that cannot be bound is the error (the
// start-up then ends).
Error StartGoTrace(const std::string& ip, int64_t port);

}  // namespace korva::service
