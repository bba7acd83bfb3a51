/*
 * Assembles length-prefixed messages from input cut at arbitrary points. readMessage does one
 * step: it gathers the six header bytes, checks the announced size against limit, then appends
 * body bytes to dataBuf. Next repeats that step until a message is complete, and Read repeats
 * Next, passing each message to the callback. dataReceivedSize carries the progress from call to
 * call, and failed blocks further input until Reset.
 */
#include "zlmp/zlmp_message_reader.h"

#include <algorithm>
#include <cstring>

#include "logging/format.h"
#include "zlmp/zlmp_message.h"

namespace korva::zlmp {

namespace {
// The reader's own buffer keeps this much between messages; a longer message gets a
// buffer of its length, given up again at the next message that fits in this.
constexpr size_t kOwnBufKeep = 64;
}  // namespace

// Allocates nothing yet; the buffer comes with the first complete header.
ZLMPMessageReader::ZLMPMessageReader(size_t bufferSize) : limit(bufferSize), growOwn(true) {}

// With a limit of 1000, a 20-byte message gets 64 bytes, a 500-byte one gets 500, a following
// 100-byte one keeps those 500, and the next 20-byte one goes back to 64. A limit below 64 also
// caps the minimum. Old contents are lost, so this must run before the header is copied in.
void ZLMPMessageReader::fitOwnBuf(size_t size) {
  const size_t want = std::max(size, std::min(kOwnBufKeep, limit));
  if (ownBuf.size() < want || (ownBuf.size() > kOwnBufKeep && want <= kOwnBufKeep)) {
    // Swapping with a new vector really frees the old storage, where a shrinking resize would keep
    // its capacity. dataBuf has to be pointed at the new storage afterwards.
    std::vector<uint8_t>(want).swap(ownBuf);
    dataBuf = ownBuf;
  }
}

std::unique_ptr<ZLMPMessageReader> NewZLMPMessageReader(size_t bufferSize) {
  return std::make_unique<ZLMPMessageReader>(bufferSize);
}

void ZLMPMessageReader::SetReceiveBuf(std::vector<uint8_t>&& buf) {
  ownBuf = std::move(buf);
  dataBuf = ownBuf;
  limit = ownBuf.size();
  growOwn = false;
  Reset();
}

void ZLMPMessageReader::SetReceiveBuf(std::span<uint8_t> buf) {
  ownBuf = {};
  dataBuf = buf;
  limit = buf.size();
  growOwn = false;
  Reset();
}

// Leaves the buffer and the limit alone, so reading can resume at once with the next header.
void ZLMPMessageReader::Reset() {
  dataReceivedSize = 0;
  currentMessageSize = 0;
  currentMessageBodySize = 0;
  currrentMessageType = 0;
  delivered = false;
  failed = Error();
}

Error ZLMPMessageReader::Read(std::span<const uint8_t> data) {
  // Fed again after a failure: the held state is a refused or undelivered message, so
  // going on would overrun the buffer or deliver a message twice.
  if (failed) return failed;
  while (!data.empty()) {
    int64_t type = 0;
    std::span<const uint8_t> message;
    bool complete = false;
    if (Error e = Next(data, type, message, complete)) return e;
    if (!complete) break;
    if (cbOnHandleMessage) {
      if (Error e = cbOnHandleMessage(type, message)) {
        // The message stays held as undelivered, so the failure sticks.
        failed = Errorf("readMessage error %s", e);
        return failed;
      }
    }
    // Clears the finished message right away instead of at the next call, so DataReceivedSize is 0
    // between messages.
    dataReceivedSize = 0;
    delivered = false;
  }
  return {};
}

Error ZLMPMessageReader::Next(std::span<const uint8_t>& input, int64_t& messageType,
                              std::span<const uint8_t>& message, bool& complete) {
  complete = false;
  if (failed) return failed;
  // The previous message was left in dataBuf for the caller to use; this call ends that view.
  if (delivered) {
    dataReceivedSize = 0;
    delivered = false;
  }
  while (!input.empty()) {
    size_t consumed = 0;
    bool done = false;
    Error e = readMessage(input, consumed, done);
    // Advances before the error check, so the caller's input also moves past the bytes of a
    // failing step.
    input = input.subspan(consumed);
    if (e) {
      failed = Errorf("readMessage error %s", e);
      return failed;
    }
    if (done) {
      messageType = currrentMessageType;
      message = std::span<const uint8_t>(dataBuf.data(), static_cast<size_t>(currentMessageSize));
      complete = true;
      delivered = true;
      return {};
    }
  }
  return {};
}

// Example with an 8-byte body: a 4-byte piece only fills part of the header. A following 10-byte
// piece gives it the last 2, the size becomes 14, and the remaining 8 bytes complete the message.
Error ZLMPMessageReader::readMessage(std::span<const uint8_t> in, size_t& consumed, bool& done) {
  done = false;
  size_t p = 0;
  if (dataReceivedSize < static_cast<int64_t>(kZLMPHeaderSize)) {
    const size_t n = std::min(kZLMPHeaderSize - static_cast<size_t>(dataReceivedSize), in.size());
    std::memcpy(header + dataReceivedSize, in.data(), n);
    dataReceivedSize += static_cast<int64_t>(n);
    p = n;
    if (dataReceivedSize < static_cast<int64_t>(kZLMPHeaderSize)) {
      consumed = p;
      return {};
    }
    const ZLMPMessageHeader h = zlmp::ParseMessageHeader(header);
    currrentMessageType = h.type;
    currentMessageBodySize = h.bodyLength;
    currentMessageSize = static_cast<int64_t>(h.bodyLength) + static_cast<int64_t>(kZLMPHeaderSize);
    // Checked before anything is allocated or written to dataBuf. The sum is made in 64 bits, so a
    // large announced length cannot wrap round and pass.
    if (currentMessageSize > static_cast<int64_t>(limit)) {
      consumed = p;
      return Errorf("message is too big, size is %d bytes", currentMessageSize);
    }
    if (growOwn) fitOwnBuf(static_cast<size_t>(currentMessageSize));
    std::memcpy(dataBuf.data(), header, kZLMPHeaderSize);
  }

  const size_t need = static_cast<size_t>(currentMessageSize - dataReceivedSize);
  const size_t avail = in.size() - p;
  // A message without a body has need 0 and must not return here: it is complete with its header.
  if (need > 0 && avail == 0) {
    consumed = p;
    return {};
  }
  const size_t n = std::min(need, avail);
  if (n > 0) std::memcpy(dataBuf.data() + dataReceivedSize, in.data() + p, n);
  dataReceivedSize += static_cast<int64_t>(n);
  p += n;
  consumed = p;

  done = dataReceivedSize == currentMessageSize;
  return {};
}

}  // namespace korva::zlmp
