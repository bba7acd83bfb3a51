// The key-frame request policy of a shared live pull: a viewer joining a started stream
// needs an I frame, and asks the inner server for one (0x0209) unless a request is already
// outstanding (written, no I frame since, younger than the patience): one request serves
// every viewer joining before the next I frame. From any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "net/clock.h"

namespace korva::relay {

// How long one key-frame request stands for the viewers who join after it. The inner
// server answers with its next video frame (40 ms at 25 fps); a request it lost or
// ignored must not leave later viewers waiting for the stream's own next I frame (often
// several seconds away), while a server that never answers gets at most one a second. On
// the clock seam.
inline constexpr auto kKeyFrameRequestPatience = std::chrono::seconds(1);

class KeyFrameRequests {
 public:
  // Whether a newcomer's request is to be written now; if so it is outstanding from here.
  bool Claim();
  // An I frame came from the inner server, or the claimed request could not be written:
  // nothing is outstanding, the next newcomer asks again.
  void Settled();

 private:
  std::mutex mu_;
  bool asked_ = false;
  net::Clock::time_point askedAt_;
};

}  // namespace korva::relay
