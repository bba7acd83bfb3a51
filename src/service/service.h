// Start of the serving components, in their fixed order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "logging/error.h"
#include "net/async.h"

namespace korva::service {

// Starts every serving component and returns once all are started and every listener is
// bound. A listener that cannot be bound is the error (naming its key and address); the
// caller then stops what did start. Other components that cannot start end the process.
Error Start();

// The serving components' part of the shutdown, in order: stop accepting viewers, stop
// registering, close every viewer, give the sessions' end reports (and the reports still
// in flight) at most kEndReportsLimit to reach the agent, and join the memory trimmer.
// Blocks until done; the io threads still run. The caller then stops them.
void Stop();

inline constexpr std::chrono::seconds kEndReportsLimit{5};

// Marks the start as complete: from here on the node may say it is ready.
void MarkStarted();
// The drain (SIGUSR2): no new viewer is accepted, the node stops registering with the agent
// (so the platform sends no more viewers) and says it is not ready; the viewers play on
// until they leave or the shutdown comes. Once; later calls do nothing.
void Drain();

// What /readyz answers: every part that keeps the node from taking viewers, empty when it
// may take them. From any thread; may wait for a Redis round trip.
net::awaitable<std::vector<std::string>> NotReady();

}  // namespace korva::service
