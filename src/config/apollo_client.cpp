#include "config/apollo_client.h"
// g++ 12 at -O2 sees Asio's coroutine-frame allocation and its sized delete side by side
// once the fetch coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "config/apollo_answers.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "net/http_client.h"

namespace korva::config {

namespace asio = net::asio;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kStartTag = "[ApolloClient] start";
constexpr const char* kPollTag = "[ApolloClient] longPoll";

// Percent-encodes everything but the unreserved characters, for paths and queries.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char so that both hex indexes stay within 0 to 15, for UTF-8 bytes too: '/'
  // is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// `unreachable` separates a dead center from a bad answer: start() stops asking after the first,
// but goes on to the next namespace after the second.
struct FetchResult {
  Error err;                 // no answer, or one that cannot be used
  bool unreachable = false;  // no answer at all
  int status = 0;            // 200 (or 404: no such namespace, taken as empty), 304 (unchanged)
  apollo::LoadedNamespace loaded;
};

net::awaitable<FetchResult> Fetch(std::string url, net::Duration connectTimeout,
                                  net::Duration responseTimeout) {
  net::HTTPClient http;
  http.SetConnectTimeout(connectTimeout);
  http.SetResponseTimeout(responseTimeout);
  const std::string method = "GET";
  net::HTTPResponse res = co_await http.Do(method, url);
  FetchResult out;
  out.status = res.status;
  if (res.err) {
    out.err = res.err;
    out.unreachable = true;
  } else if (res.status == 200) {
    auto d = apollo::DecodeConfigAnswer(res.body);
    if (d.ok()) {
      out.loaded = std::move(d.value());
    } else {
      out.err = d.error();
    }
  } else if (res.status != 304 && res.status != 404) {
    out.err = Errorf("GET %q: status %d", url, res.status);
  }
  co_return out;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  // An empty file yields an empty text, not an error; start() then finds no JSON object in it.
  ss << in.rdbuf();
  return ss.str();
}

// Written beside the file and renamed over it, so a crash never leaves half a backup.
// Readable by the service's user only: the namespaces hold the encrypted secrets.
Error WriteBackup(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover would keep its mode
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errorf("write %s: %s", tmp, std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("rename %s: %s", tmp, std::strerror(errno));
  return {};
}

}  // namespace

// `plus` selects the form with field names. Without it, namespace app with id 7 and key r1 is
// written as "{app 7 r1}".
void AppendValue(std::string& out, const ApolloChangeEvent& e, bool plus) {
  if (plus) {
    AppendF(out, "{Namespace:%s NotificationID:%d ReleaseKey:%s}", e.Namespace, e.NotificationID,
            e.ReleaseKey);
  } else {
    AppendF(out, "{%s %d %s}", e.Namespace, e.NotificationID, e.ReleaseKey);
  }
}

std::string NormalizeMetaAddr(std::string addr) {
  // An address that already names a scheme keeps it. Trailing slashes go because the request paths
  // add their own.
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  return addr;
}

std::shared_ptr<ApolloClient> ApolloClient::New(Options options) {
  // The defaults must be filled in before construction, since the constructor builds its strand
  // from the executor.
  if (!options.Executor) options.Executor = net::IoContext().get_executor();
  if (options.Blocking == nullptr) options.Blocking = &net::DefaultBlockingPool();
  // The object must be owned by a shared_ptr, because Init, watch, Stop and watchLoop call
  // shared_from_this().
  return std::shared_ptr<ApolloClient>(new ApolloClient(std::move(options)));
}

// `opt_` has to be initialised before `strand_`, which reads its executor. The timers are bound to
// the strand, so their waits complete there.
ApolloClient::ApolloClient(Options options)
    : opt_(std::move(options)),
      strand_(asio::make_strand(opt_.Executor)),
      eventWake_(strand_),
      spaceWake_(strand_),
      retryWait_(strand_) {}

std::string ApolloClient::BackupFile() const {
  std::lock_guard lk(mu_);
  return backupFile_;
}

std::string ApolloClient::MetaAddr() const {
  std::lock_guard lk(mu_);
  return meta_;
}

// Returns copies in stored order; an unknown namespace gives an empty list, just like one without
// keys.
std::vector<std::string> ApolloClient::GetKeys(const std::string& ns) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> keys;
  auto it = store_.find(ns);
  if (it == store_.end()) return keys;
  for (const auto& kv : it->second.configurations) keys.push_back(kv.first);
  return keys;
}

// `def` is returned for an unknown namespace or key, but a key stored with an empty value returns
// that empty text.
std::string ApolloClient::GetValue(const std::string& ns, const std::string& key,
                                   const std::string& def) const {
  std::lock_guard lk(mu_);
  auto it = store_.find(ns);
  if (it == store_.end()) return def;
  for (const auto& kv : it->second.configurations) {
    if (kv.first == key) return kv.second;
  }
  return def;
}

