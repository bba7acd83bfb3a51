// Start of the serving components, in their fixed order.
#pragma once

namespace korva::service {

// Starts every serving component and returns once all are started; a component that
// cannot start ends the process.
void Start();

}  // namespace korva::service
