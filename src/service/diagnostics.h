// The optional diagnostics listener: the shared HTTP server (net/http_server.h) on the LAN
// address, one request per connection, showing the process's run-time state (threads,
// memory, descriptors, uptime) and its Prometheus metrics (GET /metrics). Failures to
// listen or serve are ignored; nothing else depends on it.
#pragma once

#include <cstdint>
#include <string>

namespace korva::service {

// Starts the listener on "ip:port" in a task of its own and returns at once.
void StartGoTrace(const std::string& ip, int64_t port);

}  // namespace korva::service
