#include "api/disconnect.h"

#include "logging/logger.h"
#include "server/zlmp_conn_manager.h"
#include "server/zlmp_ws_conn_manager.h"

namespace korva::api {

std::vector<DisconnectTable> DisconnectTables() {
  std::vector<DisconnectTable> tables;
  // The WebSocket server's table first, then the ZLMP TCP server's.
  tables.emplace_back(
      [](const std::string& deviceID, const std::string& channelID, const std::string& userID) {
        return server::ProcessZLMPWsConnManager().DisconnectConn(deviceID, channelID, userID);
      });
  tables.emplace_back(
      [](const std::string& deviceID, const std::string& channelID, const std::string& userID) {
        return server::ProcessZLMPConnManager().DisconnectConn(deviceID, channelID, userID);
      });
  return tables;
}

size_t mqMsgHandlerVodDisconect::HandleVodDisconect(const MqVodDisconectMessageData& msg) const {
  size_t closed = 0;
  for (const auto& ch : msg.Channels) {
    for (const auto& table : tables_) closed += table(ch.DeviceID, ch.ChannelID, ch.UserID);
    klog::Infoln("[mqMsgHandlerVodDisconect] HandleVodDisconect", ch.DeviceID, ch.ChannelID, ch.UserID);
  }
  return closed;
}

}  // namespace korva::api
