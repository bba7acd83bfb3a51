#include "relay/gop_cache.h"

#include <memory>

#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {

namespace {

net::awaitable<Error> Skipped() {
  co_return Error();
}

// The consumer as it is, but for the messages up to `through`, which it already has from
// the group: the dispatch hands them on too when they were read before the join and went out
// after it. Numbers are in arrival order, so what is skipped is always a burst's beginning.
ZLMPConsumer SkipThrough(ZLMPConsumer c, uint64_t through) {
  auto inner = std::make_shared<const ZLMPConsumer>(std::move(c));
  auto had = [through](const ZLMPDispatchedMessage& m) { return m.seq != 0 && m.seq <= through; };
  ZLMPConsumer out;
  if (inner->onMessage) {
    out.onMessage = [inner, had](const ZLMPDispatchedMessage& m) {
      return had(m) ? Skipped() : inner->onMessage(m);
    };
  }
  out.now = [inner, had](const ZLMPDispatchedMessage& m) -> std::optional<Error> {
    if (had(m)) return Error();
    return inner->now(m);
  };
  return out;
}

}  // namespace

void GopCache::Add(const ZLMPDispatchedMessage& m) {
  if (!m.block || !*m.block || m.seq == 0) return;
  std::lock_guard g(mu_);
  if (m.msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA && m.frameType == zlmp::ZAV_FRAME_TYPE_I) {
    group_.clear();
    bytes_ = 0;
    open_ = true;
  }
  if (!open_) return;
  const auto size = static_cast<int64_t>(m.block->size());
  if (bytes_ + size > maxBytes_) {
    group_.clear();
    bytes_ = 0;
    open_ = false;
    return;
  }
  group_.push_back(entry{*m.block, m.msgType, m.frameType, m.seq});
  bytes_ += size;
}

void GopCache::Clear() {
  std::lock_guard g(mu_);
  group_.clear();
  bytes_ = 0;
  open_ = false;
}

bool GopCache::Join(ZLMPConsumer consumer, int64_t budget, const std::function<void(ZLMPConsumer)>& add,
                    const std::vector<uint8_t>* mediaPassword) {
  std::lock_guard g(mu_);
  if (group_.empty() || bytes_ > budget || !consumer.now) {
    add(std::move(consumer));
    return false;
  }
  for (size_t i = 0; i < group_.size(); ++i) {
    const entry& e = group_[i];
    const ZLMPDispatchedMessage m{e.msgType, e.frameType,  e.block.bytes(), &e.block, i + 1 == group_.size(),
                                  e.seq,     mediaPassword};
    (void)consumer.now(m);
  }
  add(SkipThrough(std::move(consumer), group_.back().seq));
  return true;
}

int64_t GopCache::Bytes() {
  std::lock_guard g(mu_);
  return bytes_;
}

size_t GopCache::Messages() {
  std::lock_guard g(mu_);
  return group_.size();
}

}  // namespace korva::relay
