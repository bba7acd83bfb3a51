/*
 * Guards one flag and its time with a mutex, so of several simultaneous claims only one returns
 * true.
 */
#include "relay/key_frame_requests.h"

namespace korva::relay {

bool KeyFrameRequests::Claim() {
  const auto now = net::Clock::now();
  std::lock_guard g(mu_);
  if (asked_ && now - askedAt_ < kKeyFrameRequestPatience) return false;
  asked_ = true;
  askedAt_ = now;
  return true;
}

void KeyFrameRequests::Settled() {
  std::lock_guard g(mu_);
  asked_ = false;
}

}  // namespace korva::relay
