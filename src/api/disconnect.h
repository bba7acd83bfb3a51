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
// channel whose user is `userID` (all of them when it is empty).
using DisconnectTable =
    std::function<void(const std::string& deviceID, const std::string& channelID, const std::string& userID)>;

// The tables a disconnect request goes through, in their order: the WebSocket server's,
// then the ZLMP TCP server's.
std::vector<DisconnectTable> DisconnectTables();

class mqMsgHandlerVodDisconect {
 public:
  explicit mqMsgHandlerVodDisconect(std::vector<DisconnectTable> tables,
                                    net::asio::any_io_executor ex = net::IoContext().get_executor())
      : tables_(std::move(tables)), ex_(std::move(ex)) {}

  // Starts a task that works through the channels in order (every table for a channel,
  // then the next channel) and returns at once.
  void HandleVodDisconect(MqVodDisconectMessageData msg) const;

 private:
  std::vector<DisconnectTable> tables_;
  net::asio::any_io_executor ex_;
};

}  // namespace korva::api