// Writes the layout that start() reads back: namespaces, then each name with its release key and
// configurations. Notification ids are not saved.
std::string ApolloClient::backupText() const {
  std::lock_guard lk(mu_);
  json j = json::object();
  j["appId"] = appID_;
  j["cluster"] = cluster_;
  // Taken after the other members are set: ordered_json keeps members in a vector, so adding one
  // to `j` later could invalidate this reference. `c` below follows the same rule.
  json& all = j["namespaces"] = json::object();
  for (const std::string& name : order_) {
    auto it = store_.find(name);
    if (it == store_.end()) continue;
    json ns = json::object();
    ns["releaseKey"] = it->second.releaseKey;
    json& c = ns["configurations"] = json::object();
    for (const auto& [k, v] : it->second.configurations) c[k] = v;
    all[name] = std::move(ns);
  }
  return apollo::DumpJSON(j) + "\n";
}

std::string ApolloClient::notificationsParam() const {
  std::lock_guard lk(mu_);
  json list = json::array();
  for (const std::string& name : order_) {
    json n = json::object();
    n["namespaceName"] = name;
    auto it = store_.find(name);
    // -1 stands for a namespace with no stored state.
    n["notificationId"] = it == store_.end() ? int64_t{-1} : it->second.notificationId;
    list.push_back(std::move(n));
  }
  return apollo::DumpJSON(list);
}

Error ApolloClient::Init(const std::string& appID, const std::string& cluster,
                         const std::vector<std::string>& namespaces, const std::string& cacheDir,
                         const std::string& metaAddr) {
  const char* tag = "[ApolloClient] Init";
  {
    std::lock_guard lk(mu_);
    appID_ = appID;
    cluster_ = cluster;
    meta_ = NormalizeMetaAddr(metaAddr);
    // An empty directory names the working directory, as for the other files.
    backupFile_ = (cacheDir.empty() ? std::string() : cacheDir + "/") + Sprintf(".%s_%s", appID, cluster);
  }
  // The backup file must exist; its directory is not created.
  int fd = ::open(backupFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = Errorf("open %s: %s", backupFile_, std::strerror(errno));
    klog::Warnf("%s failed, %s", tag, e);
    return e;
  }
  ::close(fd);

  if (Error e = start(namespaces)) {
    klog::Warnf("%s failed, %s", tag, e);
    return e;
  }
  watch(namespaces);
  if (Error e = loadNamespaceProperties(namespaces)) {
    klog::Warnf("%s failed, %s", tag, e);
    return e;
  }
  net::Spawn(
      strand_, [self = shared_from_this()]() { return self->watchLoop(); }, "[ApolloClient] watch");
  return {};
}

// The first load, on the calling thread (start-up): every namespace from the center;
// once the center cannot be reached, the rest from the backup file.
Error ApolloClient::start(const std::vector<std::string>& namespaces) {
  // Sized up front so that each namespace keeps its own slot, matched by index in the second loop.
  std::vector<FetchResult> results(namespaces.size());
  {
    // A private context: run() returns when the coroutine has finished, so the load works without
    // the client's executor running, and capturing locals by reference is valid.
    asio::io_context ctx;
    auto load = [&]() -> net::awaitable<void> {
      Error down;
      for (size_t i = 0; i < namespaces.size(); ++i) {
        // Once a request gets no answer, the remaining namespaces inherit that error without being
        // asked for.
        if (down) {
          results[i].err = down;
          continue;
        }
        const std::string url =
            Sprintf("%s/configs/%s/%s/%s", meta_, Escape(appID_), Escape(cluster_), Escape(namespaces[i]));
        results[i] = co_await Fetch(url, opt_.ConnectTimeout, opt_.LoadTimeout);
        if (results[i].unreachable) down = results[i].err;  // the rest would only wait as long
      }
    };
    net::Spawn(ctx, load, kStartTag);
    ctx.run();
  }

  bool fromCenter = false;
  std::optional<json> backup;
  Error backupErr;
  for (size_t i = 0; i < namespaces.size(); ++i) {
    const std::string& name = namespaces[i];
    FetchResult& r = results[i];
    NamespaceState st;
    // Stored state is built for each namespace separately, so one start can mix fresh content with
    // saved content.
    if (!r.err) {
      if (r.status == 404)
        klog::Warnf("%s namespace %s not found at %s, taken as empty", kStartTag, name, meta_);
      st.configurations = std::move(r.loaded.configurations);
      st.releaseKey = std::move(r.loaded.releaseKey);
      fromCenter = true;
    } else {
      // The two variables make the file be read at most once, and only if some namespace failed.
      // The empty file that Init creates on a first run ends up as "holds no backup".
      if (!backup && !backupErr) {
        auto text = ReadFile(backupFile_);
        if (!text.ok()) {
          backupErr = text.error();
        } else {
          json j = json::parse(text.value(), nullptr, false);
          // A failed parse gives a discarded value, which is not an object, so it takes the error
          // branch as well.
          if (j.is_object()) {
            backup = std::move(j);
          } else {
            backupErr = Errorf("%s holds no backup", backupFile_);
          }
        }
      }
      const json* saved = nullptr;
      if (backup) {
        auto all = backup->find("namespaces");
        if (all != backup->end() && all->is_object()) {
          auto it = all->find(name);
          if (it != all->end() && it->is_object()) saved = &*it;
        }
      }
      // A single namespace with neither an answer nor a saved copy fails the whole start.
      if (saved == nullptr) {
        return Errorf("load namespace %s: %s; no copy of it in the backup file %s", name, r.err, backupFile_);
      }
      auto c = saved->find("configurations");
      if (c != saved->end() && c->is_object()) st.configurations = apollo::DecodeConfigurations(*c);
      auto rk = saved->find("releaseKey");
      if (rk != saved->end() && rk->is_string()) st.releaseKey = rk->get<std::string>();
      klog::Warnf("%s namespace %s from the backup file %s, the center failed: %s", kStartTag, name,
                  backupFile_, r.err);
    }
    std::lock_guard lk(mu_);
    // `order_` and `store_` must hold the same names. The test keeps a name listed twice from
    // entering `order_` twice.
    if (!store_.count(name)) order_.push_back(name);
    store_[name] = std::move(st);
  }
  // One fresh namespace is enough to rewrite the backup. The text covers the whole store, so
  // namespaces restored from the old file are kept. A failed write is only logged, as the values
  // are already in memory.
  if (fromCenter) {
    if (Error e = WriteBackup(backupFile_, backupText())) klog::Warnf("%s failed, %s", kStartTag, e);
  }
  return {};
}

