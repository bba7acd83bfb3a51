// Client of the platform agent's decryption socket. Secret settings reach the service
// encrypted; the agent on the same host turns them into plain values. One exchange per
// request: one JSON line out, one JSON answer back, on a new Unix-socket connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "logging/error.h"

namespace korva::config {

struct ApolloProperty {
  std::string Key;
  std::string Value;
};

// A property as the agent decrypted it: the value kept where core dumps leave it out.
struct DecryptedProperty {
  std::string Key;
  crypto::Secret Value;
};

class QuibAgentClient {
 public:
  void SetSocketFileName(std::string path) { socketFileName = std::move(path); }
  const std::string& SocketFileName() const { return socketFileName; }
  // Bounds one exchange, so start-up cannot hang on a silent agent.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sends the properties to the agent and returns the decrypted ones, in the agent's
  // order, with key and value as the agent wrote them.
  Result<std::vector<DecryptedProperty>> DecryptApolloProperties(
      const std::vector<ApolloProperty>& properties);

  // One exchange: sends `request` and a line feed, returns the raw answer (at most
  // 4096 bytes), read until the agent closes or the answer is complete.
  Result<crypto::SecretString> doRequestToAgent(const std::string& request);

 private:
  std::string socketFileName;
  std::chrono::milliseconds timeout_{5000};
};

// The process's one client.
QuibAgentClient& ProcessQuibAgentClient();

}  // namespace korva::config
