#include "relay/pulled_burst.h"

namespace korva::relay {

const ZLMPDispatchedMessage& PulledBurst::Add(int64_t type, uint32_t frameType,
                                              std::span<const uint8_t> message, FramePool& pool,
                                              const std::vector<uint8_t>* mediaPassword) {
  blocks_[count_] = pool.Copy(message);
  const BlockRef& b = blocks_[count_];
  messages_[count_] = {type, frameType, b.bytes(), &b, true, nextSeq_++, mediaPassword};
  return messages_[count_++];
}

void PulledBurst::Clear() {
  for (size_t i = 0; i < count_; ++i) blocks_[i].reset();
  count_ = 0;
}

}  // namespace korva::relay