void ApolloClient::watch(const std::vector<std::string>& namespaces) {
  {
    std::lock_guard lk(mu_);
    for (const std::string& name : namespaces) {
      // Names loaded by start() are already present and keep their state; a new one gets an empty
      // state and its place in the poll list together.
      if (!store_.count(name)) {
        order_.push_back(name);
        store_[name];
      }
    }
    if (order_.empty()) return;  // nothing to ask about: the center refuses an empty list
  }
  net::Spawn(
      strand_, [self = shared_from_this()]() { return self->longPoll(); }, kPollTag);
}

void ApolloClient::Stop() {
  // Posted so that the flag and timers change on the strand, whichever thread calls. Stop
  // therefore returns before the loops end. Cancelling wakes waiting loops, but an HTTP request in
  // progress is left to finish or time out.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->eventWake_.cancel();
    self->spaceWake_.cancel();
    self->retryWait_.cancel();
  });
}

net::awaitable<void> ApolloClient::longPoll() {
  auto retry = opt_.RetryMin;
  while (!stopped_) {
    const std::string url = Sprintf("%s/notifications/v2?appId=%s&cluster=%s&notifications=%s", meta_,
                                    Escape(appID_), Escape(cluster_), Escape(notificationsParam()));
    net::HTTPClient http;
    http.SetConnectTimeout(opt_.ConnectTimeout);
    http.SetResponseTimeout(opt_.PollTimeout);
    const std::string method = "GET";
    net::HTTPResponse res = co_await http.Do(method, url);
    if (stopped_) break;

    Error failure;
    if (res.err) {
      failure = res.err;
    } else if (res.status == 200) {
      auto decoded = apollo::DecodeNotifications(res.body);
      std::vector<std::pair<std::string, int64_t>> changes;
      if (decoded.ok()) {
        changes = std::move(decoded.value());
      } else {
        failure = decoded.error();
      }
      for (const auto& [name, id] : changes) {
        std::string releaseKey;
        {
          std::lock_guard lk(mu_);
          auto it = store_.find(name);
          if (it == store_.end()) continue;  // not one of ours
          releaseKey = it->second.releaseKey;
        }
        // A center that answers every poll at once is not asked for one namespace more
        // than once a second.
        const auto now = std::chrono::steady_clock::now();
        auto& last = lastFetch_[name];
        if (now - last < opt_.MinFetchInterval) {
          retryWait_.expires_after(opt_.MinFetchInterval - (now - last));
          co_await retryWait_.async_wait(net::kNoThrow);
          if (stopped_) break;
        }
        last = std::chrono::steady_clock::now();
        std::string cfgURL =
            Sprintf("%s/configs/%s/%s/%s", meta_, Escape(appID_), Escape(cluster_), Escape(name));
        if (!releaseKey.empty()) cfgURL += "?releaseKey=" + Escape(releaseKey);
        FetchResult r = co_await Fetch(cfgURL, opt_.ConnectTimeout, opt_.LoadTimeout);
        if (r.err) {
          failure = r.err;  // the notification id stays, so the next poll answers at once
          continue;
        }
        bool changed = false;
        {
          std::lock_guard lk(mu_);
          NamespaceState& st = store_[name];
          st.notificationId = id;
          if (r.status != 304) {
            changed = st.configurations != r.loaded.configurations;
            st.configurations = std::move(r.loaded.configurations);
            st.releaseKey = std::move(r.loaded.releaseKey);
          }
        }
        if (!changed) continue;
        const std::string path = BackupFile();
        const std::string text = backupText();
        // Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.
        auto write = [path, text] { return WriteBackup(path, text); };
        Error we = co_await opt_.Blocking->Run(std::move(write));
        if (we) klog::Warnf("%s failed, %s", kPollTag, we);
        ApolloChangeEvent ev;
        ev.Namespace = name;
        ev.NotificationID = id;
        {
          std::lock_guard lk(mu_);
          ev.ReleaseKey = store_[name].releaseKey;
        }
        co_await pushEvent(std::move(ev));
      }
    } else if (res.status != 304) {
      failure = Errorf("GET notifications: status %d", res.status);
    }

    if (!failure) {
      retry = opt_.RetryMin;
      continue;
    }
    klog::Warnf("%s failed, %s", kPollTag, failure);
    retryWait_.expires_after(retry);
    co_await retryWait_.async_wait(net::kNoThrow);
    retry = std::min(retry * 2, opt_.RetryMax);
  }
}

