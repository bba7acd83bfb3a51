// The configuration center's values as they become settings. The input is a list of
// namespaces as the center's client hands them over: a line "[name]" starts a namespace,
// each other line is "key=value" (the value runs to the line's end). The first line is
// the region (idc_id), which decides whether the center's Redis and RabbitMQ keys apply.
// Secret keys go through a local agent that gives the values back as they are; then the
// settings are read as start-up reads them (the sentinel list) and the key rotation runs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/remote_config.h"
#include "config_common/echo_agent.h"
#include "logging/logger.h"
#include "playurl/redis_sentinel.h"

namespace {

using korva::config::ApolloNamespace;
using korva::config::ApolloProperty;

std::vector<ApolloNamespace> namespacesOf(std::string_view text, std::string& region) {
  std::vector<ApolloNamespace> out;
  bool first = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      region = std::string(line);
      first = false;
    } else if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back(ApolloNamespace{"", std::string(line.substr(1, line.size() - 2)), {}});
    } else if (!out.empty()) {
      const size_t eq = line.find('=');
      out.back().Properties.push_back(
          ApolloProperty{std::string(line.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1))});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva;
  static config::QuibAgentClient agent = [] {
    logging::Default().SetLevel(logging::kFatal);
    config::QuibAgentClient a;
    a.SetSocketFileName(fuzzing::EchoAgent());
    return a;
  }();
  std::string region;
  const auto namespaces = namespacesOf(std::string_view(reinterpret_cast<const char*>(data), size), region);

  net::asio::io_context ctx;  // the key-rotation waiters are started on it, never run
  config::ServiceConfig c;
  c.IDCID = region;
  c.ZLMPService.ListeningPort = 1554;
  auto remote =
      config::RemoteConfig::New({&c, &agent, [] { return int64_t{1800000000}; }, ctx.get_executor()});
  const Error e = remote->handleLoadNamespaces(namespaces);
  if (e && e.text().empty()) std::abort();

  // A port is a number once it is taken, whatever its text was: the last one given wins.
  const std::string* port = nullptr;
  for (const ApolloNamespace& ns : namespaces) {
    if (ns.NamespaceName != "zlmp_service") continue;
    for (const ApolloProperty& p : ns.Properties) {
      if (p.Key == "listening_port") port = &p.Value;
    }
  }
  if (port != nullptr && !e) {
    auto v = config::ParseDecimal(*port);
    if (!v.ok() || c.ZLMPService.ListeningPort.load() != v.value()) std::abort();
  }
  if (!c.Redis.Sentinels.empty()) {
    auto list = playurl::ParseSentinels(c.Redis.Sentinels.Get());
    if (!list.ok() && list.error().text().empty()) std::abort();
  }
  remote->updateJWTKeyPaasStreamByEffectiveTimestamp();
  remote->updateJWTKeyInterfaceByEffectiveTimestamp();
  return 0;
}
