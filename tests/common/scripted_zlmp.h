// ZLMP on a scripted peer (tests/common/scripted_peer.h): an inner server that a test
// drives message by message, and a viewer that talks to a stream server. Both build their
// messages with the project's own packager, frame and key code, as the tools do; what
// they add is the script: what is sent, when, and how the link ends.
//
//   ScriptedInnerServer inner;                 // a puller connects to inner.Addr()
//   auto link = inner.Accept();                // one pull
//   auto req = link->HandshakeRequest();       // what the puller asked for
//   link->Answer("secret");                    // response, sealed password, trace line
//   link->SendFrame(ZAV_FRAME_TYPE_I);
//   link->WaitReceived(0x0209);                // a key-frame request came
//   link->EndStream();                         // 0x0306, then FIN; or Drop(), Reset()
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/rsa_helper.h"
#include "scripted_peer.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::test_support {

struct ZLMPMessage {
  uint16_t type = 0;
  PeerBytes body;
  std::string Text() const { return std::string(body.begin(), body.end()); }
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A whole message: header and body.
inline PeerBytes ZLMPBytes(uint16_t type, std::span<const uint8_t> body) {
  return zlmp::BuildMessage(type, body).value();
}
inline PeerBytes ZLMPBytes(uint16_t type, std::string_view body = {}) {
  return ZLMPBytes(type, AsBytes(body));
}

// A message inside a run of bytes: its type and a view of its body.
struct ZLMPMessageView {
  uint16_t type = 0;
  std::span<const uint8_t> body;
  std::string_view Text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

// The complete messages at the start of `bytes`, in order (a partial one at the end is
// left out): views, and copies.
inline std::vector<ZLMPMessageView> ZLMPViewsIn(std::span<const uint8_t> bytes) {
  std::vector<ZLMPMessageView> out;
  while (bytes.size() >= zlmp::kZLMPHeaderSize) {
    const auto h = zlmp::ParseMessageHeader(bytes.data());
    if (bytes.size() - zlmp::kZLMPHeaderSize < h.bodyLength) break;
    out.push_back({h.type, bytes.subspan(zlmp::kZLMPHeaderSize, h.bodyLength)});
    bytes = bytes.subspan(zlmp::kZLMPHeaderSize + h.bodyLength);
  }
  return out;
}
inline std::vector<ZLMPMessage> ZLMPMessagesIn(std::span<const uint8_t> bytes) {
  std::vector<ZLMPMessage> out;
  for (const auto& v : ZLMPViewsIn(bytes)) out.push_back({v.type, PeerBytes(v.body.begin(), v.body.end())});
  return out;
}

inline size_t CountOfType(std::span<const uint8_t> bytes, uint16_t type) {
  size_t n = 0;
  for (const auto& m : ZLMPViewsIn(bytes)) n += m.type == type;
  return n;
}

// A frame-data message as an inner server sends it: the ZAV header (with `timestamp`), an
// I frame's 0x10 record, and `dataSize` bytes of `fill`.
inline PeerBytes ZAVFrameMessage(uint8_t frameType, size_t dataSize = 100, uint8_t fill = 0x5a,
                                 uint64_t timestamp = 0) {
  PeerBytes body(zlmp::kZAVHeaderSize + zlmp::kZAVIFrameExtSize);
  body.resize(zlmp::PutFrameHeader(body.data(), frameType, static_cast<uint32_t>(dataSize), timestamp));
  body.resize(body.size() + dataSize, fill);
  return ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, body);
}

// The media-password message for a key: sealed with it (RSA-OAEP), or plain without one.
inline PeerBytes MediaPasswordMessage(std::string_view publicKeyPem, std::string_view password) {
  PeerBytes sealed(password.begin(), password.end());
  if (!publicKeyPem.empty() && !password.empty()) {
    sealed = crypto::RSAHelper::EncryptByThirdpartyPublicKey(publicKeyPem, AsBytes(password)).value();
  }
  return ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, sealed);
}

// One link of the inner server: a pull, as the inner server sees it.
class InnerLink {
 public:
  explicit InnerLink(std::unique_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}

  ScriptedPeer& Peer() { return *peer_; }

  // The messages the puller has sent so far (of one type).
  std::vector<ZLMPMessage> Received() { return ZLMPMessagesIn(peer_->Data()); }
  std::vector<ZLMPMessage> Received(uint16_t type) {
    std::vector<ZLMPMessage> out;
    for (auto& m : Received()) {
      if (m.type == type) out.push_back(std::move(m));
    }
    return out;
  }
  // Waits until `count` messages of `type` have come.
  bool WaitReceived(uint16_t type, size_t count = 1) {
    return peer_->WaitForData([&](std::span<const uint8_t> b) { return CountOfType(b, type) >= count; });
  }

