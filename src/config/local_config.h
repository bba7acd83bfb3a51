// Loading of the local configuration file at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/quib_agent_client.h"
#include "config/service_config.h"
#include "logging/error.h"

namespace korva::config {

// The whole file at `path`, or the error of its open or of a read ("read P: Is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

// Reads, decodes and completes the process record from the YAML file at `path`.
Error LoadConfigFromLocal(const std::string& path);

// The same on a record of the caller's, with the caller's interface list and agent
// client (for tests).
struct NetInterface {
  int index = 0;
  std::string name;
  unsigned short hardware_type = 0;  // ARPHRD_*
  std::vector<uint8_t> hardware_addr;
};
Result<std::vector<NetInterface>> ListInterfaces();
Error LoadConfigInto(const std::string& path, ServiceConfig& config,
                     const std::vector<NetInterface>& interfaces, QuibAgentClient& agent);

// The text form of an interface's hardware address, or "" when it has none (no
// link-layer address, all zero bytes, or an IP tunnel whose link-layer address is an IP).
std::string HardwareAddrText(const NetInterface& nic);

// Local-mode completion: secrets through the agent, sibling addresses, signing keys.
Error fillDefaultConfigFromLocal(ServiceConfig& config, QuibAgentClient& agent);

// In local mode: an error naming jwt.secret (and the file at `path`) when the decrypted
// signing secret is empty, the state of the packaged configuration until one is set.
Error RequireSigningSecret(const ServiceConfig& config, const std::string& path);

// Splits "a, b,,c" into {"a", "b", "c"}: empty pieces dropped, the rest trimmed.
std::vector<std::string> parseListeningIP(const std::string& text);

}  // namespace korva::config
