/*
 * Builds messages in one contiguous buffer and reads their headers back. Both builders refuse a
 * body too long for the length field before they write the header and copy the body behind it;
 * they differ in who provides the buffer.
 */
#include "zlmp/zlmp_message.h"

#include <cstring>
#include <limits>

#include "logging/format.h"
#include "zlmp/byte_order.h"

namespace korva::zlmp {

ZLMPMessageHeader ParseMessageHeader(const uint8_t* p) {
  return {ReadU16BE(p), ReadU32BE(p + 2)};
}

void PutMessageHeader(uint8_t* p, uint16_t type, uint32_t bodyLength) {
  PutU16BE(p, type);
  PutU32BE(p + 2, bodyLength);
}

namespace {
Error CheckBodyFits(size_t bodySize) {
  // Without this the callers' casts would wrap: a body of 4294967296 bytes would be announced as
  // 0.
  if (bodySize > std::numeric_limits<uint32_t>::max()) {
    return Errorf("message body too long, %d bytes", bodySize);
  }
  return {};
}
}  // namespace

Result<size_t> BuildMessageInto(std::span<uint8_t> out, uint16_t type, std::span<const uint8_t> body) {
  if (Error e = CheckBodyFits(body.size())) return e;
  const size_t size = kZLMPHeaderSize + body.size();
  if (out.size() < size) return Errorf("message buffer too small, %d < %d bytes", out.size(), size);
  PutMessageHeader(out.data(), type, static_cast<uint32_t>(body.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(out.data() + kZLMPHeaderSize, body.data(), body.size());
  return size;
}

Result<std::vector<uint8_t>> BuildMessage(uint16_t type, std::span<const uint8_t> body) {
  if (Error e = CheckBodyFits(body.size())) return e;
  std::vector<uint8_t> out(kZLMPHeaderSize + body.size());
  PutMessageHeader(out.data(), type, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(out.data() + kZLMPHeaderSize, body.data(), body.size());
  return out;
}

}  // namespace korva::zlmp
