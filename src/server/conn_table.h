// A stream server's table of identified client connections, by device and channel, for
// the disconnect requests of the API: one class, one instance per server (ZLMPConnManager
// for the ZLMP TCP server, ZLMPWsConnManager for the WebSocket server), each writing its
// lines under its own name. One lock guards the table; it is held only while the table is
// changed or searched, so the close handlers of the connections that DisconnectConn
// closes (they remove themselves) never wait for it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korva::server {

class ZLMPClientConnection;

class zlmpConnTable {
 public:
  zlmpConnTable(const zlmpConnTable&) = delete;
  zlmpConnTable& operator=(const zlmpConnTable&) = delete;

  // "<device>-<channel>".
  static std::string Key(const std::string& deviceID, const std::string& channelID);

  // Appends the connection under its key (a connection added twice is listed twice).
  void AddConn(const std::string& deviceID, const std::string& channelID,
               std::shared_ptr<ZLMPClientConnection> conn);
  // Removes the first entry that is `conn`; the key goes with its last connection.
  void DelConn(const std::string& deviceID, const std::string& channelID, const ZLMPClientConnection* conn);
  // Closes every connection under the key whose token's user is `userID` (every one when
  // `userID` is empty), their sessions ending as kicked; returns how many. The transports
  // are closed after the lock is released; each connection then leaves the table through
  // its close handler.
  size_t DisconnectConn(const std::string& deviceID, const std::string& channelID, const std::string& userID);
  // Shutdown: closes every connection in the table, as DisconnectConn does, and from now
  // on each one added is closed as it enters. Returns the number closed now.
  size_t CloseAll();

  // Snapshots for diagnostics and tests.
  size_t Count(const std::string& key);
  std::vector<std::string> Keys();

 protected:
  // `tag`: the origin of the table's log lines ("[ZLMPConnManager]").
  explicit zlmpConnTable(const char* tag) : tag_(tag) {}
  ~zlmpConnTable() = default;

 private:
  const char* tag_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ZLMPClientConnection>>> connTable;
  std::shared_mutex connTableLock;
  bool closingAll = false;  // under connTableLock
};

}  // namespace korva::server
