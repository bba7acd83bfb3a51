// Cuts whole ZLMP messages out of a byte stream that arrives in arbitrary pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "logging/error.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::zlmp {

// Message type and the whole message, header included. The view lives in the reader's
// buffer and is overwritten by the next Read: a callee that keeps bytes copies them.
using zlmpCallbackOnHandleMessage =
    std::function<Error(int64_t messageType, std::span<const uint8_t> message)>;

class ZLMPMessageReader {
 public:
  // The buffer length is the largest message (header included) the reader accepts. The
  // reader's own buffer is only as long as the message it holds (and a small minimum):
  // a client that sends one handshake and then pings does not keep a buffer for the
  // largest message.
  explicit ZLMPMessageReader(size_t bufferSize);
  ZLMPMessageReader(const ZLMPMessageReader&) = delete;
  ZLMPMessageReader& operator=(const ZLMPMessageReader&) = delete;

  // Uses a buffer of the owner's instead of the reader's own: a view, which must outlive
  // the reader (an lvalue vector binds here, not to the moving form), or a vector moved
  // in. Any partly received message is dropped: its bytes were in the old buffer.
  void SetReceiveBuf(std::span<uint8_t> buf);
  void SetReceiveBuf(std::vector<uint8_t>&& buf);

  // Feeds bytes just received; every complete message goes to cbOnHandleMessage, in
  // order, on the calling thread. The first failure stops the feed and comes back as
  // "readMessage error <cause>"; after it every Read fails the same way until Reset.
  Error Read(std::span<const uint8_t> data);
  Error Read(const uint8_t* data, size_t count) { return Read(std::span<const uint8_t>(data, count)); }

  // Step-wise form of Read, for owners that must finish with a message (for example
  // await its consumers) before the next one is assembled. Consumes `input` until one
  // message is complete and returns it in `messageType` and `message` with `complete`
  // set; the rest of the input stays in `input` for the next call. With `complete`
  // false the input is used up and a message is still partly held. The view lives until
  // the next call. Errors and their texts are those of Read, and stick until Reset.
  Error Next(std::span<const uint8_t>& input, int64_t& messageType, std::span<const uint8_t>& message,
             bool& complete);

  // Drops a partly received message and any earlier failure.
  void Reset();

  int64_t DataReceivedSize() const { return dataReceivedSize; }
  int64_t CurrentMessageSize() const { return currentMessageSize; }
  int64_t CurrentMessageBodySize() const { return currentMessageBodySize; }
  int64_t CurrentMessageType() const { return currrentMessageType; }
  size_t BufferSize() const { return limit; }

 private:
  // Returns the number of input bytes consumed by one step, or the step's error;
  // `done` when the current message is complete in dataBuf.
  Error readMessage(std::span<const uint8_t> in, size_t& consumed, bool& done);

  // With the reader's own buffer: makes it hold a message of `size` bytes.
  void fitOwnBuf(size_t size);

  std::vector<uint8_t> ownBuf;
  std::span<uint8_t> dataBuf;
  size_t limit = 0;      // the largest message accepted
  bool growOwn = false;  // dataBuf is ownBuf, sized to the message held
  int64_t dataReceivedSize = 0;
  int64_t currentMessageSize = 0;
  int64_t currentMessageBodySize = 0;
  int64_t currrentMessageType = 0;
  // The header is gathered apart from dataBuf, so that even a buffer shorter than a
  // header is never written past its end; it is copied in once the size is known good.
  uint8_t header[6] = {};
  // The last complete message was handed out and is still in dataBuf; the next step
  // starts a new one.
  bool delivered = false;
  Error failed;

 public:
  // Filled in by the owner before the first Read.
  ZLMPMessagePackager zlmpMessagePackager;
  zlmpCallbackOnHandleMessage cbOnHandleMessage;
};

std::unique_ptr<ZLMPMessageReader> NewZLMPMessageReader(size_t bufferSize);

}  // namespace korva::zlmp
