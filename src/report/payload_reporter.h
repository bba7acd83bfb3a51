// The node's registration with the local agent: every 5 seconds (1 second after a
// failure), until the shutdown, its identity, addresses, ports and load.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "report/bandwidth_stats.h"
#include "report/quib_agent_api.h"

namespace korva::report {

class PayloadReporterV2 : public std::enable_shared_from_this<PayloadReporterV2> {
 public:
  // On the clock seam.
  static constexpr net::Duration kPeriod = std::chrono::seconds(5);
  static constexpr net::Duration kRetry = std::chrono::seconds(1);

  // Starts the registration loop (Run) in its own task and returns at once.
  void Start();
  // The registration loop itself; returns once `stopped` is seen.
  net::awaitable<void> Run();

  // The registration for a load in kbps; every other value is read from the
  // configuration now, so changed ports and addresses appear in the next one.
  std::map<std::string, std::string> makeRequest(double load) const;
  // Builds the registration and sends it. Any answer with status 200 and a JSON body is
  // a success; its code and message are not looked at.
  net::awaitable<Error> doWrite(double load) const;

  // The loop runs while this is false; the shutdown sets it, so that no registration
  // starts while the node is going away.
  std::atomic<bool> stopped{false};
  // The last registration's outcome (false before the first): whether the agent answers.
  std::atomic<bool> lastRegistered{false};

  // Seams for tests, set before Start.
  const BandwidthStats* stats = &GlobalBandwidthStats();
  const QuibAgentClientWrapper* agent = &DefaultQuibAgentClient();
};

std::shared_ptr<PayloadReporterV2> NewPayloadReporterV2();

}  // namespace korva::report
