/*
 * Builds the configuration record at start-up from the YAML text and the host's network
 * interfaces. LoadConfigInto is the main path: the file is read and decoded into the record, the
 * hardware addresses are collected, fillDefaultConfigFromLocal swaps encrypted texts for the plain
 * ones the agent returns, and the listening addresses are split. The order matters, because the
 * decoded record names the agent's socket and holds the texts to decrypt. An error ends the load
 * at once and leaves the record filled as far as it had got.
 */
#include "config/local_config.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "config/yaml_config.h"
#include "logging/format.h"
#include "logging/plain.h"

namespace korva::config {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Appends pieces of up to 64 KiB until read returns 0, so the size need not be known beforehand
// and files that report none, such as those under /proc, are read whole too.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Errorf("open %s: %s", path, std::strerror(err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A directory opens like a file and fails here: its error, not an empty text.
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return Errorf("read %s: %s", path, std::strerror(err));
    return text;
  }
}

// Joins two lists by interface index: if_nameindex gives the number and name, getifaddrs the
// link-layer type and address. An interface without an AF_PACKET entry stays in the result with
// type 0 and no address.
Result<std::vector<NetInterface>> ListInterfaces() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return Errorf("route ip+net: %s", std::strerror(errno));
  std::vector<NetInterface> out;
  for (auto* p = names; p->if_index != 0; ++p)
    out.push_back({static_cast<int>(p->if_index), p->if_name, 0, {}});
  if_freenameindex(names);

  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(addrs, freeifaddrs);
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    for (auto& nic : out) {
      if (nic.index != ll->sll_ifindex) continue;
      nic.hardware_type = ll->sll_hatype;
      // The reported length can exceed the 8 bytes of sll_addr (an InfiniBand address has 20), so
      // the copy is cut to what the structure holds.
      nic.hardware_addr.assign(ll->sll_addr,
                               ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    }
  }
  // Index order gives HardwareAddrList a stable order, whatever order the system listed the
  // interfaces in.
  std::sort(out.begin(), out.end(),
            [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

std::string HardwareAddrText(const NetInterface& nic) {
  switch (nic.hardware_type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:     // ARPHRD_IP6GRE, missing from glibc's header
      return {};  // the "address" of an IP tunnel is an IP address
    default:
      break;
  }
  // Also true for an empty vector, so an interface without an address leaves here like the
  // loopback with its zero bytes.
  if (std::all_of(nic.hardware_addr.begin(), nic.hardware_addr.end(), [](uint8_t b) { return b == 0; }))
    return {};
  std::string text;
  for (size_t i = 0; i < nic.hardware_addr.size(); ++i) {
    if (i) text.push_back(':');
    text += Sprintf("%02x", nic.hardware_addr[i]);
  }
  return text;
}

std::vector<std::string> parseListeningIP(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.push_back(Trim(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Does nothing unless the mode is "local". The Redis password and the JWT secret go to the agent
// even when empty; the other three only when the file uses them, which for key.password means that
// a certificate path is set.
Error fillDefaultConfigFromLocal(ServiceConfig& c, QuibAgentClient& agent) {
  if (c.ConfigurationCenter != "local") return {};
  agent.SetSocketFileName(c.QuibAgent.Sock);
  // The fields hold the encrypted texts of the file here; they are replaced by the plain ones.
  auto text = [](const crypto::Secret& s) { return std::string(s.view()); };
  std::vector<ApolloProperty> props = {{"redis.password", text(c.Redis.Password.Get())},
                                       {"jwt.secret", text(c.JWT.Secret)}};
  if (!c.WsServerInfo.CertPath.empty())
    props.push_back({"key.password", text(c.WsServerInfo.KeyPassword.Get())});
  if (!c.HttpInfo.KeyPassword.empty()) props.push_back({"api.key.password", text(c.HttpInfo.KeyPassword)});
  if (!c.Redis.SentinelPassword.empty())
    props.push_back({"redis.sentinel_password", text(c.Redis.SentinelPassword.Get())});

  auto result = agent.DecryptApolloProperties(props);
  if (!result.ok()) {
    plog::Println("[config] fillConfigDefaultFromLocal", "quibAgentClient.DecryptApolloProperties failed,",
                  result.error());
    return result.error();
  }
  // These two start empty and are stored after the loop, so a key missing from the answer gives an
  // empty Redis password or signing secret rather than the encrypted text.
  crypto::Secret redis_password;
  crypto::Secret jwt_secret;
  for (auto& p : result.value()) {
    if (p.Key == "redis.password") {
      redis_password = std::move(p.Value);
    } else if (p.Key == "jwt.secret") {
      jwt_secret = std::move(p.Value);
    } else if (p.Key == "key.password") {
      c.WsServerInfo.KeyPassword = std::move(p.Value);
    } else if (p.Key == "api.key.password") {
      c.HttpInfo.KeyPassword = std::move(p.Value);
    } else if (p.Key == "redis.sentinel_password") {
      c.Redis.SentinelPassword = std::move(p.Value);
    }
  }
  c.Redis.Password = std::move(redis_password);
  c.KoxAddr.Addr = c.PaasELBAddr;
  c.VOSKAddr.Addr = c.PaasELBAddr;
  c.QELAddr.Addr = c.PaasELBAddr;
  // All three keys are the same secret, so local mode has nothing to rotate.
  c.JWTKeyPaasStream.Set({jwt_secret, jwt_secret, jwt_secret});
  c.JWTKeyInterface.Set({jwt_secret, jwt_secret, jwt_secret});
  c.JWTKeyInterface.Expire = 120;
  return {};
}

// Every play token, short token and API call is checked with this secret, and a node
// without one would refuse them all while it looks healthy: it does not start instead.
Error RequireSigningSecret(const ServiceConfig& c, const std::string& path) {
  // The key tested is the one fillDefaultConfigFromLocal stored, so this check belongs after that
  // call; in other modes it passes.
  if (c.ConfigurationCenter != "local" || !c.JWTKeyPaasStream.KeyCurrent().empty()) return {};
  return Errorf(
      "jwt.secret is empty in %s: set the signing secret (encrypted for the agent) before starting korva",
      path);
}

Error LoadConfigInto(const std::string& path, ServiceConfig& c, const std::vector<NetInterface>& interfaces,
                     QuibAgentClient& agent) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  std::vector<std::string> unknown;
  if (Error e = DecodeServiceConfig(text.value(), c, &unknown)) return e;
  // Ignored as before, but said: a misspelt key would otherwise leave its setting off.
  for (const auto& key : unknown) plog::Printf("[config] unknown key %s in %s, ignored", key, path);

  // Emptied first, so that loading into the same record again does not list the addresses twice.
  c.HardwareAddrList.clear();
  for (const auto& nic : interfaces) {
    std::string hw = HardwareAddrText(nic);
    plog::Println("mac", nic.index, nic.name, hw);
    if (!hw.empty()) c.HardwareAddrList.push_back(hw);
  }
  // One usable hardware address is required: a host with only loopback and IP tunnels fails here,
  // before the agent is asked.
  if (c.HardwareAddrList.empty()) return Error("no mac");
  if (Error e = fillDefaultConfigFromLocal(c, agent)) return e;

  c.ZLMPService.ListeningIPList = parseListeningIP(c.ZLMPService.ListeningIP);
  c.WsServerInfo.ListeningIPList = parseListeningIP(c.WsServerInfo.ListeningIP);
  plog::Println("ZLMPService.ListeningIPList", c.ZLMPService.ListeningIPList);
  plog::Println("WsServerInfo.ListeningIPList", c.WsServerInfo.ListeningIPList);
  if (c.ZLMPService.ListeningIPList.empty() || c.WsServerInfo.ListeningIPList.empty()) {
    return Error("listening_ip is empty");
  }
  return {};
}

Error LoadConfigFromLocal(const std::string& path) {
  // The file is read before the interfaces are listed, so its errors come first.
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  auto nics = ListInterfaces();
  if (!nics.ok()) return nics.error();
  return LoadConfigInto(path, Global(), nics.value(), ProcessQuibAgentClient());
}

}  // namespace korva::config
