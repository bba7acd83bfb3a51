#include "relay/pull_lease.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once the
// registration coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/logger.h"
#include "relay/live_zlmp_puller_manager.h"
#include "relay/zlmp_session_feed.h"

namespace korva::relay {

namespace {

// Room left in a joining viewer's queue for its media password (sealed with a key of up to
// 4096 bits), ahead of the group of pictures.
constexpr int64_t kGroupPasswordRoom = 4096;

// A seat at the shared live puller of the token's device channel and stream type.
class sharedPullLease final : public PullLease {
 public:
  sharedPullLease(playurl::SharedTokenInfo ti, std::string token, const crypto::RSAHelper& rsa)
      : tokenInfo(std::move(ti)), token(std::move(token)), rsaHelper(rsa) {}

  net::awaitable<Error> Start(std::string consumerName, ZLMPConsumer cb,
                              net::asio::any_io_executor ex) override {
    consumer = consumerName;
    LiveZLMPPullerRegisterParams params;
    params.DeviceID = tokenInfo->DeviceID;
    params.ChannelID = tokenInfo->ChannelID;
    params.StreamType = tokenInfo->Live.StreamType;
    params.InnerAddr = tokenInfo->StreamInnerAddr;
    params.StreamName = tokenInfo->DeviceID;
    params.Token = std::move(token);  // needed only here: Start is called once
    params.ConsumerName = std::move(consumerName);
    params.ConsumerOnMessage = std::move(cb);
    params.RSAHelper = &rsaHelper;
    params.ConsumerExecutor = std::move(ex);
    // A viewer's queue is empty as it joins; the media password goes ahead of the group.
    params.GroupBudget = kSessionCacheSize - kGroupPasswordRoom;
    // The notification runs inside the registration, before the consumer is added.
    co_return co_await LiveZLMPPullerManager().RegisterConsumer(
        std::move(params), [this](const std::shared_ptr<ZLMPPuller>& p) { puller = p; });
  }

  net::awaitable<void> Stop() override {
    LiveZLMPPullerUnregisterParams params;
    params.DeviceID = tokenInfo->DeviceID;
    params.ChannelID = tokenInfo->ChannelID;
    params.StreamType = tokenInfo->Live.StreamType;
    params.ConsumerName = consumer;
    co_await LiveZLMPPullerManager().UnregisterConsumer(std::move(params));
  }

 private:
  const playurl::SharedTokenInfo tokenInfo;
  std::string token;
  const crypto::RSAHelper& rsaHelper;
};

// A puller of the session's own.
class ownPullLease final : public PullLease {
 public:
  explicit ownPullLease(std::shared_ptr<ZLMPPuller> p) { puller = std::move(p); }

  net::awaitable<Error> Start(std::string consumerName, ZLMPConsumer cb,
                              net::asio::any_io_executor ex) override {
    consumer = consumerName;
    // Registered before the start: the inner server answers the handshake with the stream
    // at once, and a consumer registered after Start returns could miss its first
    // messages. A consumer registered before the start asks for no key frame.
    co_await puller->RegisterConsumer(std::move(consumerName), std::move(cb), std::move(ex));
    if (Error e = co_await puller->Start()) {
      puller->UnregisterConsumer(consumer);
      co_return e;
    }
    co_return Error();
  }

  net::awaitable<void> Stop() override {
    puller->UnregisterConsumer(consumer);
    co_await puller->Stop();
  }
};

}  // namespace

std::unique_ptr<PullLease> NewPullLease(const std::string& playMode,
                                        const playurl::SharedTokenInfo& tokenInfo, std::string token,
                                        const std::string& sessionName, const crypto::RSAHelper& rsaHelper,
                                        net::asio::io_context& ctx) {
  if (playMode == "live") return std::make_unique<sharedPullLease>(tokenInfo, std::move(token), rsaHelper);
  const playurl::PlayTokenInfo& ti = *tokenInfo;
  return std::make_unique<ownPullLease>(NewZLMPPuller(sessionName, ti.DeviceID, ti.ChannelID, playMode,
                                                      ti.StreamInnerAddr, ti.DeviceID, std::move(token),
                                                      rsaHelper, ctx));
}

}  // namespace korva::relay
