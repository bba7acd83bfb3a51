// The YAML configuration file, decoded into the record and completed as start-up does in
// local mode: the secrets through a local agent that gives them back as they are, the
// listening addresses, the signing secret's check, the sentinel list.
#include "config/yaml_config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/local_config.h"
#include "config_common/echo_agent.h"
#include "logging/logger.h"
#include "playurl/redis_sentinel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva;
  static config::QuibAgentClient agent;
  static const bool quiet = [] {
    logging::Default().SetLevel(logging::kFatal);
    return true;
  }();
  (void)quiet;
  config::ServiceConfig c;
  std::vector<std::string> unknown;
  const Error e =
      config::DecodeServiceConfig(std::string(reinterpret_cast<const char*>(data), size), c, &unknown);
  if (e) {
    if (e.text().empty()) std::abort();
    return 0;
  }
  // The file names the agent's socket: the local one stands in for whatever it says.
  c.QuibAgent.Sock = fuzzing::EchoAgent();
  if (Error fe = config::fillDefaultConfigFromLocal(c, agent); fe && fe.text().empty()) std::abort();
  // A piece of white space only stays as an empty entry, on purpose: only the split runs.
  (void)config::parseListeningIP(c.ZLMPService.ListeningIP);
  if (Error se = config::RequireSigningSecret(c, "korva.yaml"); se && se.text().empty()) std::abort();
  if (!c.Redis.Sentinels.empty()) {
    auto list = playurl::ParseSentinels(c.Redis.Sentinels.Get());
    if (!list.ok() && list.error().text().empty()) std::abort();
  }
  return 0;
}
