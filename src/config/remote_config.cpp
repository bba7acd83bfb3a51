/*
 * Applies namespaces of the configuration center to the service's record. LoadConfigFromApollo
 * installs handleLoadNamespaces as the client's callback, which finds a handler by namespace name;
 * the handlers describe their keys as Field lists and leave the work to apply, which has the agent
 * decrypt the secret ones. JWT secrets take a further step: after the first load a new key becomes
 * active only later, through a timer loop that startWaiter runs. Outside the center region the
 * Redis and RabbitMQ namespaces are ignored, and onAfterLoadedConfigFromApollo decrypts the file's
 * Redis secrets instead.
 */
#include "config/remote_config.h"

#include <ctime>
#include <limits>

#include "config/local_config.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "logging/plain.h"

namespace korva::config {

namespace {

int64_t SystemNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// One property key of a namespace and where its value goes.
struct RemoteConfig::Field {
  // kText and kDecrypt use setText, kInt uses number; apply uses them without a test, so the one
  // that belongs to the kind must be set.
  enum Kind { kText, kInt, kDecrypt };
  const char* key;
  Kind kind;
  // kText and kDecrypt; a decrypted value is passed as a view of the secret it is in.
  std::function<void(std::string_view)> setText;
  std::atomic<int64_t>* number = nullptr;  // kInt
};

bool IsCenterRegion(const std::string& idc) {
  std::string up = idc;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up == "CENTER";
}

// Accepts an optional sign and then digits to the very end: "+80" gives 80, while "", "-", " 80"
// and "80a" are syntax errors.
Result<int64_t> ParseDecimal(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
    // Tests v * 10 + digit > limit without overflowing. For a positive number at v =
    // 922337203685477580 the digit 7 passes, as (limit - 7) / 10 equals v, and 8 does not, as
    // (limit - 8) / 10 is one less. Scanning goes on after an overflow, so a later non-digit is
    // still reported as a syntax error.
    if (v > (limit - static_cast<uint64_t>(c - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (overflow) return Errorf("strconv.Atoi: parsing %q: value out of range", text);
  // 2^63 does not fit int64_t before the negation, so the smallest value is returned directly.
  if (negative)
    return v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Fills in process-wide defaults for options left unset. The object must be owned by a shared_ptr:
// startWaiter calls shared_from_this, and the client's callback holds a weak_ptr to it.
std::shared_ptr<RemoteConfig> RemoteConfig::New(Options options) {
  if (options.Config == nullptr) options.Config = &Global();
  if (options.Agent == nullptr) options.Agent = &ProcessQuibAgentClient();
  if (!options.Now) options.Now = SystemNow;
  if (!options.Executor) options.Executor = net::IoContext().get_executor();
  return std::shared_ptr<RemoteConfig>(new RemoteConfig(std::move(options)));
}

RemoteConfig::RemoteConfig(Options options) : opt_(std::move(options)) {
  handlers_ = {
      {"api_service", &RemoteConfig::handleNamespaceAPIService},
      {"websocket_service", &RemoteConfig::handleNamespaceWsServerInfo},
      {"zlmp_service", &RemoteConfig::handleNamespaceZLMPService},
      {"global.elb.inside", &RemoteConfig::handleNamespaceGlobalElbInside},
      {"paas.rabbitmq", &RemoteConfig::handleNamespacePaasRabbitmq},
      {"paas.redis", &RemoteConfig::handleNamespacePaasRedis},
      {"paas.jwt.stream", &RemoteConfig::handleNamespacePaasJWTStream},
      {"global.jwt.interface", &RemoteConfig::handleNamespaceGlobalJWTInterface},
  };
}

bool RemoteConfig::centerRegion() const {
  return IsCenterRegion(opt_.Config->IDCID);
}

// Stops at the first handler that fails: namespaces before it stay applied and those after it are
// not tried. A name without a handler is only logged.
Error RemoteConfig::handleLoadNamespaces(const std::vector<ApolloNamespace>& namespaces) {
  const char* tag = "[config] handleLoadNamespaces";
  for (const ApolloNamespace& ns : namespaces) {
    auto it = handlers_.find(ns.NamespaceName);
    if (it == handlers_.end()) {
      klog::Debugln(tag, ns.NamespaceName, "handler does not exists");
      continue;
    }
    if (Error e = (this->*(it->second))(ns)) {
      klog::Warnf("%s failed, %s, %s", tag, ns.NamespaceName, e);
      return e;
    }
  }
  return {};
}

// The common steps of every handler: plain and integer keys set their fields in the
// order of the properties (an invalid integer stops there, the fields set before it
// stay set); "decrypt" keys are collected and, when `decrypt` is set, sent to the agent
// (even when none were collected), and the answers for those keys stored.
Error RemoteConfig::apply(const char* tag, const ApolloNamespace& ns, const std::vector<Field>& fields,
                          bool decrypt, const char* success) {
  std::vector<ApolloProperty> collected;
  for (const ApolloProperty& p : ns.Properties) {
    const Field* f = nullptr;
    for (const Field& candidate : fields) {
      if (p.Key == candidate.key) f = &candidate;
    }
    if (f == nullptr) continue;
    switch (f->kind) {
      case Field::kText:
        f->setText(p.Value);
        break;
      case Field::kInt: {
        // A value that is not a number fails the change and leaves the old one in force
        // (set as 0, it made the node advertise port 0).
        auto v = ParseDecimal(p.Value);
        if (v.ok()) f->number->store(v.value());
        if (!v.ok()) {
          klog::Warnf("%s failed, %s, %s", tag, ns.NamespaceName, v.error());
          return v.error();
        }
        break;
      }
      case Field::kDecrypt:
        collected.push_back(p);
        break;
    }
  }
  if (decrypt) {
    // By now the plain and integer fields are set; if the agent fails they stay set, and the
    // secrets keep their former values.
    auto plain = opt_.Agent->DecryptApolloProperties(collected);
    if (!plain.ok()) {
      plog::Println(tag, "quibAgentClient.DecryptApolloProperties failed", plain.error());
      klog::Warnf("%s failed, %s, %s", tag, ns.NamespaceName, plain.error());
      return plain.error();
    }
    for (const DecryptedProperty& p : plain.value()) {
      for (const Field& f : fields) {
        // The kind is tested as well as the key, so an answer cannot overwrite a plain field. A
        // key missing from the answer leaves its secret alone.
        if (f.kind == Field::kDecrypt && p.Key == f.key) f.setText(p.Value.view());
      }
    }
  }
  if (success != nullptr) klog::Debugln(tag, success);
  return {};
}

namespace {

// The function keeps a reference, so the field must outlive it; the handlers pass members of the
// service record and drop the list on return.
std::function<void(std::string_view)> Into(SyncText& field) {
  return [&field](std::string_view v) { field = std::string(v); };
}
std::function<void(std::string_view)> Into(SyncSecret& field) {
  return [&field](std::string_view v) { field = crypto::Secret(v); };
}

}  // namespace

Error RemoteConfig::handleNamespaceAPIService(const ApolloNamespace& ns) {
  ServiceConfig& c = *opt_.Config;
  return apply("[config] handleNamespaceAPIService", ns,
               {{"listening_port", Field::kInt, {}, &c.HttpInfo.Port}}, false, "ok");
}

// key_password is the one secret. The agent is asked even when the namespace lacks that key, so an
// unreachable agent fails this handler after the other fields were set.
Error RemoteConfig::handleNamespaceWsServerInfo(const ApolloNamespace& ns) {
  ServiceConfig& c = *opt_.Config;
  std::vector<Field> fields = {
      {"listening_port", Field::kInt, {}, &c.WsServerInfo.ListeningPort},
      {"cert_path", Field::kText, Into(c.WsServerInfo.CertPath)},
      {"key_path", Field::kText, Into(c.WsServerInfo.KeyPath)},
      {"wan_addr", Field::kText, Into(c.WsServerInfo.WanAddr)},
      {"key_password", Field::kDecrypt, Into(c.WsServerInfo.KeyPassword)},
  };
  return apply("[config] handleNamespaceWsServerInfo", ns, fields, true, "ok");
}

Error RemoteConfig::handleNamespaceZLMPService(const ApolloNamespace& ns) {
  ServiceConfig& c = *opt_.Config;
  return apply("[config] handleNamespaceZLMPService", ns,
               {{"listening_port", Field::kInt, {}, &c.ZLMPService.ListeningPort},
                {"gop_cache_kib", Field::kInt, {}, &c.ZLMPService.GopCacheKiB}},
               false, "ok");
}

Error RemoteConfig::handleNamespaceGlobalElbInside(const ApolloNamespace& ns) {
  ServiceConfig& c = *opt_.Config;
  std::vector<Field> fields = {
      {"global.elb.inside.kox", Field::kText, Into(c.KoxAddr.Addr)},
      {"global.elb.inside.vosk", Field::kText, Into(c.VOSKAddr.Addr)},
      {"global.elb.inside.qel", Field::kText, Into(c.QELAddr.Addr)},
  };
  return apply("[config] handleNamespaceGlobalElbInside", ns, fields, false, " success");
}

Error RemoteConfig::handleNamespacePaasRabbitmq(const ApolloNamespace& ns) {
  const char* tag = "[config] handleNamespacePaasRabbitmq";
  // Outside the center region the record keeps its RabbitMQ values and the load counts as
  // successful.
  if (!centerRegion()) {
    klog::Infoln(tag, "non-center region need use local middleware services");
    return {};
  }
  ServiceConfig& c = *opt_.Config;
  std::vector<Field> fields = {
      {"paas.rabbitmq.addr", Field::kText, Into(c.Rabbitmq.Addr)},
      {"paas.rabbitmq.port", Field::kInt, {}, &c.Rabbitmq.Port},
      {"paas.rabbitmq.user", Field::kText, Into(c.Rabbitmq.User)},
      {"paas.rabbitmq.password", Field::kDecrypt, Into(c.Rabbitmq.Password)},
  };
  return apply(tag, ns, fields, true, " success");
}

Error RemoteConfig::handleNamespacePaasRedis(const ApolloNamespace& ns) {
  const char* tag = "[config] handleNamespacePaasRedis";
  // Elsewhere the Redis values of the file stay; their secrets are still encrypted at this point,
  // and onAfterLoadedConfigFromApollo decrypts them.
  if (!centerRegion()) {
    klog::Infoln(tag, "non-center region need use local middleware services");
    return {};
  }
  ServiceConfig& c = *opt_.Config;
  std::vector<Field> fields = {
      {"paas.redis.addr", Field::kText, Into(c.Redis.Host)},
      {"paas.redis.port", Field::kInt, {}, &c.Redis.Port},
      {"paas.redis.auth", Field::kDecrypt, Into(c.Redis.Password)},
      {"paas.redis.sentinels", Field::kText, Into(c.Redis.Sentinels)},
      {"paas.redis.master_name", Field::kText, Into(c.Redis.MasterName)},
      {"paas.redis.sentinel_auth", Field::kDecrypt, Into(c.Redis.SentinelPassword)},
  };
  return apply(tag, ns, fields, true, "ok");
}

// The last argument picks the waiter that watches JWTKeyPaasStream, so it must match the record
// passed.
Error RemoteConfig::handleNamespacePaasJWTStream(const ApolloNamespace& ns) {
  return handleJWTNamespace("[config] handleNamespacePaasJWTStream", ns, opt_.Config->JWTKeyPaasStream,
                            "paas.jwt.stream.secret.current", "paas.jwt.stream.secret.old", true);
}

Error RemoteConfig::handleNamespaceGlobalJWTInterface(const ApolloNamespace& ns) {
  return handleJWTNamespace("[config] handleNamespaceGlobalJWTInterface", ns, opt_.Config->JWTKeyInterface,
                            "global.jwt.interface.secret.current", "global.jwt.interface.secret.old", false);
}

// The JWT handlers: both keys decrypted, stored together, then the rotation. The first
// key (KeyCurrent still empty) is used at once everywhere; a later change leaves Key as
// it is for kKeyRotationDelay seconds, counted from the newest change.
Error RemoteConfig::handleJWTNamespace(const char* tag, const ApolloNamespace& ns, JWTKeyConfig& keys,
                                       const char* currentKey, const char* oldKey, bool stream) {
  // The locals start from the stored keys, so a change that brings one key keeps the other.
  // Decrypted values go to the locals and not to the record: if the agent fails nothing has
  // changed, and otherwise both keys are stored in one call.
  const JWTKeyConfig::Keys before = keys.Get();
  crypto::Secret current = before.KeyCurrent;
  crypto::Secret old = before.KeyOld;
  std::vector<Field> fields = {
      {currentKey, Field::kDecrypt, [&current](std::string_view v) { current = crypto::Secret(v); }},
      {oldKey, Field::kDecrypt, [&old](std::string_view v) { old = crypto::Secret(v); }},
  };
  if (Error e = apply(tag, ns, fields, true, nullptr)) return e;
  keys.SetCurrentAndOld(std::move(current), std::move(old));
  // Looks at the keys from before the store, since the record's own KeyCurrent may be filled by
  // now. With a delay of D seconds, a change at time T sets the timestamp to T + D, and a further
  // change at T + 5 sets it to T + 5 + D.
  if (!before.KeyCurrent.empty()) {
    keys.setEffectiveTimestamp(opt_.Now() + kKeyRotationDelay);
  } else {
    // No key was in use before, so there is nothing to wait for. As long as loads bring no current
    // key this branch runs again, which the flag in startWaiter allows for.
    keys.SetKeyToCurrent();
    startWaiter(stream);
  }
  klog::Debugln(tag, "ok");
  return {};
}

// One waiter per key record for the life of the process. A waiter that is already
// running serves every later first load of its record as well: a second one would only
// repeat its checks.
void RemoteConfig::startWaiter(bool stream) {
  std::atomic<bool>& started = stream ? streamWaiter_ : interfaceWaiter_;
  // exchange sets the flag and reads its old value in one step, so of two simultaneous calls only
  // one starts a loop.
  if (started.exchange(true)) return;
  // The loop has no exit and holds a shared_ptr, so the object stays alive as long as the loop
  // does.
  auto loop = [self = shared_from_this(), stream]() -> net::awaitable<void> {
    net::asio::steady_timer timer(co_await net::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(self->opt_.RotationPeriod);
      co_await timer.async_wait(net::kNoThrow);
      if (stream) {
        self->updateJWTKeyPaasStreamByEffectiveTimestamp();
      } else {
        self->updateJWTKeyInterfaceByEffectiveTimestamp();
      }
    }
  };
  net::Spawn(opt_.Executor, loop,
             stream ? "[config] updateJWTKeyPaasStreamByEffectiveTimestamp"
                    : "[config] updateJWTKeyInterfaceByEffectiveTimestamp");
}

void RemoteConfig::updateJWTKeyPaasStreamByEffectiveTimestamp() {
  JWTKeyConfig& keys = opt_.Config->JWTKeyPaasStream;
  if (!keys.takeDueSwitch(opt_.Now(), kKeySwitchPushedAhead)) return;
  keys.SetKeyToCurrent();
  klog::Debugln("[config] updateJWTKeyPaasStreamByEffectiveTimestamp", "lastest key takes effect");
}

void RemoteConfig::updateJWTKeyInterfaceByEffectiveTimestamp() {
  JWTKeyConfig& keys = opt_.Config->JWTKeyInterface;
  if (!keys.takeDueSwitch(opt_.Now(), kKeySwitchPushedAhead)) return;
  keys.SetKeyToCurrent();
  klog::Debugln("[config] updateJWTKeyInterfaceByEffectiveTimestamp", "lastest key takes effect");
}

// Decrypts the Redis secrets in place, so it must run once per loaded file: a second run would
// send the agent plain values.
Error RemoteConfig::onAfterLoadedConfigFromApollo() {
  ServiceConfig& c = *opt_.Config;
  if (centerRegion()) return {};
  // Still the encrypted texts of the file here.
  std::vector<ApolloProperty> props;
  if (const crypto::Secret stored = c.Redis.Password.Get(); !stored.empty())
    props.push_back({"redis.password", std::string(stored.view())});
  if (const crypto::Secret stored = c.Redis.SentinelPassword.Get(); !stored.empty())
    props.push_back({"redis.sentinel_password", std::string(stored.view())});
  // Without stored secrets the agent is not asked, so it need not be reachable.
  if (props.empty()) return {};
  auto plain = opt_.Agent->DecryptApolloProperties(props);
  if (!plain.ok()) {
    plog::Println("[config] onAfterLoadedConfigFromApollo", "quibAgentClient.DecryptApolloProperties failed,",
                  plain.error());
    return plain.error();
  }
  for (auto& p : plain.value()) {
    if (p.Key == "redis.password") c.Redis.Password = std::move(p.Value);
    if (p.Key == "redis.sentinel_password") c.Redis.SentinelPassword = std::move(p.Value);
  }
  return {};
}

// The socket name and the callback must be set before Init, because Init hands the loaded
// namespaces to the callback and the handlers need the agent. `remote` must be owned by a
// shared_ptr, or the weak pointer is empty and the callback does nothing.
Error LoadConfigFromApollo(RemoteConfig& remote, ApolloClient& client) {
  ServiceConfig& c = remote.Config();
  remote.Agent().SetSocketFileName(c.QuibAgent.Sock);
  // Weak, so the client does not keep the handlers alive; once they are gone a change is dropped
  // without an error.
  std::weak_ptr<RemoteConfig> handlers = remote.weak_from_this();
  client.callbackOnLoadNamespaces = [handlers](const std::vector<ApolloNamespace>& list) -> Error {
    auto r = handlers.lock();
    return r ? r->handleLoadNamespaces(list) : Error();
  };
  const apolloConfig& a = c.Apollo;
  if (Error e = client.Init(a.AppID, a.Cluster, a.Namespaces, a.CacheDir, a.MetaAddr)) return e;

  c.ZLMPService.ListeningIPList = parseListeningIP(c.ZLMPService.ListeningIP);
  c.WsServerInfo.ListeningIPList = parseListeningIP(c.WsServerInfo.ListeningIP);
  plog::Println("ZLMPService.ListeningIPList", c.ZLMPService.ListeningIPList);
  plog::Println("WsServerInfo.ListeningIPList", c.WsServerInfo.ListeningIPList);
  if (c.ZLMPService.ListeningIPList.empty() || c.WsServerInfo.ListeningIPList.empty()) {
    return Error("listening_ip is empty");
  }
  if (Error e = remote.onAfterLoadedConfigFromApollo()) return e;
  c.JWTKeyInterface.Expire = 60;
  return {};
}

Error LoadConfigFromApollo() {
  // Made on the first call and never destroyed, so the client's callback can still lock its weak
  // pointer during process exit.
  static std::shared_ptr<RemoteConfig>* remote = new std::shared_ptr<RemoteConfig>(RemoteConfig::New());
  return LoadConfigFromApollo(**remote, ProcessApolloClient());
}

}  // namespace korva::config
