// The current group of pictures of a shared live stream, for viewers that join it started:
// every message the puller relays from its last I frame on, as references to the shared
// blocks it already made (nothing is copied). A newcomer gets the group at once, in order,
// through its own queue and budget, and then the live messages that follow it, so it shows a
// picture without waiting for the inner server's next I frame.
//
// Bounded: a group that would grow past its bound is let go whole, and the cache stays empty
// until the next I frame (a part of a group is of no use to a decoder that joins after it).
// An empty cache gives nothing: the newcomer then waits for an I frame and asks for one, as
// it always did.
//
// Threads. The puller's link task adds; registrations join from their own tasks. One lock,
// held by each add and by a whole join, so a message is either in the group the newcomer
// gets or reaches it through the dispatch, never neither. A join holds it while it queues the
// group into the newcomer's cache (references only, no wait), which holds up the link task
// for that long.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "relay/frame_block.h"
#include "relay/zlmp_message_dispatcher.h"

namespace korva::relay {

class GopCache {
 public:
  explicit GopCache(int64_t maxBytes) : maxBytes_(maxBytes) {}
  GopCache(const GopCache&) = delete;
  GopCache& operator=(const GopCache&) = delete;

  // The link task, for every relayed message in arrival order, once it is in its block and
  // numbered. An I frame starts a new group; a message without a block or a number is not kept.
  void Add(const ZLMPDispatchedMessage& m);
  // Lets the group go (the link has ended).
  void Clear();

  // Adds a newcomer: under the lock, when there is a group whose bytes fit in `budget`, hands
  // it to the consumer's `now` form in order (its last message marked as a burst's end), then
  // calls `add` with the consumer, which from then on skips the messages of the group that the
  // dispatch still brings; otherwise just calls `add` with the consumer as it is. Returns
  // whether the group was handed over. The consumer's `now` must handle every message at once
  // (a live viewer's does); without one, nothing is handed over. The group's messages carry
  // `mediaPassword` (the puller's, valid during the call).
  bool Join(ZLMPConsumer consumer, int64_t budget, const std::function<void(ZLMPConsumer)>& add,
            const std::vector<uint8_t>* mediaPassword = nullptr);

  // Snapshots, for tests, metrics and benchmarks.
  int64_t Bytes();
  size_t Messages();
  int64_t MaxBytes() const { return maxBytes_; }

 private:
  struct entry {
    BlockRef block;
    int64_t msgType = 0;
    uint32_t frameType = 0;
    uint64_t seq = 0;
  };
  std::mutex mu_;
  std::vector<entry> group_;  // its slots are kept from one group to the next
  int64_t bytes_ = 0;
  bool open_ = false;  // the group began at an I frame and is within its bound
  const int64_t maxBytes_;
};

}  // namespace korva::relay
