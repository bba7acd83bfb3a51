// The burst a puller is reading: the relayed messages that arrived together, each copied
// once into a shared block of the puller's pool, in storage that does not move while a
// dispatch hands it out. On the puller's link task only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/frame_block.h"
#include "relay/zlmp_message_dispatcher.h"

namespace korva::relay {

class PulledBurst {
 public:
  static constexpr size_t kCapacity = 64;

  bool Empty() const { return count_ == 0; }
  bool Full() const { return count_ == kCapacity; }
  // Copies `message` into a block of `pool` and appends it, numbered and marked as a burst's
  // end (a consumer's part of a burst ends at the last message it takes), with the password
  // the burst goes out with; returns it. Not when Full.
  const ZLMPDispatchedMessage& Add(int64_t type, uint32_t frameType, std::span<const uint8_t> message,
                                   FramePool& pool, const std::vector<uint8_t>* mediaPassword);
  std::span<const ZLMPDispatchedMessage> Messages() const { return {messages_.data(), count_}; }
  // Lets the blocks go (to their pool, once no consumer holds them).
  void Clear();

 private:
  std::array<BlockRef, kCapacity> blocks_;
  std::array<ZLMPDispatchedMessage, kCapacity> messages_;
  size_t count_ = 0;
  uint64_t nextSeq_ = 1;
};

}  // namespace korva::relay
