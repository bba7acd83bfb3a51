// The table of shared live pullers: live viewers of the same device channel and stream
// type share one upstream pull. The first viewer's registration creates the puller and
// starts it in a task of its own; later viewers become further consumers (the puller then
// asks the inner server for a key frame); the puller is stopped and forgotten when its
// last consumer leaves. Sessions in the other play modes own a puller of their own and do
// not use this table.
//
// The table's lock is held only while the table is read or changed, never across a
// network wait: a puller's start, its stop (which waits for a start still connecting) and
// the key-frame request of a newcomer run after it is released. A puller leaves the table
// under the lock as its last consumer leaves, so a newcomer never joins a puller being
// stopped; it gets a new one, which may start while the old one stops.
//
// A puller whose link has ended never delivers again: the next viewer of its key replaces
// it with a new puller. The ended one is kept aside, apart from the table, until its own
// consumers (told of the end) have left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/rsa_helper.h"
#include "logging/error.h"
#include "net/async.h"
#include "relay/zlmp_message_dispatcher.h"
#include "relay/zlmp_puller.h"

namespace korva::relay {

struct LiveZLMPPullerRegisterParams {
  std::string DeviceID;
  int64_t ChannelID = 0;
  int64_t StreamType = 0;
  std::string InnerAddr;   // the inner server, host:port
  std::string StreamName;  // sessions pass their device ID
  std::string Token;       // a play token (a short token has been resolved by then)
  std::string ConsumerName;
  ZLMPConsumerCallbackOnZLMPMessage ConsumerCallback;
  // A consumer of shared frames; when set, it is registered instead of ConsumerCallback.
  ZLMPConsumer ConsumerOnMessage;
  const crypto::RSAHelper* RSAHelper = nullptr;  // null: the process's helper
  // Where the consumer's callback runs (for example the session's strand); unset: the
  // puller's io context.
  std::optional<net::asio::any_io_executor> ConsumerExecutor;
  // Bytes the consumer takes at once when it joins a started stream: the group of pictures
  // the puller keeps, when it fits (0: none; the consumer waits for the next I frame).
  int64_t GroupBudget = 0;
};

struct LiveZLMPPullerUnregisterParams {
  std::string DeviceID;
  int64_t ChannelID = 0;
  int64_t StreamType = 0;
  std::string ConsumerName;
};

struct liveZLMPPuller {
  std::string deviceID;
  int64_t channelID = 0;
  int64_t streamType = 0;
  std::shared_ptr<ZLMPPuller> zlmpPuller;
};

// Told the puller a consumer is attached to, before the consumer is registered, so a
// session knows its puller (to send commands, to read the media password) before the
// first message reaches it.
using LiveZLMPPullerNotification = std::function<void(const std::shared_ptr<ZLMPPuller>&)>;

class LiveZLMPPullerManagerWrapper {
 public:
  explicit LiveZLMPPullerManagerWrapper(net::asio::io_context& ctx = net::IoContext());
  LiveZLMPPullerManagerWrapper(const LiveZLMPPullerManagerWrapper&) = delete;
  LiveZLMPPullerManagerWrapper& operator=(const LiveZLMPPullerManagerWrapper&) = delete;

  // Attaches the consumer to the shared puller of its key, creating and starting one
  // when there is none. Always returns no error: a failed start is only logged and the
  // entry stays until its consumers leave.
  net::awaitable<Error> RegisterConsumer(LiveZLMPPullerRegisterParams params,
                                         LiveZLMPPullerNotification notify = {});
  // Detaches the consumer; with none left, stops the puller and removes its entry.
  net::awaitable<void> UnregisterConsumer(LiveZLMPPullerUnregisterParams params);

  // "<device>-<channel>-<stream type>", the table key; the puller is named key + "-live".
  static std::string Key(const std::string& deviceID, int64_t channelID, int64_t streamType);

  // A snapshot of the table (for diagnostics and tests).
  std::shared_ptr<ZLMPPuller> Find(const std::string& key);
  size_t Size();
  // Ended pullers replaced in the table whose consumers have not all left yet.
  size_t Replaced();

 private:
  std::mutex tableMu;  // both maps; never held across a wait
  std::map<std::string, liveZLMPPuller> pullerTable;
  std::multimap<std::string, std::shared_ptr<ZLMPPuller>> replacedPullers;
  net::asio::io_context& context;
};

// The process's table, created empty on first use and never destroyed.
LiveZLMPPullerManagerWrapper& LiveZLMPPullerManager();

}  // namespace korva::relay
