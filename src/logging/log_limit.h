// Bounds on what an outsider can make the log say. LogOnce keeps one connection's repeated
// lines to the first of each kind and counts the rest (the counts go into the connection's
// close line); EverySecond keeps a line that any number of connections can trigger (a
// refusal at accept) to one a second, with the number of events it stood for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korva::logging {

class LogOnce {
 public:
  // True for the first line of `kind`; false, and counted, for every later one. `kind`
  // names the line in Summary and must outlive this object (a literal).
  bool First(std::string_view kind);
  // The suppressed lines: "<kind> <count>" joined by ", ", in first-seen order; empty
  // when nothing was suppressed.
  std::string Summary() const;
  uint64_t Suppressed() const;

 private:
  struct Entry {
    std::string_view kind;
    uint64_t suppressed = 0;
  };
  mutable std::mutex mu_;  // the client side and the data path log from different threads
  std::vector<Entry> entries_;
};

class EverySecond {
 public:
  using Clock = std::chrono::steady_clock;
  // True when this event gets its line: the first one, and then the first one at least a
  // second after the last line. `skipped` is the number of events since that last line
  // that got none.
  bool Allow(uint64_t& skipped, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  bool any_ = false;
  Clock::time_point last_{};
  uint64_t skipped_ = 0;
};

}  // namespace korva::logging
