#include "config/yaml_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "logging/format.h"

namespace korva::config {
namespace {

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return n.Tag() == "!" ? "!!str" : "!!scalar";
  }
}

class Decoder {
 public:
  // The mapping under `key`, or none when the key is missing or null.
  Error Mapping(const YAML::Node& parent, const char* key, std::optional<YAML::Node>& out) {
    out.reset();
    if (!parent.IsMap()) return {};
    note(parent, key);
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return {};
    if (!n.IsMap()) return Mismatch(n, "config record");
    out.emplace(n);
    return {};
  }

  Error Text(const YAML::Node& m, const char* key, std::string& field) {
    note(m, key);
    YAML::Node n = m[key];
    if (!n.IsDefined()) return {};
    if (n.IsNull()) {
      field.clear();
      return {};
    }
    if (!n.IsScalar()) return Mismatch(n, "string");
    field = n.Scalar();
    return {};
  }

  Error Int(const YAML::Node& m, const char* key, int64_t& field) {
    note(m, key);
    YAML::Node n = m[key];
    if (!n.IsDefined()) return {};
    if (n.IsNull()) {
      field = 0;
      return {};
    }
    if (!n.IsScalar() || n.Tag() == "!") return Mismatch(n, "int64");
    int64_t v = 0;
    if (!YAML::convert<int64_t>::decode(n, v)) return Mismatch(n, "int64");
    field = v;
    return {};
  }

  // Settings the configuration center may change at run time.
  // Secrets in the file are encrypted texts: they become secrets once the agent decrypted
  // them, but are held as such from the start.
  Error Text(const YAML::Node& m, const char* key, crypto::Secret& field) {
    std::string v(field.view());
    if (Error e = Text(m, key, v)) return e;
    field = std::move(v);
    return {};
  }
  Error Text(const YAML::Node& m, const char* key, SyncSecret& field) {
    crypto::Secret v = field.Get();
    if (Error e = Text(m, key, v)) return e;
    field = std::move(v);
    return {};
  }

  // Settings the configuration center may change at run time.
  Error Text(const YAML::Node& m, const char* key, SyncText& field) {
    // Starts from the present value because the inner Text leaves `v` alone when the key is
    // missing, and `v` is written back either way. Get and the assignment lock separately, so
    // nothing else may change the field in between.
    std::string v = field.Get();
    if (Error e = Text(m, key, v)) return e;
    field = std::move(v);
    return {};
  }

  // Lets DecodeInto write d.Int for plain and atomic fields alike; the field's type picks the
  // overload.
  Error Int(const YAML::Node& m, const char* key, std::atomic<int64_t>& field) {
    return AtomicInt(m, key, field);
  }

  Error AtomicInt(const YAML::Node& m, const char* key, std::atomic<int64_t>& field) {
    int64_t v = field.load();
    if (Error e = Int(m, key, v)) return e;
    field.store(v);
    return {};
  }

