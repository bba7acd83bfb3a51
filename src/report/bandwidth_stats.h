// The process-wide table of per-session bandwidth (kbps) that the registration sums
// into the node's load.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korva::report {

class BandwidthStats {
 public:
  // Sets the entry of `name`.
  void ReportBandwidth(const std::string& name, double kbps);
  // Removes the entry of `name`.
  void ReportBandwidthEnd(const std::string& name);
  // The sum of all entries; 0 for an empty table.
  double GetLatestTotalBindwidth() const;
  // The entry of `name`, if any.
  std::optional<double> Get(const std::string& name) const;

 private:
  mutable std::shared_mutex mu_;  // held for one map operation or one summation
  std::map<std::string, double> kbps_;
};

// The process's table; created on first use, never released.
BandwidthStats& GlobalBandwidthStats();

}  // namespace korva::report
