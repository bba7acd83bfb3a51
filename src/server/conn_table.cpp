/*
 * Keeps the client connections of each device and channel in lists, so that they can be found and
 * closed from outside. Connections enter through AddConn and leave through DelConn; DisconnectConn
 * and CloseAll copy shared pointers under the lock and close after it, because a close can lead
 * back to DelConn, which takes the same non-recursive lock.
 */
#include "server/conn_table.h"

#include <algorithm>
#include <mutex>

#include "logging/format.h"
#include "logging/logger.h"
#include "net/client_connection.h"
#include "server/zlmp_client_connection.h"
#include "server/zlmp_conn_manager.h"
#include "server/zlmp_ws_conn_manager.h"

namespace korva::server {

// Connections may use the tables until exit.
ZLMPConnManager& ProcessZLMPConnManager() {
  static auto* m = new ZLMPConnManager();
  return *m;
}

ZLMPWsConnManager& ProcessZLMPWsConnManager() {
  static auto* m = new ZLMPWsConnManager();
  return *m;
}

std::string zlmpConnTable::Key(const std::string& deviceID, const std::string& channelID) {
  return deviceID + "-" + channelID;
}

void zlmpConnTable::AddConn(const std::string& deviceID, const std::string& channelID,
                            std::shared_ptr<ZLMPClientConnection> conn) {
  const std::string key = Key(deviceID, channelID);
  // Taken now, since `conn` is moved into the table before the log line is written.
  const std::string id = Sprintf("%p", static_cast<const void*>(conn.get()));
  std::shared_ptr<net::ClientConnection> closeNow;  // closed after the lock, as in DisconnectConn
  std::unique_lock g(connTableLock);
  // Read under the lock that CloseAll sets it under: a connection is either in the table for
  // CloseAll's pass or sees the flag here, so none slips between the two.
  if (closingAll) closeNow = conn->Transport();
  connTable[key].push_back(std::move(conn));
  klog::client::Infoln(std::string(tag_) + "AddConn", "deviceID", deviceID, "channelID", channelID, "conn",
                       id);
  g.unlock();
  if (closeNow) closeNow->Close();
}

void zlmpConnTable::DelConn(const std::string& deviceID, const std::string& channelID,
                            const ZLMPClientConnection* conn) {
  const std::string key = Key(deviceID, channelID);
  std::shared_ptr<ZLMPClientConnection> removed;  // released after the lock
  std::unique_lock g(connTableLock);
  auto it = connTable.find(key);
  // An unknown key or connection is no error, so removing the same entry a second time does
  // nothing.
  if (it == connTable.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; });
  if (pos == list.end()) return;
  removed = std::move(*pos);
  list.erase(pos);
  // This destroys the vector behind `list`, which must not be used afterwards.
  if (list.empty()) connTable.erase(it);
  klog::client::Infoln(std::string(tag_) + "DelConn", "deviceID", deviceID, "channelID", channelID, "conn",
                       Sprintf("%p", static_cast<const void*>(conn)), "success");
  g.unlock();
}

size_t zlmpConnTable::DisconnectConn(const std::string& deviceID, const std::string& channelID,
                                     const std::string& userID) {
  const std::string key = Key(deviceID, channelID);
  std::vector<std::shared_ptr<ZLMPClientConnection>> toClose;
  {
    std::unique_lock g(connTableLock);
    if (auto it = connTable.find(key); it != connTable.end()) {
      for (const auto& c : it->second) {
        // A connection without token info matches only the empty `userID`, which selects the whole
        // key.
        if (userID.empty() || (c->TokenInfo() && c->TokenInfo()->UserID == userID)) toClose.push_back(c);
      }
    }
  }
  // The copies in `toClose` keep each connection alive here even if it leaves the table meanwhile.
  for (const auto& c : toClose) c->Kick();
  klog::Infoln(std::string(tag_) + "DisconnectConn", "deviceID", deviceID, "channelID", channelID, "steamID",
               userID, "success");
  return toClose.size();
}

size_t zlmpConnTable::CloseAll() {
  std::vector<std::shared_ptr<net::ClientConnection>> toClose;
  {
    std::unique_lock g(connTableLock);
    // Set in the same locked section as the copy below, and never reset: later arrivals are closed
    // by AddConn.
    closingAll = true;
    for (const auto& [key, list] : connTable) {
      for (const auto& c : list) toClose.push_back(c->Transport());
    }
  }
  for (const auto& t : toClose) t->Close();
  klog::Infoln(std::string(tag_) + "CloseAll", "closed", toClose.size());
  return toClose.size();
}

size_t zlmpConnTable::Count(const std::string& key) {
  std::shared_lock g(connTableLock);
  // Uses find, not operator[], which would insert an empty list while only a shared lock is held.
  auto it = connTable.find(key);
  return it == connTable.end() ? 0 : it->second.size();
}

std::vector<std::string> zlmpConnTable::Keys() {
  std::shared_lock g(connTableLock);
  std::vector<std::string> keys;
  keys.reserve(connTable.size());
  for (const auto& [k, v] : connTable) keys.push_back(k);
  // The hash map has no defined order; sorting makes the snapshots comparable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace korva::server
