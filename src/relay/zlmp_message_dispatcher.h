// Delivers every message a puller relays to all of its consumers, by shard: a consumer
// belongs to the io shard its executor runs on (a viewer's connection shard), and a
// dispatch hands the burst once to each shard that has consumers of it (one post per shard;
// the dispatching thread's own shard inline). There, in the shard's one thread, each
// consumer takes the burst in turn: at once through its "now" form (a live viewer queues
// references and writes its socket), or through its worker task (a consumer that may wait
// for room). The dispatch completes when every consumer has handled the burst, so the
// messages (views of the puller's storage) stay valid until then and each consumer sees
// them in arrival order.
//
// A worker is resumed with its executor's dispatch; a callback must never block its thread:
// it co_awaits instead.
//
// Consumers are added and removed from other tasks while a burst is being handled: a
// consumer added during a dispatch gets messages from the next one on; one removed during a
// dispatch either still handles the burst (its shard had it) or is skipped.
//
// Nothing is allocated per burst: each shard's consumer list is replaced as a whole when a
// consumer joins or leaves, and a dispatch holds each list by one reference.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "relay/frame_block.h"

namespace korva::relay {

// How a pulled message reaches a consumer: the message type, the ZAV frame type (0 when
// the message is not a frame-data message) and the whole message, header included, as a
// view of the puller's buffer that is valid until the returned awaitable completes. A
// consumer copies what it keeps. It may co_await (a send to its client, a short wait
// for room in its cache); while it does, its puller reads nothing more. Its error is not
// looked at; an exception escaping it is logged and counts as handled.
using ZLMPConsumerCallbackOnZLMPMessage = std::function<net::awaitable<Error>(
    int64_t msgType, uint32_t frameType, std::span<const uint8_t> message)>;

// One dispatched message as a consumer of shared frames sees it: the same as above, plus
// the block that holds the message (empty when the dispatch was given only a view; a
// consumer that keeps the message keeps a copy of this reference) and whether the message
// ends a burst: nothing further had arrived whole when it was read, so this is the moment
// to write what the burst left queued.
struct ZLMPDispatchedMessage {
  int64_t msgType = 0;
  uint32_t frameType = 0;
  std::span<const uint8_t> message;
  const BlockRef* block = nullptr;
  bool burstEnd = true;
  // The puller's running number of the message (from 1), by which a viewer that joined with
  // the group of pictures skips what it already has; 0: none.
  uint64_t seq = 0;
  // The puller's decrypted media password as it stands for this burst (null or empty: none
  // yet): what a viewer needs of its puller comes with the burst, never by a call back.
  const std::vector<uint8_t>* mediaPassword = nullptr;
};
using ZLMPConsumerCallbackOnMessage = std::function<net::awaitable<Error>(const ZLMPDispatchedMessage&)>;

// The message-only callback as a shared-frame one.
ZLMPConsumerCallbackOnMessage AdaptConsumerCallback(ZLMPConsumerCallbackOnZLMPMessage cb);

// Handles a message at once, on the dispatching thread, when it can do so without waiting
// (its result is then the consumer's), or gives nothing and leaves the message to the
// consumer's worker. It must never block and must not throw.
using ZLMPConsumerCallbackNow = std::function<std::optional<Error>(const ZLMPDispatchedMessage&)>;

// A consumer of shared frames: its callback, and optionally the form that handles a
// message without a task hop (a live viewer queueing a reference never waits). Consumers
// handled at once cost the dispatch no wake-up, no task and no count-down each.
struct ZLMPConsumer {
  ZLMPConsumer(ZLMPConsumerCallbackOnMessage cb = {}, ZLMPConsumerCallbackNow n = {})
      : onMessage(std::move(cb)), now(std::move(n)) {}
  ZLMPConsumerCallbackOnMessage onMessage;
  ZLMPConsumerCallbackNow now;
};

// The completion counter of one dispatch: the workers count it down, the dispatching
// task waits for zero. Unlike a general latch it has one waiter, so a round allocates
// nothing.
class dispatchLatch {
 public:
  dispatchLatch() = default;
  dispatchLatch(const dispatchLatch&) = delete;
  dispatchLatch& operator=(const dispatchLatch&) = delete;

  void Add(int64_t n);
  void CountDown(int64_t n = 1);
  int64_t Count();
  // Completes when the count is zero (at once if it is); one waiter at a time.
  net::awaitable<void> Wait();
  // One waiting step of Wait, for a caller that initiates the wait itself (and re-checks
  // the count after it).
  void park(net::SingleWaiterEvent::ResumeHandler handler) { zero.Park(std::move(handler)); }

 private:
  std::mutex mu;
  int64_t count = 0;
  net::SingleWaiterEvent zero;
};

struct zlmpMessageDispatchTask {
  std::span<const ZLMPDispatchedMessage> burst;  // the messages left to handle, in order
  dispatchLatch* wg = nullptr;
};

class zlmpMessageDispatchWorker : public std::enable_shared_from_this<zlmpMessageDispatchWorker> {
 public:
  zlmpMessageDispatchWorker(std::string name, ZLMPConsumer cb, net::asio::any_io_executor ex);
  zlmpMessageDispatchWorker(const zlmpMessageDispatchWorker&) = delete;
  zlmpMessageDispatchWorker& operator=(const zlmpMessageDispatchWorker&) = delete;

