/*
 * Keeps messages in a fixed byte ring, with a linked list of nodes recording where each one starts
 * and how long it is. PushData copies bytes in at the write position and appends a node; PopData
 * takes nodes from the head and moves the read position along. Both rely on bRing, true while
 * writing has wrapped and reading has not. The private helpers expect the mutex to be held
 * already; it is not recursive, so they must not lock it.
 */
#include "membuffer.h"

#include <algorithm>
#include <cstring>

namespace korva::relay {

MemBuffer::MemBuffer(int64_t size)
    : buffer(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<int64_t>(size, 1)))),
      maxSize(std::max<int64_t>(size, 0)) {
  // An index of 0 or more marks a node as part of the pool; releaseNode and Clear delete only
  // nodes with a negative one.
  for (size_t i = 0; i < dataNodePool.size(); ++i) dataNodePool[i].poolIndex = static_cast<int64_t>(i);
}

MemBuffer::~MemBuffer() {
  Clear();
}

std::unique_ptr<MemBuffer> NewMemBuffer(int64_t maxSize) {
  return std::make_unique<MemBuffer>(maxSize);
}

// Equal positions mean full when bRing is set and empty when it is not. With maxSize 10 and
// reading at 4, writing at 8 leaves 6 free; wrapped to 2, it leaves 2.
int64_t MemBuffer::getFreeLen() const {
  return bRing ? nextReadPos - nextWritePos : nextReadPos + maxSize - nextWritePos;
}

void MemBuffer::addDataNode(int64_t start, int64_t len) {
  memBufferDataNode* node = nullptr;
  for (auto& n : dataNodePool) {
    if (!n.used) {
      node = &n;
      break;
    }
  }
  if (node) {
    // The reset below puts poolIndex back to -1, which would make releaseNode delete an array
    // element.
    const int64_t index = node->poolIndex;
    *node = memBufferDataNode{};
    node->poolIndex = index;
    node->used = true;
  } else {
    // More than the pool holds: one allocation per extra message.
    node = new memBufferDataNode{};
  }
  node->dataStartPos = start;
  node->dataLen = len;
  if (lastDataNode) {
    lastDataNode->nextDataNode = node;
  } else {
    dataNodeList = node;
  }
  lastDataNode = node;
  ++messageCount;
}

void MemBuffer::releaseNode(memBufferDataNode* node) {
  if (node->poolIndex >= 0) {
    node->used = false;
    node->nextDataNode = nullptr;
  } else {
    delete node;
  }
}

Error MemBuffer::PushData(std::span<const uint8_t> message) {
  const auto n = static_cast<int64_t>(message.size());
  if (n == 0) return {};
  std::lock_guard g(mutex);
  if (getFreeLen() < n) return ErrMemBufferNoSpace();
  addDataNode(nextWritePos, n);
  // With maxSize 10, writing at 8 and n 5, 2 bytes go to the end, 3 to the front, and writing
  // resumes at 3. Once bRing is set, the free-space check already keeps the message short of the
  // read position.
  if (!bRing && nextWritePos + n > maxSize) {
    const int64_t first = maxSize - nextWritePos;
    std::memcpy(buffer.get() + nextWritePos, message.data(), static_cast<size_t>(first));
    std::memcpy(buffer.get(), message.data() + first, static_cast<size_t>(n - first));
    nextWritePos = n - first;
    bRing = true;
  } else {
    std::memcpy(buffer.get() + nextWritePos, message.data(), static_cast<size_t>(n));
    nextWritePos += n;
    if (nextWritePos == maxSize) {
      nextWritePos = 0;
      bRing = true;
    }
  }
  return {};
}

int64_t MemBuffer::PopData(std::span<uint8_t> dest) {
  std::lock_guard g(mutex);
  const auto capacity = static_cast<int64_t>(dest.size());
  int64_t total = 0;
  while (dataNodeList) {
    memBufferDataNode* node = dataNodeList;
    const int64_t len = node->dataLen;
    // Stops at the first message that does not fit, even if a later one would, to keep arrival
    // order.
    if (len > capacity - total) break;
    dataNodeList = node->nextDataNode;
    if (!dataNodeList) lastDataNode = nullptr;
    const int64_t start = node->dataStartPos;
    releaseNode(node);
    --messageCount;
    const int64_t end = start + len;
    if (end < maxSize) {
      std::memcpy(dest.data() + total, buffer.get() + start, static_cast<size_t>(len));
      nextReadPos = end;
    } else {
      // A message ending exactly at maxSize also comes here: the second copy is then 0 bytes and
      // reading resumes at 0.
      const int64_t first = maxSize - start;
      std::memcpy(dest.data() + total, buffer.get() + start, static_cast<size_t>(first));
      std::memcpy(dest.data() + total + first, buffer.get(), static_cast<size_t>(end - maxSize));
      nextReadPos = end - maxSize;
      bRing = false;
    }
    total += len;
  }
  // Emptied: start over at the front, so a viewer that keeps up writes and reads the same
  // few pages instead of walking the whole ring (which would make all of it resident).
  if (!dataNodeList && total > 0) {
    nextReadPos = 0;
    nextWritePos = 0;
    bRing = false;
  }
  return total;
}

void MemBuffer::Clear() {
  std::lock_guard g(mutex);
  nextReadPos = 0;
  nextWritePos = 0;
  bRing = false;
  for (memBufferDataNode* node = dataNodeList; node;) {
    memBufferDataNode* next = node->nextDataNode;
    if (node->poolIndex < 0) delete node;
    node = next;
  }
  dataNodeList = nullptr;
  lastDataNode = nullptr;
  messageCount = 0;
  for (auto& n : dataNodePool) {
    n.used = false;
    n.nextDataNode = nullptr;
  }
}

int64_t MemBuffer::FreeLen() {
  std::lock_guard g(mutex);
  return getFreeLen();
}

int64_t MemBuffer::DataLen() {
  std::lock_guard g(mutex);
  return maxSize - getFreeLen();
}

size_t MemBuffer::MessageCount() {
  std::lock_guard g(mutex);
  return messageCount;
}

size_t MemBuffer::OnDemandNodeCount() {
  std::lock_guard g(mutex);
  size_t n = 0;
  for (const memBufferDataNode* node = dataNodeList; node; node = node->nextDataNode) {
    if (node->poolIndex < 0) ++n;
  }
  return n;
}

}  // namespace korva::relay