net::awaitable<void> ApolloClient::pushEvent(ApolloChangeEvent e) {
  // Tested again after each wake-up, as the timer can end by expiry, by a freed place or by Stop.
  // Nothing suspends between test and wait, so a cancel on the strand cannot slip in between.
  while (events_.size() >= opt_.QueueCapacity && !stopped_) {
    spaceWake_.expires_after(std::chrono::hours(24));
    co_await spaceWake_.async_wait(net::kNoThrow);
  }
  // After Stop the event is discarded, since watchLoop no longer takes any.
  if (stopped_) co_return;
  events_.push_back(std::move(e));
  // Wakes an idle watchLoop; if it is busy, this has no effect and it finds the event on its next
  // pass.
  eventWake_.cancel();
}

net::awaitable<void> ApolloClient::watchLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (events_.empty()) {
      eventWake_.expires_after(opt_.WakePeriod);
      co_await eventWake_.async_wait(net::kNoThrow);
      continue;  // the periodic wake-up does nothing
    }
    ApolloChangeEvent ev = std::move(events_.front());
    events_.pop_front();
    spaceWake_.cancel();
    klog::Debugf("%s: %+v\n", "[ApolloClient] handleEvent", ev);
    const std::string name = ev.Namespace;
    auto handle = [self, name] {
      std::vector<std::string> names;
      names.push_back(name);
      return self->loadNamespaceProperties(names);
    };
    Error e = co_await opt_.Blocking->Run(std::move(handle));
    if (e) {
      klog::Warnf("%s failed, %s", "[ApolloClient] handleEvent", e);
    } else {
      klog::Infof("%s namespace %s release %s applied", "[ApolloClient] handleEvent", name, ev.ReleaseKey);
    }
  }
}

// Passes the store's current content, not a snapshot from the event: two queued events for one
// namespace may both deliver the newer values. Init calls it directly and fails on its error.
Error ApolloClient::loadNamespaceProperties(const std::vector<std::string>& names) {
  const char* tag = "[ApolloClient] loadNamespaceProperties";
  klog::Debugln(tag, "namespaces", names);
  std::vector<ApolloNamespace> list;
  for (const std::string& name : names) {
    std::vector<std::string> keys = GetKeys(name);
    klog::Debugln(tag, name, keys);
    ApolloNamespace ns;
    ns.NamespaceName = name;
    for (const std::string& k : keys) ns.Properties.push_back({k, GetValue(name, k, "")});
    list.push_back(std::move(ns));
  }
  // Without a callback the load counts as successful, so the callback must be set before Init to
  // receive the initial values. It is called without the mutex held and may use the getters.
  if (!callbackOnLoadNamespaces) return {};
  if (Error e = callbackOnLoadNamespaces(list)) {
    klog::Warnf("%s failed, %v, %s", tag, names, e);
    return e;
  }
  return {};
}

ApolloClient& ProcessApolloClient() {
  // Created on first use and not freed, so the reference stays valid during static destruction at
  // exit.
  static std::shared_ptr<ApolloClient>* client = new std::shared_ptr<ApolloClient>(ApolloClient::New());
  return **client;
}

}  // namespace korva::config