  Error Bool(const YAML::Node& m, const char* key, bool& field) {
    note(m, key);
    YAML::Node n = m[key];
    if (!n.IsDefined()) return {};
    if (n.IsNull()) {
      field = false;
      return {};
    }
    bool v = false;
    if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<bool>::decode(n, v)) return Mismatch(n, "bool");
    field = v;
    return {};
  }

  Error List(const YAML::Node& m, const char* key, std::vector<std::string>& field) {
    note(m, key);
    YAML::Node n = m[key];
    if (!n.IsDefined()) return {};
    if (n.IsNull()) {
      field.clear();
      return {};
    }
    if (!n.IsSequence()) return Mismatch(n, "[]string");
    std::vector<std::string> v;
    for (const auto& item : n) {
      if (item.IsNull()) {
        v.emplace_back();
      } else if (item.IsScalar()) {
        v.push_back(item.Scalar());
      } else {
        return Mismatch(item, "string");
      }
    }
    field = std::move(v);
    return {};
  }

  // The keys of `root` and of the sections read from it that no field asked for, as
  // "key" or "section.key", in the file's order.
  std::vector<std::string> Unknown(const YAML::Node& root) const {
    std::vector<std::string> out;
    for (const auto& kv : root) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
      if (!asked(root, key)) {
        out.push_back(key);
        continue;
      }
      if (!kv.second.IsMap()) continue;
      for (const auto& inner : kv.second) {
        const std::string k = inner.first.IsScalar() ? inner.first.Scalar() : std::string("?");
        if (!asked(kv.second, k)) out.push_back(key + "." + k);
      }
    }
    return out;
  }

 private:
  void note(const YAML::Node& m, const char* key) {
    for (auto& [node, keys] : asked_) {
      if (node.is(m)) {
        keys.emplace_back(key);
        return;
      }
    }
    asked_.emplace_back(m, std::vector<std::string>{key});
  }
  bool asked(const YAML::Node& m, const std::string& key) const {
    for (const auto& [node, keys] : asked_) {
      if (node.is(m)) return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
    return false;
  }

  std::vector<std::pair<YAML::Node, std::vector<std::string>>> asked_;

  static Error Mismatch(const YAML::Node& n, const char* into) {
    std::string value = n.IsScalar() ? n.Scalar() : std::string();
    return Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s `%s` into %s", n.Mark().line + 1,
                  KindName(n), value, into);
  }
};

#define KORVA_TRY(expr)               \
  do {                                \
    if (Error e_ = (expr)) return e_; \
  } while (0)

Error DecodeInto(const YAML::Node& root, ServiceConfig& c, Decoder& d);

}  // namespace

