// What a session makes of a client's decoded commands, apart from the session and its
// connection: which codes go upstream, and where a skip-time request points.
#pragma once

#include <cstdint>
#include <string>

namespace korva::relay {

// The client codes a non-live session passes upstream unchanged.
bool IsRelayedClientMessageType(int64_t type);

// A skip-time request's target, decimal milliseconds since the Unix epoch as the client
// wrote them (an explicit plus sign allowed).
struct SkipTimeTarget {
  std::string unreadable;  // why the text is not such a number; empty when it is
  int64_t seconds = 0;
  bool tooEarly = false;  // before 2000-01-01 00:00:00 at UTC+8: refused as invalid
};
SkipTimeTarget ReadSkipTime(const std::string& text);

// Local date and time of a Unix second, as the log lines give it.
std::string LocalTimeText(int64_t seconds);

}  // namespace korva::relay
