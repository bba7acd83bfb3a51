// ZLMPPuller pulls one stream from an inner ZLMP server and hands every relayed message
// to its consumers (client sessions) through its dispatcher: it connects, sends the
// handshake request with the play mode, stream name, token and the relay's public key,
// heartbeats every 15 s, decrypts and keeps the media password, checks media frames, and
// dispatches. When the link ends, every consumer gets a stream-stop event 0x0306
// {"event":774}. It never reconnects.
//
// States: new -> started (Start succeeded) -> stopped (Stop); a failed Start stays new, a
// Stop before any Start makes every later Start a no-op. Start and Stop hold the
// puller's awaitable lock, so Stop waits for a Start in progress.
//
// Use (a session, or the live puller table):
//   auto puller = NewZLMPPuller(name, deviceID, channelID, "vod", innerAddr, deviceID,
//                               playToken, crypto::ProcessRSAHelper());
//   co_await puller->RegisterConsumer(sessionName, callback);  // before or after Start
//   Error e = co_await puller->Start();
//   ... co_await puller->SendMessageToRemoteZLMPServer(commandFromClient);
//   ... each burst's messages carry the media password as it then stands (mediaPassword)
//   puller->UnregisterConsumer(sessionName);
//   co_await puller->Stop();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/rsa_helper.h"
#include "logging/error.h"
#include "logging/log_limit.h"
#include "net/async.h"
#include "net/clock.h"
#include "net/tcp_client.h"
#include "relay/frame_block.h"
#include "relay/gop_cache.h"
#include "relay/key_frame_requests.h"
#include "relay/pulled_burst.h"
#include "relay/zlmp_message_dispatcher.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::relay {

// Link settings towards inner servers.
inline constexpr auto kPullerConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kPullerReadTimeout = std::chrono::seconds(60);
inline constexpr auto kPullerWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kPullerHeartbeatInterval = std::chrono::seconds(15);
inline constexpr size_t kPullerSendQueueCapacity = 100;

// The message types a puller hands to its consumers; every other type stops at it.
bool IsRelayedMessageType(int64_t type);

class ZLMPPuller : public std::enable_shared_from_this<ZLMPPuller> {
 public:
  ZLMPPuller(std::string name, std::string deviceID, int64_t channelID, std::string playMode,
             std::string zlmpServerAddr, std::string zlmpStreamName, std::string zlmpToken,
             const crypto::RSAHelper& rsaHelper, net::asio::io_context& ctx);
  // Closes a link still open: its tasks must not outlive the puller's buffers.
  ~ZLMPPuller();
  ZLMPPuller(const ZLMPPuller&) = delete;
  ZLMPPuller& operator=(const ZLMPPuller&) = delete;

  // Connects and sends the handshake request. No error (and nothing done) when already
  // started or stopped. On failure the puller stays new.
  net::awaitable<Error> Start();
  // Closes the link (consumers then get the stream-stop event) and marks the puller
  // stopped for good. Waits for a Start in progress.
  net::awaitable<void> Stop();

  // Adds a consumer. On a started puller with more than one consumer afterwards, asks
  // the inner server for a key frame (0x0209) for the newcomer, unless a request is
  // already outstanding (written, no I frame since, younger than the patience above): one
  // request serves every viewer joining before the next I frame. The request is written
  // by a task of its own; the registration never waits for the link. The consumer gets
  // messages from the next dispatch on. `workerExecutor` (for example the session's
  // strand) is where its callback runs; without it, on the puller's io context.
  net::awaitable<void> RegisterConsumer(std::string consumerName, ZLMPConsumerCallbackOnZLMPMessage cb);
  net::awaitable<void> RegisterConsumer(std::string consumerName, ZLMPConsumerCallbackOnZLMPMessage cb,
                                        net::asio::any_io_executor workerExecutor);
  // A consumer of shared frames: it sees each message's block and where a burst ends.
  net::awaitable<void> RegisterConsumer(std::string consumerName, ZLMPConsumer cb,
                                        net::asio::any_io_executor workerExecutor);
  // Removes a consumer (its worker stops after any message it holds) and returns how
  // many are left. Does not stop the puller.
  int64_t UnregisterConsumer(const std::string& consumerName);
  bool HasConsumer(const std::string& consumerName) {
    return zlmpMessageDispatcher.hasConsumer(consumerName);
  }

  // RegisterConsumer in two steps, for a caller that must not wait while it holds a lock
  // (the live puller table). TryAddConsumer adds the consumer at once unless the puller
  // has Ended (then it adds nothing and returns nothing), and says whether the newcomer
  // needs a key frame; FinishRegistration asks for it (without waiting for the write) and
  // logs the registration.
  std::optional<bool> TryAddConsumer(const std::string& consumerName, ZLMPConsumerCallbackOnZLMPMessage cb,
                                     net::asio::any_io_executor workerExecutor);
  // With a group of pictures kept (KeepGroupOfPictures) and `groupBudget` bytes for it, a
  // newcomer to a started puller gets the group at once instead (see GopCache) and needs no
  // key frame.
  std::optional<bool> TryAddConsumer(const std::string& consumerName, ZLMPConsumer cb,
                                     net::asio::any_io_executor workerExecutor, int64_t groupBudget = 0);
  net::awaitable<void> FinishRegistration(std::string consumerName, bool askKeyFrame);