  // The puller's handshake request, once it has come.
  std::optional<zlmp::ZLMPMessageHandshakeReq> HandshakeRequest() {
    if (!WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ)) return std::nullopt;
    auto req = zlmp::DecodeHandshakeReq(Received(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ).front().body);
    if (!req.ok()) return std::nullopt;
    return std::move(req).value();
  }

  // What an inner server answers to the handshake request: the response with `result`, the
  // media password sealed with the request's key (plain when it has none, an empty body
  // for an empty password), and one stream-trace line.
  bool Answer(std::string_view password = "media-pw", int64_t result = 0) {
    const auto req = HandshakeRequest();
    if (!req) return false;
    const auto resp =
        zlmp::ZLMPMessagePackager::PackageHandshakeResp(result, crypto::ProcessRSAHelper().GetPublicKey());
    nlohmann::json trace = {
        {"node", "scripted-inner"}, {"stream_name", req->StreamName}, {"mode", req->Mode}};
    std::string line = trace.dump() + "\r\n";
    line.push_back('\0');
    return Write(ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES, resp.value())) &&
           Write(MediaPasswordMessage(req->PublicKey, password)) &&
           Write(ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO, line));
  }

  bool Write(std::span<const uint8_t> bytes) { return peer_->Write(bytes); }
  bool Send(uint16_t type, std::string_view body = {}) { return Write(ZLMPBytes(type, body)); }
  bool SendFrame(uint8_t frameType, size_t dataSize = 100, uint8_t fill = 0x5a) {
    return Write(ZAVFrameMessage(frameType, dataSize, fill));
  }
  // A frame-data message whose ZAV header is broken (wrong magic).
  bool SendBroken() {
    PeerBytes body(32, 0);
    std::memcpy(body.data(), "xyz", 3);
    return Write(ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, body));
  }
  // The end of a stream: 0x0306 {"event":774}, then FIN (this end still reads).
  bool EndStream() {
    const auto body =
        zlmp::ZLMPMessagePackager::PackageEventNotify(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
    const bool ok = Write(ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, body.value()));
    peer_->ShutdownWrite();
    return ok;
  }
  // Writes the first `bytes` of `message` and closes: the link ends in the middle of it.
  void CloseMidMessage(std::span<const uint8_t> message, size_t bytes) {
    Write(message.first(bytes));
    Drop();
  }
  void Drop() { peer_->Close(); }
  void Reset() { peer_->Reset(); }
  // The puller has closed the link (everything it sent before has been read).
  bool WaitClosed() { return peer_->WaitForEnd(); }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

// An inner ZLMP server on loopback: every pull is a link the test accepts and scripts.
class ScriptedInnerServer {
 public:
  explicit ScriptedInnerServer(PeerOptions peer = {}) : listener_(peer) {}
  std::string Addr() const { return listener_.Addr(); }

  // The next link, waiting for it; nullptr when none comes within the guard.
  std::unique_ptr<InnerLink> Accept() { return wrap(listener_.Accept()); }
  // A link whose connect has completed already, without waiting; nullptr when none has.
  std::unique_ptr<InnerLink> AcceptMade() { return wrap(listener_.AcceptMade()); }
  // The next link, its handshake request answered.
  std::unique_ptr<InnerLink> Serve(std::string_view password = "media-pw") {
    auto link = Accept();
    if (link && !link->Answer(password)) return nullptr;
    return link;
  }

 private:
  static std::unique_ptr<InnerLink> wrap(std::unique_ptr<ScriptedPeer> p) {
    return p ? std::make_unique<InnerLink>(std::move(p)) : nullptr;
  }
  ScriptedListener listener_;
};

// A viewer of a stream server: ZLMP messages over a scripted peer. It reads all the time
// unless told otherwise (Peer().Stall()); messages are taken in order.
class ZLMPViewer {
 public:
  explicit ZLMPViewer(std::unique_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}
  explicit ZLMPViewer(uint16_t port, PeerOptions o = {}, const char* from = nullptr)
      : peer_(ScriptedPeer::Connect(port, o, from)) {}
  // `from`: the loopback address to connect from (127.0.0.2, ...), for limits per address.
  ZLMPViewer(uint16_t port, const char* from) : ZLMPViewer(port, PeerOptions{}, from) {}

  ScriptedPeer& Peer() { return *peer_; }

  bool Write(std::span<const uint8_t> bytes) { return peer_->Write(bytes); }
  bool Send(uint16_t type, std::string_view body = {}) { return Write(ZLMPBytes(type, body)); }
  bool Handshake(const std::string& mode, const std::string& device, const std::string& token,
                 const std::string& publicKey = "") {
    const nlohmann::json j = {
        {"mode", mode}, {"stream_name", device}, {"token", token}, {"role", 0}, {"public_key", publicKey}};
    return Send(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, j.dump());
  }

  // The next message; nothing when the connection ends first (or the guard passes).
  std::optional<ZLMPMessage> Next() {
    const PeerBytes head = peer_->Take(zlmp::kZLMPHeaderSize);
    if (head.size() < zlmp::kZLMPHeaderSize) return std::nullopt;
    const auto h = zlmp::ParseMessageHeader(head.data());
    PeerBytes body = peer_->Take(h.bodyLength);
    if (body.size() < h.bodyLength) return std::nullopt;
    return ZLMPMessage{h.type, std::move(body)};
  }
  // Takes messages up to one of `type` and returns it; nothing when the connection ends
  // first.
  std::optional<ZLMPMessage> NextOfType(uint16_t type) {
    for (;;) {
      auto m = Next();
      if (!m || m->type == type) return m;
    }
  }
  // Whether the server answers a ping: every message the server had sent before its pong
  // is taken, and everything sent before the ping has been handled.
  bool Pings() {
    if (!Send(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, R"({"timeout":1})")) return false;
    return NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG).has_value();
  }
  // The server closed the connection: true once its end has been read.
  bool WaitClosed() { return peer_->WaitForEnd(); }
  void Close() { peer_->Close(); }

 private:
  std::unique_ptr<ScriptedPeer> peer_;
};

}  // namespace korva::test_support