  // Hands one message to the worker; "dispath on stopped worker" once stop has run.
  // The previous message must have been handled (the dispatcher waits for it).
  Error dispatch(const ZLMPDispatchedMessage& message, dispatchLatch* wg);
  // The same for messages handled one after the other, counted down once when the last is
  // done; they stay valid until then.
  Error dispatch(std::span<const ZLMPDispatchedMessage> burst, dispatchLatch* wg);
  Error dispatch(int64_t msgType, uint32_t frameType, std::span<const uint8_t> data, dispatchLatch* wg) {
    return dispatch(ZLMPDispatchedMessage{msgType, frameType, data, nullptr, true}, wg);
  }

  // The consumer's own "at once" form: true when it handled the message (never on a
  // stopped worker), false when the message is to be handed over with dispatch.
  bool handleNow(const ZLMPDispatchedMessage& message);
  // The same over a burst, in order, the end marked on its last message only: how many of
  // its messages were handled at once (the rest, from the first not handled on, is for
  // dispatch).
  size_t handleNow(std::span<const ZLMPDispatchedMessage> burst);
  // Closes the queue: a message already handed over is still handled, then run ends.
  void stop();

  const std::string& Name() const { return name; }
  // The shard its callbacks run on (null: an executor of no io_context).
  net::asio::io_context* Shard() const { return shard; }

 private:
  friend std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(std::string, ZLMPConsumer,
                                                                                 net::asio::any_io_executor);

  // One coroutine frame for the whole life of the worker: taking a task and handling it
  // are inline, so a message costs no frame of ours.
  net::awaitable<void> run();

  const std::string name;
  const ZLMPConsumer cb;
  const net::asio::any_io_executor executor;
  net::asio::io_context* const shard;

  // The queue of one: `pending` says `task` holds a message not yet taken by run().
  std::mutex taskPoolLock;
  bool taskPoolClosed = false;
  std::atomic<bool> stopped{false};  // taskPoolClosed, for handleNow without the lock
  bool pending = false;
  net::SingleWaiterEvent handedOver;  // run() waits here for a task
  zlmpMessageDispatchTask task;
  ZLMPDispatchedMessage single;  // the message of a one-message hand-over
};

// Creates the worker with an open, empty queue and starts its run task on `ex`.
std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(std::string name, ZLMPConsumer cb,
                                                                        net::asio::any_io_executor ex);
inline std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(
    std::string name, ZLMPConsumerCallbackOnZLMPMessage cb, net::asio::any_io_executor ex) {
  return newZLMPMessageDispatchWorker(std::move(name), AdaptConsumerCallback(std::move(cb)), std::move(ex));
}

class zlmpMessageDispatcher {
 public:
  // Consumers without an executor of their own run on `ctx` (the process io_context when
  // none is given).
  zlmpMessageDispatcher();
  explicit zlmpMessageDispatcher(net::asio::io_context& ctx);
  // Stops the workers still registered, so their tasks end with their owner.
  ~zlmpMessageDispatcher();
  zlmpMessageDispatcher(const zlmpMessageDispatcher&) = delete;
  zlmpMessageDispatcher& operator=(const zlmpMessageDispatcher&) = delete;

  // Returns the number of consumers afterwards. A name already present is replaced and
  // its old worker stopped.
  int64_t addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb);
  // A consumer of shared frames (it sees the block and the end of each burst), run on
  // `workerExecutor` (a session's strand: its shard). Prefer a strand of
  // io_context::executor_type: a strand of an any_io_executor is too large for inline
  // storage and costs allocations per message.
  int64_t addConsumer(const std::string& name, ZLMPConsumer cb, net::asio::any_io_executor workerExecutor);
  // Returns the number of consumers afterwards; an unknown name changes nothing.
  int64_t deleteConsumer(const std::string& name);
  int64_t consumerCount();
  bool hasConsumer(const std::string& name);
  // The shards that have consumers now.
  size_t shardCount();

  // Delivers one message to every consumer and completes when all have handled it.
  // Called by one task at a time (the puller's link task). `data` must stay valid until
  // it completes.
  net::awaitable<void> dispatch(int64_t msgType, uint32_t frameType, std::span<const uint8_t> data);
  // The same for a message in a shared block (which must stay referenced until it
  // completes), saying whether it ends a burst.
  net::awaitable<void> dispatch(int64_t msgType, uint32_t frameType, const BlockRef& block, bool burstEnd);
  // The messages of one burst, in order, each consumer taking them one after the other, the
  // last one it takes marked as the burst's end (as the caller marked the burst's last). They
  // (and their blocks) must stay valid until it completes.
  net::awaitable<void> dispatch(std::span<const ZLMPDispatchedMessage> burst);

 private:
  using members = std::vector<std::shared_ptr<zlmpMessageDispatchWorker>>;
  struct shardMembers {
    net::asio::io_context* shard = nullptr;
    std::shared_ptr<const members> list;  // replaced whole, never changed in place
  };
  // Replaces `w`'s shard list with one that has `w` (add) or not, under the unique lock.
  void relist(const std::shared_ptr<zlmpMessageDispatchWorker>& w, bool add);
  // On the shard's thread: hands the burst to each of the shard's consumers in turn.
  void handShard(const members& list);

  std::unordered_map<std::string, std::shared_ptr<zlmpMessageDispatchWorker>> dispatchWorkers;
  std::vector<shardMembers> shards;  // with dispatchWorkers, under the lock
  std::shared_mutex dispatchWorkersLock;
  dispatchLatch wg;
  // The dispatch under way's: its shards' lists (kept, so their room is reused) and burst.
  std::vector<shardMembers> snapshot;
  std::span<const ZLMPDispatchedMessage> burst;
  ZLMPDispatchedMessage current;  // a one-message dispatch's message
  net::asio::io_context& context;
};

}  // namespace korva::relay
