#include "relay/live_zlmp_puller_manager.h"

#include "logging/format.h"
#include "logging/logger.h"

namespace korva::relay {

LiveZLMPPullerManagerWrapper::LiveZLMPPullerManagerWrapper(net::asio::io_context& ctx) : context(ctx) {}

LiveZLMPPullerManagerWrapper& LiveZLMPPullerManager() {
  static auto* m = new LiveZLMPPullerManagerWrapper();  // sessions may use it until exit
  return *m;
}

std::string LiveZLMPPullerManagerWrapper::Key(const std::string& deviceID, int64_t channelID,
                                              int64_t streamType) {
  return Sprintf("%s-%d-%d", deviceID, channelID, streamType);
}

std::shared_ptr<ZLMPPuller> LiveZLMPPullerManagerWrapper::Find(const std::string& key) {
  std::lock_guard g(tableMu);
  auto it = pullerTable.find(key);
  return it == pullerTable.end() ? nullptr : it->second.zlmpPuller;
}

size_t LiveZLMPPullerManagerWrapper::Size() {
  std::lock_guard g(tableMu);
  return pullerTable.size();
}

net::awaitable<Error> LiveZLMPPullerManagerWrapper::RegisterConsumer(LiveZLMPPullerRegisterParams params,
                                                                     LiveZLMPPullerNotification notify) {
  const char* tag = "[LiveZLMPPullerManagerWrapper]RegisterConsumer";
  const std::string key = Key(params.DeviceID, params.ChannelID, params.StreamType);
  const std::string pullerName =
      Sprintf("%s-%d-%d-live", params.DeviceID, params.ChannelID, params.StreamType);
  auto guard = co_await lock.lock();

  auto attach = [&](const std::shared_ptr<ZLMPPuller>& puller) -> net::awaitable<void> {
    if (notify) notify(puller);
    if (params.ConsumerExecutor) {
      co_await puller->RegisterConsumer(params.ConsumerName, std::move(params.ConsumerCallback),
                                        *params.ConsumerExecutor);
    } else {
      co_await puller->RegisterConsumer(params.ConsumerName, std::move(params.ConsumerCallback));
    }
  };

  if (auto existing = Find(key)) {
    klog::Infoln(tag, key, "alreay created, use it");
    co_await attach(existing);
    co_return Error();
  }

  const crypto::RSAHelper& rsa = params.RSAHelper ? *params.RSAHelper : crypto::ProcessRSAHelper();
  auto puller = NewZLMPPuller(pullerName, params.DeviceID, params.ChannelID, "live", params.InnerAddr,
                              params.StreamName, params.Token, rsa, context);
  co_await attach(puller);
  {
    std::lock_guard g(tableMu);
    pullerTable[key] = liveZLMPPuller{params.DeviceID, params.ChannelID, params.StreamType, puller};
  }
  // Started outside the table lock, so other keys are not held up by a slow connect.
  net::Spawn(
      context,
      [puller, key, tag]() -> net::awaitable<void> {
        if (Error e = co_await puller->Start()) klog::Warnf("%s %s failed, %s", tag, key, e);
      },
      "[LiveZLMPPullerManagerWrapper]start " + key);
  klog::Infoln(tag, key, "success");
  co_return Error();
}

net::awaitable<void> LiveZLMPPullerManagerWrapper::UnregisterConsumer(LiveZLMPPullerUnregisterParams params) {
  const char* tag = "[LiveZLMPPullerManagerWrapper]UnregisterConsumer";
  const std::string key = Key(params.DeviceID, params.ChannelID, params.StreamType);
  auto guard = co_await lock.lock();
  if (auto puller = Find(key)) {
    const int64_t left = puller->UnregisterConsumer(params.ConsumerName);
    klog::Infoln(tag, key, "after UnregisterConsumer, the number of consumers is", left);
    if (left == 0) {
      co_await puller->Stop();
      {
        std::lock_guard g(tableMu);
        pullerTable.erase(key);
      }
      klog::Infoln(tag, key, "no consumers after UnregisterConsumer, stop and delete this puller");
    }
  }
  klog::Infoln(tag, key, "success");
}

}  // namespace korva::relay
