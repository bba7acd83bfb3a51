// Start of the serving components, in their fixed order.
#pragma once

#include <chrono>

#include "logging/error.h"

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

}  // namespace korva::service
