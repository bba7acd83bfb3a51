// Disconnect requests of the API: the clients of the given device channels (of one user,
// or of all) are closed on every stream server's connection table, after the answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/async.h"

namespace korva::api {

struct MqVodDisconectMessageDataChannel {
  std::string DeviceID;
  std::string ChannelID;  // the channel number in decimal
  std::string UserID;
};

struct MqVodDisconectMessageData {
  std::vector<MqVodDisconectMessageDataChannel> Channels;
};

// One server's connection table: closes the connections listed under device and
// channel whose user is `userID` (all of them when it is empty); returns how many.
using DisconnectTable = std::function<size_t(const std::string& deviceID, const std::string& channelID,
                                             const std::string& userID)>;

// The tables a disconnect request goes through, in their order: the WebSocket server's,
// then the ZLMP TCP server's.
std::vector<DisconnectTable> DisconnectTables();

class mqMsgHandlerVodDisconect {
 public:
  explicit mqMsgHandlerVodDisconect(std::vector<DisconnectTable> tables) : tables_(std::move(tables)) {}

  // Works through the channels in order (every table for a channel, then the next
  // channel) and returns the number of connections closed. The tables only search and
  // post the closes: it returns at once.
  size_t HandleVodDisconect(const MqVodDisconectMessageData& msg) const;

 private:
  std::vector<DisconnectTable> tables_;
};

}  // namespace korva::api
