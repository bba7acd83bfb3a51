// Remote mode: the configuration record is completed from the namespaces of the
// configuration center and follows their changes while the service runs; secret values
// are decrypted through the agent; the two signing-key records rotate (a new play-stream
// key is used at once, the key of the service's own outgoing tokens switches 600 s after
// a change, so that the agent can learn the new key first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/apollo_client.h"
#include "config/quib_agent_client.h"
#include "config/service_config.h"
#include "logging/error.h"
#include "net/async.h"

namespace korva::config {

inline constexpr int64_t kKeyRotationDelay = 600;            // seconds from a key change to the switch of Key
inline constexpr int64_t kKeySwitchPushedAhead = 864000000;  // after a switch: no switch pending

class RemoteConfig : public std::enable_shared_from_this<RemoteConfig> {
 public:
  struct Options {
    ServiceConfig* Config = nullptr;      // default: Global()
    QuibAgentClient* Agent = nullptr;     // default: ProcessQuibAgentClient()
    std::function<int64_t()> Now;         // Unix seconds; default: the system clock
    net::asio::any_io_executor Executor;  // the key-rotation waiters; default: the process context
    std::chrono::milliseconds RotationPeriod{1000};
  };
  static std::shared_ptr<RemoteConfig> New(Options options);
  static std::shared_ptr<RemoteConfig> New() { return New(Options()); }

  // Hands each namespace to its handler; stops at the first failing one.
  Error handleLoadNamespaces(const std::vector<ApolloNamespace>& namespaces);

  Error handleNamespaceAPIService(const ApolloNamespace& ns);
  Error handleNamespaceWsServerInfo(const ApolloNamespace& ns);
  Error handleNamespaceZLMPService(const ApolloNamespace& ns);
  Error handleNamespaceGlobalElbInside(const ApolloNamespace& ns);
  Error handleNamespacePaasRabbitmq(const ApolloNamespace& ns);
  Error handleNamespacePaasRedis(const ApolloNamespace& ns);
  Error handleNamespacePaasJWTStream(const ApolloNamespace& ns);
  Error handleNamespaceGlobalJWTInterface(const ApolloNamespace& ns);

  // Outside the central region the local file's Redis password is decrypted here.
  Error onAfterLoadedConfigFromApollo();

  // One check of each key-rotation waiter: a pending switch whose moment has passed
  // makes Key take KeyCurrent.
  void updateJWTKeyPaasStreamByEffectiveTimestamp();
  void updateJWTKeyInterfaceByEffectiveTimestamp();

  ServiceConfig& Config() const { return *opt_.Config; }
  QuibAgentClient& Agent() const { return *opt_.Agent; }

 private:
  struct Field;
  using Handler = Error (RemoteConfig::*)(const ApolloNamespace&);

  explicit RemoteConfig(Options options);
  bool centerRegion() const;
  Error apply(const char* tag, const ApolloNamespace& ns, const std::vector<Field>& fields, bool decrypt,
              const char* success);
  Error handleJWTNamespace(const char* tag, const ApolloNamespace& ns, JWTKeyConfig& keys,
                           const char* currentKey, const char* oldKey, bool stream);
  void startWaiter(bool stream);

  Options opt_;
  std::map<std::string, Handler> handlers_;
  std::atomic<bool> streamWaiter_{false};
  std::atomic<bool> interfaceWaiter_{false};
};

// Completes the record from the configuration center and keeps following it.
Error LoadConfigFromApollo(RemoteConfig& remote, ApolloClient& client);
// The same for the process: Global(), the process's agent client and Apollo client.
Error LoadConfigFromApollo();

// True when `idc_id` names the central region ("CENTER" in any letter case).
bool IsCenterRegion(const std::string& idc);

// Decimal text to integer, as the center's values are written: an optional sign and
// digits only. An invalid or out-of-range text gives 0 and an error.
Result<int64_t> ParseDecimal(const std::string& text);

}  // namespace korva::config
