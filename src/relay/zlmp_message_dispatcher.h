// Delivers every message a puller relays to all of its consumers. Each consumer has a
// worker task of its own, so the consumers of one message run in parallel; dispatch
// returns when all of them have handled it, so each consumer sees the messages in
// arrival order and may be handed a view of the puller's buffer instead of a copy.
//
// A worker is resumed with its executor's dispatch: when that executor allows it (the
// io context's own executor, or a strand that is idle) the callback starts at once on
// the dispatching thread and runs there until it completes or first waits; from its
// first wait on it goes on by itself. So a consumer that only copies into its cache
// costs no thread hop, and consumers that wait (for a send, for room) wait together. A
// callback must therefore never block its thread: it co_awaits instead.
//
// Consumers are added and removed from other tasks while a message is being handled:
// a consumer added during a dispatch gets messages from the next one on; one removed
// during a dispatch either still handles the message (its worker already had it) or is
// skipped.
//
// A puller hands over a burst (the relayed messages that arrived together) in one dispatch:
// each consumer takes the messages of the burst in order, the last one marked as the end of
// the burst, so the lanes, the wake-ups and the wait for the last consumer are paid once per
// burst rather than once per message.
//
// Nothing is allocated per message: the snapshot list is reused and grows in steps of
// 100 entries, each worker reuses its one task record, the message goes as a view (and, from
// a puller, with a reference to its shared block).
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
  // The puller's running number of the message (from 1), by which a burst that grew during
  // its dispatch is handed on without repeating what a consumer already took; 0: none.
  uint64_t seq = 0;
};
using ZLMPConsumerCallbackOnMessage = std::function<net::awaitable<Error>(const ZLMPDispatchedMessage&)>;

// A burst that may grow while it is being dispatched: the dispatching task calls Grow now
// and then between consumers; it may append what has arrived meanwhile (in storage that
// never moves, each message numbered) and returns the whole burst so far. Consumers served
// after that take the longer burst, in one write; those served before take the new
// messages in the next dispatch, where their numbers tell the dispatcher what they have.
class ZLMPBurstGrowth {
 public:
  virtual std::span<const ZLMPDispatchedMessage> Grow() = 0;

 protected:
  ~ZLMPBurstGrowth() = default;
};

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

// The dispatcher grows its snapshot list in steps of this many entries.
inline constexpr size_t kDispatchReservedStep = 100;
// A dispatch to many consumers is handed over from up to kDispatchLanes lanes at once, one
// lane per kDispatchConsumersPerLane consumers.
inline constexpr size_t kDispatchLanes = 4;
inline constexpr size_t kDispatchConsumersPerLane = 64;
// The first lane asks a growing burst for more after every this many consumers.
inline constexpr size_t kDispatchGrowEvery = 16;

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
  // What of `burst` this worker has not been handed yet (by the messages' numbers), marked
  // as handed; only the dispatcher's lanes, one dispatch at a time.
  std::span<const ZLMPDispatchedMessage> take(std::span<const ZLMPDispatchedMessage> burst);

  // Closes the queue: a message already handed over is still handled, then run ends.
  void stop();

  const std::string& Name() const { return name; }

 private:
  friend std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(std::string, ZLMPConsumer,
                                                                                 net::asio::any_io_executor);

  // One coroutine frame for the whole life of the worker: taking a task and handling it
  // are inline, so a message costs no frame of ours.
  net::awaitable<void> run();

  const std::string name;
  const ZLMPConsumer cb;
  const net::asio::any_io_executor executor;

  // The queue of one: `pending` says `task` holds a message not yet taken by run().
  std::mutex taskPoolLock;
  bool taskPoolClosed = false;
  std::atomic<bool> stopped{false};  // taskPoolClosed, for handleNow without the lock
  bool pending = false;
  net::SingleWaiterEvent handedOver;  // run() waits here for a task
  zlmpMessageDispatchTask task;
  ZLMPDispatchedMessage single;  // the message of a one-message hand-over
  uint64_t handedThrough = 0;    // the number of the last message handed over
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
  // Workers run on strands of `ctx` (the process io_context when none is given) unless a
  // consumer brings an executor of its own. Strands of the context's own executor type,
  // not of a type-erased one: only those fit the type-erased executor's inline storage,
  // so posting to a worker allocates nothing.
  explicit zlmpMessageDispatcher(size_t reserved = kDispatchReservedStep);
  zlmpMessageDispatcher(size_t reserved, net::asio::io_context& ctx);
  // Stops the workers still registered, so their tasks end with their owner.
  ~zlmpMessageDispatcher();
  zlmpMessageDispatcher(const zlmpMessageDispatcher&) = delete;
  zlmpMessageDispatcher& operator=(const zlmpMessageDispatcher&) = delete;

  // Returns the number of consumers afterwards. A name already present is replaced and
  // its old worker stopped.
  int64_t addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb);
  // The same, with the consumer's callbacks run on `workerExecutor` (for example the
  // session's strand). Prefer a strand of io_context::executor_type: a strand of an
  // any_io_executor is too large for inline storage and costs allocations per message.
  int64_t addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb,
                      net::asio::any_io_executor workerExecutor);
  // A consumer of shared frames (it sees the block and the end of each burst).
  int64_t addConsumer(const std::string& name, ZLMPConsumer cb, net::asio::any_io_executor workerExecutor);
  // Returns the number of consumers afterwards; an unknown name changes nothing.
  int64_t deleteConsumer(const std::string& name);
  int64_t consumerCount();
  bool hasConsumer(const std::string& name);

  // Delivers one message to every consumer and completes when all have handled it.
  // Called by one task at a time (the puller's link task). `data` must stay valid until
  // it completes.
  net::awaitable<void> dispatch(int64_t msgType, uint32_t frameType, std::span<const uint8_t> data);
  // The same for a message in a shared block (which must stay referenced until it
  // completes), saying whether it ends a burst.
  net::awaitable<void> dispatch(int64_t msgType, uint32_t frameType, const BlockRef& block, bool burstEnd);
  // The messages of one burst, in order, each consumer taking them one after the other, the
  // last one it takes marked as the burst's end (as the caller marked the burst's last). They
  // (and their blocks) must stay valid until it completes. With `growth`, the burst may grow
  // meanwhile (see ZLMPBurstGrowth); Grow runs on the dispatching task's thread.
  net::awaitable<void> dispatch(std::span<const ZLMPDispatchedMessage> burst,
                                ZLMPBurstGrowth* growth = nullptr);

  // Entries of the reused snapshot list; read it only between dispatches.
  size_t reservedSize() const { return dispatchWorkersReserved.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<zlmpMessageDispatchWorker>> dispatchWorkers;
  std::shared_mutex dispatchWorkersLock;
  dispatchLatch wg;
  std::vector<std::shared_ptr<zlmpMessageDispatchWorker>> dispatchWorkersReserved;
  // Hands the current message to consumers first, first + step, ... below n.
  void handOver(size_t first, size_t step, size_t n);

  net::asio::io_context& context;
  net::awaitable<void> dispatchMessage();
  ZLMPDispatchedMessage current;  // a one-message dispatch's message
  // The burst being dispatched, for the lanes: it may grow (the first lane publishes its
  // length) but never moves.
  const ZLMPDispatchedMessage* burstFirst = nullptr;
  std::atomic<size_t> burstLength{0};
  ZLMPBurstGrowth* growth = nullptr;
  std::span<const ZLMPDispatchedMessage> burstSoFar() const {
    return {burstFirst, burstLength.load(std::memory_order_acquire)};
  }
};

}  // namespace korva::relay
