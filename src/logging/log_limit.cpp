/*
 * Counts repeated events under a mutex: LogOnce searches its short list of kinds, and EverySecond
 * compares steady-clock times.
 */
#include "logging/log_limit.h"

namespace korva::logging {

bool LogOnce::First(std::string_view kind) {
  std::lock_guard g(mu_);
  for (Entry& e : entries_) {
    if (e.kind == kind) {
      ++e.suppressed;
      return false;
    }
  }
  entries_.push_back({kind, 0});
  return true;
}

std::string LogOnce::Summary() const {
  std::lock_guard g(mu_);
  std::string out;
  for (const Entry& e : entries_) {
    if (e.suppressed == 0) continue;
    if (!out.empty()) out += ", ";
    out.append(e.kind);
    out += ' ';
    out += std::to_string(e.suppressed);
  }
  return out;
}

uint64_t LogOnce::Suppressed() const {
  std::lock_guard g(mu_);
  uint64_t n = 0;
  for (const Entry& e : entries_) n += e.suppressed;
  return n;
}

bool EverySecond::Allow(uint64_t& skipped, Clock::time_point now) {
  std::lock_guard g(mu_);
  // any_ lets the first event through whatever last_ holds. Events at 0 s, 0.4 s and 1 s give a
  // line, a count, then a line with skipped = 1.
  if (any_ && now - last_ < std::chrono::seconds(1)) {
    ++skipped_;
    return false;
  }
  any_ = true;
  last_ = now;
  skipped = skipped_;
  skipped_ = 0;
  return true;
}

}  // namespace korva::logging
