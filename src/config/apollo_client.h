// Client of an Apollo configuration center, over the center's published HTTP interface:
//   GET {meta}/configs/{appId}/{cluster}/{namespace}?releaseKey=K   a namespace's values
//       (200 with {"configurations":{...},"releaseKey":...}; 304 while K is current)
//   GET {meta}/notifications/v2?appId=&cluster=&notifications=[...]  a long poll the center
//       holds up to about 60 s (304: nothing changed; 200: the changed namespaces with
//       their new notification ids)
// Init loads every namespace once (from the backup file when the center cannot be
// reached), then one task long-polls for changes, reads a changed namespace again, keeps
// the backup file up to date and queues a change event; a second task takes the events
// and hands the changed namespace to callbackOnLoadNamespaces. Both run on one strand;
// the callback and file writes run on the blocking pool (the callback asks the agent to
// decrypt, a blocking socket exchange).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/quib_agent_client.h"
#include "logging/error.h"
#include "net/async.h"

namespace korva::config {

struct ApolloNamespace {
  std::string AppID;  // left empty
  std::string NamespaceName;
  std::vector<ApolloProperty> Properties;  // in the order the client lists the keys
};

// One change seen by the long poll. It names the namespace only: the values may be
// secrets, and the handler reads the namespace again anyway.
struct ApolloChangeEvent {
  std::string Namespace;
  int64_t NotificationID = 0;
  std::string ReleaseKey;
};
void AppendValue(std::string& out, const ApolloChangeEvent& e, bool plus);

using apolloCallbackOnLoadNamespaces = std::function<Error(const std::vector<ApolloNamespace>&)>;

class ApolloClient : public std::enable_shared_from_this<ApolloClient> {
 public:
  struct Options {
    net::asio::any_io_executor Executor;       // the two tasks; default: the process context
    net::BlockingPool* Blocking = nullptr;     // callback and file writes; default: the process pool
    net::Duration ConnectTimeout = std::chrono::seconds(3);
    net::Duration LoadTimeout = std::chrono::seconds(10);  // until a namespace read is answered
    net::Duration PollTimeout = std::chrono::seconds(90);  // above the center's hold of a long poll
    std::chrono::milliseconds RetryMin{1000};  // pause after a failed poll, doubled up to RetryMax
    std::chrono::milliseconds RetryMax{32000};
    std::chrono::milliseconds WakePeriod{15000};  // the watch loop's idle wake-up
    std::chrono::milliseconds MinFetchInterval{1000};  // between two fetches of one namespace
    size_t QueueCapacity = 32;
  };
  static std::shared_ptr<ApolloClient> New(Options options);
  static std::shared_ptr<ApolloClient> New() { return New(Options()); }

  apolloCallbackOnLoadNamespaces callbackOnLoadNamespaces;

  // Creates the backup file when missing (the directory must exist), loads the namespaces,
  // watches them, hands them to the callback and starts the watch loop.
  Error Init(const std::string& appID, const std::string& cluster, const std::vector<std::string>& namespaces,
             const std::string& cacheDir, const std::string& metaAddr);

  // Reads the named namespaces from the client's store and passes them to the callback.
  Error loadNamespaceProperties(const std::vector<std::string>& names);

  // The store: a namespace's keys in order, and one value.
  std::vector<std::string> GetKeys(const std::string& ns) const;
  std::string GetValue(const std::string& ns, const std::string& key, const std::string& def) const;

  std::string BackupFile() const;
  std::string MetaAddr() const;

  // Ends both tasks (a poll in flight ends with its request). For tests.
  void Stop();

 private:
  struct NamespaceState {
    std::vector<std::pair<std::string, std::string>> configurations;
    std::string releaseKey;
    int64_t notificationId = -1;
  };

  explicit ApolloClient(Options options);

  Error start(const std::vector<std::string>& namespaces);
  void watch(const std::vector<std::string>& namespaces);
  net::awaitable<void> longPoll();
  net::awaitable<void> watchLoop();
  net::awaitable<void> pushEvent(ApolloChangeEvent e);
  std::string backupText() const;
  std::string notificationsParam() const;

  Options opt_;
  net::asio::strand<net::asio::any_io_executor> strand_;
  std::string appID_, cluster_, meta_, backupFile_;

  mutable std::mutex mu_;  // guards the store
  std::vector<std::string> order_;
  std::map<std::string, NamespaceState> store_;

  // On the strand.
  std::deque<ApolloChangeEvent> events_;
  net::asio::steady_timer eventWake_;
  net::asio::steady_timer spaceWake_;
  net::asio::steady_timer retryWait_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastFetch_;  // by namespace
  bool stopped_ = false;
};

// "127.0.0.1:8080" -> "http://127.0.0.1:8080"; an address with a scheme stays, a trailing
// "/" goes.
std::string NormalizeMetaAddr(std::string addr);

// The process's one client.
ApolloClient& ProcessApolloClient();

}  // namespace korva::config
