/*
 * Keeps the identified TCP client connections in lists keyed by device and channel, and closes
 * them on request. DisconnectConn and CloseAll only close transports; the entries leave through
 * DelConn, which a connection calls from its own close handling. Transports are closed after
 * connTableLock is given up, so nothing that Close sets off can wait for a lock its caller still
 * holds.
 */
#include "server/zlmp_conn_manager.h"

#include <algorithm>
#include <mutex>

#include "logging/format.h"
#include "logging/logger.h"
#include "net/tcp_connection.h"
#include "server/zlmp_connection.h"

namespace korva::server {

ZLMPConnManager& ProcessZLMPConnManager() {
  static auto* m = new ZLMPConnManager();  // connections may use it until exit
  return *m;
}

// Device abc with channel 3 gives abc-3, the joined form that Count expects.
std::string ZLMPConnManager::Key(const std::string& deviceID, const std::string& channelID) {
  return deviceID + "-" + channelID;
}

void ZLMPConnManager::AddConn(const std::string& deviceID, const std::string& channelID,
                              std::shared_ptr<ZLMPConnection> conn) {
  const std::string key = Key(deviceID, channelID);
  const std::string id = Sprintf("%p", static_cast<const void*>(conn.get()));
  std::shared_ptr<net::TCPConnection> closeNow;  // closed after the lock, as in DisconnectConn
  std::unique_lock g(connTableLock);
  // CloseAll sets closingAll under this same lock, so a connection is either in the table when
  // CloseAll collects or is closed here. The transport has to be fetched before conn is moved into
  // the list.
  if (closingAll) closeNow = conn->Transport();
  connTable[key].push_back(std::move(conn));
  klog::Infoln("[ZLMPConnManager]AddConn", "deviceID", deviceID, "channelID", channelID, "conn", id);
  g.unlock();
  if (closeNow) closeNow->Close();
}

// Matches by pointer, so other connections of the same device and channel stay. An unknown key or
// connection is ignored without a log line.
void ZLMPConnManager::DelConn(const std::string& deviceID, const std::string& channelID,
                              const ZLMPConnection* conn) {
  const std::string key = Key(deviceID, channelID);
  std::shared_ptr<ZLMPConnection> removed;  // released after the lock
  std::unique_lock g(connTableLock);
  auto it = connTable.find(key);
  if (it == connTable.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; });
  if (pos == list.end()) return;
  removed = std::move(*pos);
  list.erase(pos);
  // An emptied list goes together with its key, so Keys does not name channels whose last
  // connection was removed.
  if (list.empty()) connTable.erase(it);
  klog::Infoln("[ZLMPConnManager]DelConn", "deviceID", deviceID, "channelID", channelID, "conn",
               Sprintf("%p", static_cast<const void*>(conn)), "success");
  g.unlock();
}

void ZLMPConnManager::DisconnectConn(const std::string& deviceID, const std::string& channelID,
                                     const std::string& userID) {
  const std::string key = Key(deviceID, channelID);
  std::vector<std::shared_ptr<net::TCPConnection>> toClose;
  {
    std::unique_lock g(connTableLock);
    if (auto it = connTable.find(key); it != connTable.end()) {
      for (const auto& c : it->second) {
        // An empty userID selects each connection under the key; otherwise the token's UserID must
        // match, and a connection without token info is passed over.
        if (userID.empty() || (c->TokenInfo() && c->TokenInfo()->UserID == userID)) toClose.push_back(c->Transport());
      }
    }
  }
  for (const auto& t : toClose) t->Close();
  klog::Infoln("[ZLMPConnManager]DisconnectConn", "deviceID", deviceID, "channelID", channelID, "steamID", userID,
               "success");
}

size_t ZLMPConnManager::CloseAll() {
  std::vector<std::shared_ptr<net::TCPConnection>> toClose;
  {
    std::unique_lock g(connTableLock);
    closingAll = true;
    for (const auto& [key, list] : connTable) {
      for (const auto& c : list) toClose.push_back(c->Transport());
    }
  }
  for (const auto& t : toClose) t->Close();
  klog::Infoln("[ZLMPConnManager]CloseAll", "closed", toClose.size());
  return toClose.size();
}

size_t ZLMPConnManager::Count(const std::string& key) {
  std::shared_lock g(connTableLock);
  // Unlike operator[], find adds no entry for a missing key, so the shared lock is enough.
  auto it = connTable.find(key);
  return it == connTable.end() ? 0 : it->second.size();
}

std::vector<std::string> ZLMPConnManager::Keys() {
  std::shared_lock g(connTableLock);
  std::vector<std::string> keys;
  keys.reserve(connTable.size());
  for (const auto& [k, v] : connTable) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace korva::server
