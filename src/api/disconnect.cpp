/*
 * Closes device connections in the background: the handler copies its work into a task, which
 * calls each server's table for each requested channel. The tables are plain functions, so the
 * handler knows nothing of the servers behind them.
 */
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
        // The manager is looked up when the table is called, not when the list is built.
        server::ProcessZLMPWsConnManager().DisconnectConn(deviceID, channelID, userID);
      });
  tables.emplace_back(
      [](const std::string& deviceID, const std::string& channelID, const std::string& userID) {
        server::ProcessZLMPConnManager().DisconnectConn(deviceID, channelID, userID);
      });
  return tables;
}

void mqMsgHandlerVodDisconect::HandleVodDisconect(MqVodDisconectMessageData msg) const {
  // The task owns copies of the tables and the message, so it does not depend on this handler's
  // lifetime.
  net::Spawn(
      ex_,
      [tables = tables_, msg = std::move(msg)]() -> net::awaitable<void> {
        for (const auto& ch : msg.Channels) {
          for (const auto& table : tables) table(ch.DeviceID, ch.ChannelID, ch.UserID);
          klog::Infoln("[mqMsgHandlerVodDisconect] HandleVodDisconect", ch.DeviceID, ch.ChannelID, ch.UserID);
        }
        co_return;
      },
      "[mqMsgHandlerVodDisconect] HandleVodDisconect");
}

}  // namespace korva::api