Error DecodeServiceConfig(const std::string& yaml_text, ServiceConfig& c, std::vector<std::string>* unknown) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return {};
  if (!root.IsMap()) {
    return Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal document into config record",
                  root.Mark().line + 1);
  }
  try {
    Decoder d;
    Error e = DecodeInto(root, c, d);
    if (!e && unknown != nullptr) *unknown = d.Unknown(root);
    return e;
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

namespace {

Error DecodeInto(const YAML::Node& root, ServiceConfig& c, Decoder& d) {
  std::optional<YAML::Node> m;

  KORVA_TRY(d.Mapping(root, "log", m));
  if (m) {
    KORVA_TRY(d.AtomicInt(*m, "level", c.Log.Level));
    KORVA_TRY(d.Text(*m, "path", c.Log.Path));
    KORVA_TRY(d.Int(*m, "size", c.Log.Size));
    KORVA_TRY(d.Int(*m, "max_files", c.Log.MaxFiles));
    KORVA_TRY(d.Int(*m, "max_total_mib", c.Log.MaxTotalMiB));
    KORVA_TRY(d.Int(*m, "max_rate_kib", c.Log.MaxRateKiB));
  }
  KORVA_TRY(d.Text(root, "configuration_center", c.ConfigurationCenter));
  KORVA_TRY(d.Bool(root, "enable_report_bandwidth", c.EnabelReportBandwidth));
  KORVA_TRY(d.Bool(root, "enable_url_short_token", c.EnableUrlShortToken));
  KORVA_TRY(d.Mapping(root, "wsserver", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "listening_ip", c.WsServerInfo.ListeningIP));
    KORVA_TRY(d.Int(*m, "listening_port", c.WsServerInfo.ListeningPort));
    KORVA_TRY(d.Int(*m, "ws_listening_port", c.WsServerInfo.WsListeningPort));
    KORVA_TRY(d.Text(*m, "external_ip", c.WsServerInfo.ExternaleIP));
    KORVA_TRY(d.Text(*m, "wan_addr", c.WsServerInfo.WanAddr));
    KORVA_TRY(d.Text(*m, "lan_addr", c.WsServerInfo.LanAddr));
    KORVA_TRY(d.Text(*m, "cert_path", c.WsServerInfo.CertPath));
    KORVA_TRY(d.Text(*m, "key_path", c.WsServerInfo.KeyPath));
    KORVA_TRY(d.Text(*m, "key_password", c.WsServerInfo.KeyPassword));
  }
  KORVA_TRY(d.Mapping(root, "zlmp_service", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "listening_ip", c.ZLMPService.ListeningIP));
    KORVA_TRY(d.Int(*m, "listening_port", c.ZLMPService.ListeningPort));
    KORVA_TRY(d.Text(*m, "external_ip", c.ZLMPService.ExternaleIP));
    KORVA_TRY(d.Text(*m, "wan_addr", c.ZLMPService.WanAddr));
    KORVA_TRY(d.Text(*m, "lan_addr", c.ZLMPService.LanAddr));
    KORVA_TRY(d.Int(*m, "max_pending_per_ip", c.ZLMPService.MaxPendingPerIP));
    KORVA_TRY(d.Int(*m, "max_pending", c.ZLMPService.MaxPending));
    KORVA_TRY(d.Int(*m, "max_sessions", c.ZLMPService.MaxSessions));
    KORVA_TRY(d.Int(*m, "gop_cache_kib", c.ZLMPService.GopCacheKiB));
  }
  KORVA_TRY(d.Mapping(root, "http", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "lan_addr", c.HttpInfo.LanAddr));
    KORVA_TRY(d.Int(*m, "listening_port", c.HttpInfo.Port));
    KORVA_TRY(d.Text(*m, "cert_path", c.HttpInfo.CertPath));
    KORVA_TRY(d.Text(*m, "key_path", c.HttpInfo.KeyPath));
    KORVA_TRY(d.Text(*m, "key_password", c.HttpInfo.KeyPassword));
    KORVA_TRY(d.Int(*m, "max_connections", c.HttpInfo.MaxConnections));
  }
  KORVA_TRY(d.Int(root, "trace_port", c.TracePort));
  KORVA_TRY(d.Text(root, "idc_id", c.IDCID));
  KORVA_TRY(d.Text(root, "isp_operator", c.ISPOperator));
  KORVA_TRY(d.Mapping(root, "quib_agent", m));
  if (m) KORVA_TRY(d.Text(*m, "sock", c.QuibAgent.Sock));
  KORVA_TRY(d.Mapping(root, "agent_api_service", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "listening_ip", c.Agent.Addr));
    KORVA_TRY(d.Int(*m, "listening_port", c.Agent.Port));
  }
  KORVA_TRY(d.Text(root, "paas_elb_addr", c.PaasELBAddr));
  KORVA_TRY(d.Mapping(root, "jwt", m));
  if (m) KORVA_TRY(d.Text(*m, "secret", c.JWT.Secret));
  KORVA_TRY(d.Mapping(root, "apollo", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "app_id", c.Apollo.AppID));
    KORVA_TRY(d.Text(*m, "cluster", c.Apollo.Cluster));
    KORVA_TRY(d.List(*m, "namespaces", c.Apollo.Namespaces));
    KORVA_TRY(d.Text(*m, "cache_dir", c.Apollo.CacheDir));
    KORVA_TRY(d.Text(*m, "meta_addr", c.Apollo.MetaAddr));
  }
  KORVA_TRY(d.Mapping(root, "redis", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "username", c.Redis.UserName));
    KORVA_TRY(d.Text(*m, "password", c.Redis.Password));
    KORVA_TRY(d.Text(*m, "ip", c.Redis.Host));
    KORVA_TRY(d.Int(*m, "port", c.Redis.Port));
    KORVA_TRY(d.Text(*m, "sentinels", c.Redis.Sentinels));
    KORVA_TRY(d.Text(*m, "master_name", c.Redis.MasterName));
    KORVA_TRY(d.Text(*m, "sentinel_password", c.Redis.SentinelPassword));
  }
  KORVA_TRY(d.Mapping(root, "rabbitmq", m));
  if (m) {
    KORVA_TRY(d.Text(*m, "ip", c.Rabbitmq.Addr));
    KORVA_TRY(d.Int(*m, "port", c.Rabbitmq.Port));
    KORVA_TRY(d.Text(*m, "username", c.Rabbitmq.User));
    KORVA_TRY(d.Text(*m, "password", c.Rabbitmq.Password));
  }
  return {};
}

}  // namespace

}  // namespace korva::config
