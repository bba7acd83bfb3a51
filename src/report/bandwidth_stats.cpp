/*
 * Keeps a map from name to kbps under a reader-writer lock: changes take it exclusively, while
 * sums and lookups share it and can run side by side.
 */
#include "report/bandwidth_stats.h"

#include <mutex>

namespace korva::report {

void BandwidthStats::ReportBandwidth(const std::string& name, double kbps) {
  std::unique_lock lk(mu_);
  // Replaces an earlier value, so a name counts once in the sum.
  kbps_[name] = kbps;
}

void BandwidthStats::ReportBandwidthEnd(const std::string& name) {
  std::unique_lock lk(mu_);
  kbps_.erase(name);
}

double BandwidthStats::GetLatestTotalBindwidth() const {
  std::shared_lock lk(mu_);
  double sum = 0;
  for (const auto& [name, kbps] : kbps_) sum += kbps;
  return sum;
}

std::optional<double> BandwidthStats::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = kbps_.find(name);
  if (it == kbps_.end()) return std::nullopt;
  return it->second;
}

BandwidthStats& GlobalBandwidthStats() {
  static auto* stats = new BandwidthStats();
  return *stats;
}

}  // namespace korva::report
