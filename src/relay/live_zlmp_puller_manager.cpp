/*
 * Shares one puller among the consumers of the same device, channel and stream type. Registration
 * joins the running puller under the table lock, or puts a new one in the table, and finishes
 * after the lock is released. Unregistration takes the consumer off the puller that holds it,
 * current or replaced, and stops a puller left with none. Both coroutines await only outside the
 * lock, so no suspended task holds it.
 */
#include "relay/live_zlmp_puller_manager.h"

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"

namespace korva::relay {

LiveZLMPPullerManagerWrapper::LiveZLMPPullerManagerWrapper(net::asio::io_context& ctx) : context(ctx) {}

LiveZLMPPullerManagerWrapper& LiveZLMPPullerManager() {
  static auto* m = new LiveZLMPPullerManagerWrapper();  // sessions may use it until exit
  return *m;
}

// Device "cam", channel 2 and stream type 1 give "cam-2-1"; registration and unregistration must
// pass the same three values to meet.
std::string LiveZLMPPullerManagerWrapper::Key(const std::string& deviceID, int64_t channelID,
                                              int64_t streamType) {
  return Sprintf("%s-%d-%d", deviceID, channelID, streamType);
}

// The returned pointer keeps the puller alive after it leaves the table. An ended puller is still
// returned while its entry remains.
std::shared_ptr<ZLMPPuller> LiveZLMPPullerManagerWrapper::Find(const std::string& key) {
  std::lock_guard g(tableMu);
  auto it = pullerTable.find(key);
  return it == pullerTable.end() ? nullptr : it->second.zlmpPuller;
}

size_t LiveZLMPPullerManagerWrapper::Size() {
  std::lock_guard g(tableMu);
  return pullerTable.size();
}

size_t LiveZLMPPullerManagerWrapper::Replaced() {
  std::lock_guard g(tableMu);
  return replacedPullers.size();
}

net::awaitable<Error> LiveZLMPPullerManagerWrapper::RegisterConsumer(LiveZLMPPullerRegisterParams params,
                                                                     LiveZLMPPullerNotification notify) {
  const char* tag = "[LiveZLMPPullerManagerWrapper]RegisterConsumer";
  const std::string key = Key(params.DeviceID, params.ChannelID, params.StreamType);
  const std::string pullerName =
      Sprintf("%s-%d-%d-live", params.DeviceID, params.ChannelID, params.StreamType);
  const net::asio::any_io_executor workerExecutor =
      params.ConsumerExecutor ? *params.ConsumerExecutor : net::asio::any_io_executor(context.get_executor());
  if (!params.ConsumerOnMessage.onMessage)
    params.ConsumerOnMessage = AdaptConsumerCallback(std::move(params.ConsumerCallback));

  std::shared_ptr<ZLMPPuller> joined;  // the shared puller the consumer was added to
  bool askKeyFrame = false;
  std::shared_ptr<ZLMPPuller> created;
  {
    std::lock_guard g(tableMu);
    auto it = pullerTable.find(key);
    if (it != pullerTable.end() && !it->second.zlmpPuller->Ended()) {
      const std::shared_ptr<ZLMPPuller>& existing = it->second.zlmpPuller;
      klog::client::Infoln(tag, key, "alreay created, use it");
      // Called with the table lock held, so the callback must not call back into this manager. If
      // the join below is refused, it is called a second time with the new puller.
      if (notify) notify(existing);
      // Refused only when the link ended since the check above.
      if (auto keyFrame = existing->TryAddConsumer(params.ConsumerName, params.ConsumerOnMessage,
                                                   workerExecutor, params.GroupBudget)) {
        // A present result means the consumer was added; its value says whether a key frame is to
        // be asked for, which waits until the lock is released.
        joined = existing;
        askKeyFrame = *keyFrame;
      }
    }
    if (!joined) {
      if (it != pullerTable.end()) {
        klog::client::Infoln(tag, key, "the shared puller has ended, replace it with a new one");
        // Consumers still on the ended puller will unregister later and must find it, so it is set
        // aside before the erase drops the table's reference. One without consumers is not kept.
        if (it->second.zlmpPuller->ConsumerCount() > 0) replacedPullers.emplace(key, it->second.zlmpPuller);
        pullerTable.erase(it);
      }
      const crypto::RSAHelper& rsa = params.RSAHelper ? *params.RSAHelper : crypto::ProcessRSAHelper();
      created = NewZLMPPuller(pullerName, params.DeviceID, params.ChannelID, "live", params.InnerAddr,
                              params.StreamName, params.Token, rsa, context);
      // Converts the configured KiB to bytes: 2048 becomes 2097152.
      created->KeepGroupOfPictures(config::Global().ZLMPService.GopCacheKiB.load() * 1024);
      if (notify) notify(created);
      // A new puller has not ended and is not started: the consumer is added, and asks for
      // no key frame.
      (void)created->TryAddConsumer(params.ConsumerName, std::move(params.ConsumerOnMessage), workerExecutor);
      // Entered under the same lock as the lookup, so a concurrent registration for this key joins
      // this puller instead of creating another.
      pullerTable[key] = liveZLMPPuller{params.DeviceID, params.ChannelID, params.StreamType, created};
      joined = created;
    }
  }
  if (created) {
    // Awaited before the start is spawned, so the first consumer's registration is finished by
    // then.
    co_await created->FinishRegistration(params.ConsumerName, false);
    // Started outside the table lock, so other keys are not held up by a slow connect.
    net::Spawn(
        context,
        [created, key, tag]() -> net::awaitable<void> {
          // The task holds its own copies of the puller and key, as this coroutine may end first.
          // A failed start is only logged and does not reach the caller.
          if (Error e = co_await created->Start()) klog::client::Warnf("%s %s failed, %s", tag, key, e);
        },
        "[LiveZLMPPullerManagerWrapper]start " + key);
    klog::client::Infoln(tag, key, "success");
  } else {
    co_await joined->FinishRegistration(params.ConsumerName, askKeyFrame);
  }
  co_return Error();
}

net::awaitable<void> LiveZLMPPullerManagerWrapper::UnregisterConsumer(LiveZLMPPullerUnregisterParams params) {
  const char* tag = "[LiveZLMPPullerManagerWrapper]UnregisterConsumer";
  const std::string key = Key(params.DeviceID, params.ChannelID, params.StreamType);
  std::shared_ptr<ZLMPPuller> toStop;  // stopped after the table lock is released
  {
    std::lock_guard g(tableMu);
    std::shared_ptr<ZLMPPuller> puller;
    bool replaced = false;
    auto current = pullerTable.find(key);
    if (current != pullerTable.end()) puller = current->second.zlmpPuller;
    // A consumer of an ended puller that a newcomer replaced is found beside the table.
    if (!puller || !puller->HasConsumer(params.ConsumerName)) {
      auto [from, to] = replacedPullers.equal_range(key);
      for (auto r = from; r != to; ++r) {
        if (r->second->HasConsumer(params.ConsumerName)) {
          puller = r->second;
          replaced = true;
          // The erase invalidates the iterator, which is why the loop is left right after; the
          // local pointer keeps the puller for the stop.
          if (puller->UnregisterConsumer(params.ConsumerName) == 0) {
            replacedPullers.erase(r);
            toStop = puller;
          }
          break;
        }
      }
    }
    if (puller) {
      // A replaced puller has already lost this consumer above, so only its count is read here.
      int64_t left = replaced ? puller->ConsumerCount() : puller->UnregisterConsumer(params.ConsumerName);
      klog::client::Infoln(tag, key, "after UnregisterConsumer, the number of consumers is", left);
      if (!replaced && left == 0) {
        // The iterator is valid here, since a puller that is not a replaced one came from it.
        // Erasing before the stop makes a new registration create a fresh puller rather than join
        // one being stopped.
        pullerTable.erase(current);
        toStop = puller;
      }
    }
  }
  if (toStop) {
    co_await toStop->Stop();
    klog::client::Infoln(tag, key, "no consumers after UnregisterConsumer, stop and delete this puller");
  }
  klog::client::Infoln(tag, key, "success");
}

}  // namespace korva::relay