  // Writes a whole message (header included) to the inner server; the bytes must stay
  // valid until it completes. Not started: logged and dropped, no error.
  // `logOnce`, when given, is the client connection's: a client sending commands while the
  // link is down gets one line for it, not one per command.
  net::awaitable<Error> SendMessageToRemoteZLMPServer(std::span<const uint8_t> message,
                                                      logging::LogOnce* logOnce = nullptr);

  // The decrypted media password; empty until the inner server has sent one. A copy:
  // safe from any task (consumers take it from the burst instead).
  std::vector<uint8_t> GetMediaPassword() const;

  const std::string& Name() const { return name; }
  const std::string& PlayMode() const { return playMode; }
  bool Started() const { return started.load(); }
  bool Stopped() const { return stopped.load(); }
  // The puller's link has ended (the consumers were told) or its start failed: it never
  // reconnects, so it delivers nothing more and a newcomer needs another puller.
  bool Ended() const { return ended.load(); }
  int64_t ConsumerCount() { return zlmpMessageDispatcher.consumerCount(); }
  // The pool of the puller's blocks, for tests and benchmarks.
  FramePool& Blocks() { return *blocks; }

  // Keeps the current group of pictures, up to `maxBytes` (0 or less: none), for newcomers.
  // Before Start only.
  void KeepGroupOfPictures(int64_t maxBytes);
  // The group kept; null when none is.
  GopCache* GroupOfPictures() { return gopCache.get(); }

 private:
  net::awaitable<Error> doConnectZLMPServer(const std::string& address, const std::string& streamName,
                                            const std::string& token);
  net::awaitable<Error> sendHandshakeReq(net::TCPClient& client, const std::string& streamName,
                                         const std::string& token);
  Result<net::Bytes> createHeartbeat();
  // `keep` holds the puller for the link task; a parameter rather than a wrapping
  // coroutine, so a received chunk costs one coroutine frame.
  net::awaitable<Error> handleRead(std::shared_ptr<ZLMPPuller> keep, const net::TCPClient* from,
                                   std::span<const uint8_t> data);
  // Runs the body handlers and checks a frame; says whether and how to dispatch.
  // Synchronous: the dispatch is awaited by handleRead itself.
  Error parseMessageBody(int64_t messageType, std::span<const uint8_t> message, bool& relay,
                         uint32_t& frameType);
  Error handleMessageHandshakeResp(zlmp::ZLMPMessageHandshakeResp& resp);
  Error handleMessageHeartbeatPong(zlmp::ZLMPMessageHeartbeatPong& pong);
  Error handleMessageMediaPassword(zlmp::ZLMPMessageMediaPassword& pwd);
  net::awaitable<void> handleDisconnected(const net::TCPClient* from);
  net::awaitable<void> writeKeyFrameRequest();
  // Reading a burst (on the link task only). parseInto takes messages from `data` into the
  // burst until it is used up, the burst must go out first (a message that is not relayed
  // comes next, or the burst is full), or a message fails (`failed`).
  enum class ParseStop { kUsedUp, kBurstDone, kFailed };
  ParseStop parseInto(std::span<const uint8_t>& data);
  // Dispatches the burst, then empties it.
  net::awaitable<void> dispatchBurst();
  std::shared_ptr<net::TCPClient> currentClient() const;

  net::AsyncMutex lock;  // Start and Stop
  mutable std::mutex clientMu;
  std::shared_ptr<net::TCPClient> tcpClient;  // under clientMu: read by other tasks
  bool linkUp = false;                        // under clientMu: from Connect to the link's end
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  // Set under endMu, and TryAddConsumer checks it under endMu: a consumer is either added
  // before the stream-stop event is dispatched (and gets it) or not added at all.
  std::mutex endMu;
  std::atomic<bool> ended{false};
  void markEnded();
  KeyFrameRequests keyFrames;
  const std::string name;
  const std::string deviceID;
  const int64_t channelID;
  const std::string playMode;
  const std::string zlmpServerAddr;
  const std::string zlmpStreamName;
  const std::string zlmpToken;
  // The reader's buffer for the largest message, not zero-filled: a mapping of its own
  // (see server/session_memory.h) whose pages become resident only as messages fill them.
  std::unique_ptr<uint8_t[]> dataBuf;
  // Each relayed message is copied once, into a block of this pool, which every consumer
  // then shares. Declared before the dispatcher: the workers' last references go first.
  FramePool::Handle blocks;
  // The group of pictures for newcomers (live pullers that keep one): it holds blocks too.
  std::unique_ptr<GopCache> gopCache;
  // The burst being read and dispatched, on the link task only. moreBuf takes the reads
  // made without waiting (allocated with the first chunk).
  PulledBurst burst;
  bool boundary = true;  // the reader holds no part of a message
  std::vector<uint8_t> moreBuf;
  Error failed;
  zlmp::ZAVCodec zavCodec;
  std::unique_ptr<zlmp::ZLMPMessageReader> zlmpMessageReader;
  relay::zlmpMessageDispatcher zlmpMessageDispatcher;
  const crypto::RSAHelper& rsaHelper;
  mutable std::mutex passwordMu;
  std::vector<uint8_t> mediaPassword;
  net::asio::io_context& context;
};

// Creates a new (not started) puller; `ctx` runs its link and its consumers' workers.
std::shared_ptr<ZLMPPuller> NewZLMPPuller(std::string name, std::string deviceID, int64_t channelID,
                                          std::string playMode, std::string zlmpServerAddr,
                                          std::string zlmpStreamName, std::string zlmpToken,
                                          const crypto::RSAHelper& rsaHelper,
                                          net::asio::io_context& ctx = net::IoContext());

}  // namespace korva::relay
