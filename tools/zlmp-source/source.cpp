/*
 * Plays the serving side of a media pull over TCP: it accepts connections, answers the handshake,
 * then sends frames while recording what the peer sends. The accept loop gives each socket its own
 * strand and its own Link. A Link's read loop takes in requests, and a successful handshake starts
 * the stream loop beside it. Both loops send through the same write lock, and atomic flags carry
 * requests between them and the control commands, which come from another thread. Links read the
 * server's payloads without a lock, so the payloads and any clip must be complete before
 * Server::Start, and Listen must have succeeded by then.
 */
#include "source.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/rsa_helper.h"
#include "zlmp/byte_order.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::zlmpsource {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {
// Standard output is shared by the control answers and the printed records.
std::mutex g_stdoutMu;
}  // namespace

void Out(const std::string& line) {
  std::lock_guard g(g_stdoutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// Wall-clock time since the Unix epoch, for records and frame headers. It can jump when the system
// clock is set, so frame pacing uses steady_clock instead.
uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half of the byte first, so 0xa7 becomes "a7" and a SHA-256 digest becomes 64
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string Dump(const json& j) {
  // Recorded bodies come from the peer and may hold invalid UTF-8, on which a plain dump() throws;
  // replace substitutes U+FFFD instead. An indent of -1 keeps the object on one line, as the
  // one-record-per-line format needs.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  // The result only points into s, so the string must outlive its use, including any co_await the
  // span is passed through.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A JSON body is recorded as text, anything else as its digest.
json RecordOf(uint64_t link, int64_t type, std::span<const uint8_t> body) {
  json j;
  j["time_us"] = NowMicros();
  j["link"] = link;
  j["type"] = type;
  j["length"] = body.size();
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  // An empty body is recorded as empty text. A body of nothing but whitespace runs i to the end
  // and gets a digest, as does one whose first other byte is not '{'.
  if (body.empty() || (i < body.size() && body[i] == '{')) {
    j["body"] = std::string(reinterpret_cast<const char*>(body.data()), body.size());
  } else {
    j["sha256"] = Sha256Hex(body);
  }
  return j;
}

json EventOf(uint64_t link, const std::string& event) {
  json j;
  j["time_us"] = NowMicros();
  j["link"] = link;
  j["event"] = event;
  return j;
}

Payloads MakePayloads(const Options& o) {
  Payloads p;
  // Largest data part that still leaves a whole message within the puller's read buffer; the sizes
  // computed below are capped to it.
  constexpr size_t kMaxData =
      zlmp::kZLMPPullerReaderBufSize - zlmp::kZLMPHeaderSize - zlmp::kZAVHeaderSize - 9;
  if (o.fps > 0) {
    const int64_t gop = std::max<int64_t>(o.gop, 1);
    // An I frame weighs eight P frames; one GOP carries bitrate/8 * gop/fps bytes.
    constexpr int64_t kIWeight = 8;
    const int64_t gopBytes = o.bitrate / 8 * gop / o.fps;
    // At least one byte, so a very low bitrate still yields non-empty frames.
    const int64_t unit = std::max<int64_t>(gopBytes / (kIWeight + gop - 1), 1);
    p.pframe.resize(static_cast<size_t>(std::min<int64_t>(unit, kMaxData)));
    p.iframe.resize(static_cast<size_t>(std::min<int64_t>(unit * kIWeight, kMaxData)));
  }
  p.audio.resize(static_cast<size_t>(std::clamp<int64_t>(o.audioBytes, 1, kMaxData)));
  // A fixed pattern, so a viewer can tell damaged data from good.
  for (auto* v : {&p.iframe, &p.pframe, &p.audio}) {
    // The bytes run 7, 138, 13 and so on modulo 256, starting again in each payload, so the
    // expected value of a byte follows from its offset alone.
    for (size_t i = 0; i < v->size(); ++i) (*v)[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Recorder::Recorder(const std::string& path, bool print) : print_(print) {
  // Append mode keeps the lines of earlier runs. With no path, or when the open fails, file_ stays
  // null and Line skips the file.
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
}

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

void Recorder::Line(const std::string& line) {
  {
    std::lock_guard g(mu_);
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fputc('\n', file_);
      std::fflush(file_);  // tests read the file while the source runs
    }
  }
  // Called after mu_ is released, since Out takes its own lock. Lines recorded at the same moment
  // may therefore appear in a different order on standard output than in the file.
  if (print_) Out(line);
}

// ---------------------------------------------------------------------------------------

// One pull. Every coroutine of a link runs on its strand; writes are serialised by
// writeMu_, so control messages and frames never interleave on the wire.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // strand_ is simply the socket's executor, so the socket must have been accepted on a strand, as
  // acceptLoop does. The members are declared in the order socket_, strand_, pacer_ because each
  // is built from the one before.
  Link(Server& server, uint64_t id, tcp::socket socket)
      : server_(server),
        id_(id),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        pacer_(strand_) {}

  // Needs an existing shared_ptr to the link, so it cannot be done in the constructor.
  void Start() {
    net::Spawn(
        strand_, [self = shared_from_this()]() { return self->readLoop(); }, "[zlmp-source]readLoop");
  }

  // Set at the end of the handshake and not reset afterwards; callers that want live streams must
  // also check Open().
  bool Streaming() const { return streaming_.load(); }
  // Neither closed nor half-closed after the end of its stream.
  bool Open() const { return !closed_.load() && !halfClosed_.load(); }
  // Touches just an atomic flag, so it needs no strand; the stream loop takes the request up at
  // its next video frame.
  void RequestIframe() { wantIframe_ = true; }

  // Runs `op` on the link's strand and waits for it (from a thread outside the context),
  // at most 5 s: a peer that stopped reading must not hang the control.
  template <class F>
  void RunOnStrand(F op) {
    auto fut = asio::co_spawn(strand_, std::move(op), asio::use_future);
    // The outcome is ignored. After a timeout the operation goes on running on the strand, so op
    // must own what it uses, the link included. The wait applies per link: a command to three
    // stalled links can take 15 s.
    fut.wait_for(5s);
  }

  // The body is taken by value so that it lives in this coroutine's frame while writeMessage,
  // which holds just a span, is suspended.
  net::awaitable<void> Send(uint16_t type, std::vector<uint8_t> body) { co_await writeMessage(type, body); }

  net::awaitable<void> SendBroken() {
    // Not a ZAV frame: wrong magic, the rest zeros.
    std::vector<uint8_t> body(32, 0);
    body[0] = 'x';
    body[1] = 'y';
    body[2] = 'z';
    // The message header is still well formed, so the damage lies in the frame and not in the
    // message framing.
    co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, body);
  }

  // The end of a stream: 0x0306 {"event":774}, then no more data from this side.
  net::awaitable<void> EndStream() {
    auto body =
        zlmp::ZLMPMessagePackager::PackageEventNotify(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
    // The write finishes before the half-close below, so the notice goes out ahead of the FIN. If
    // packaging fails the notice is skipped, but the stream still ends.
    if (body.ok()) co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, body.value());
    closeGracefully();
  }

  // Closes at once; no data after it.
  void CloseNow() {
    // The read loop, the half-close timer and the drop command can all get here; the exchange lets
    // the first one do the teardown and record a single "close" line.
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Wakes a stream loop that is waiting for its next frame; it then sees closed_ and ends.
    pacer_.cancel();
    server_.recorder().Line(Dump(EventOf(id_, "close")));
    server_.Forget(id_);
  }

 private:
  // FIN after what was written; the peer's close (or 5 s) then ends the link, so the
  // peer reads everything first.
  void closeGracefully() {
    if (closed_ || halfClosed_) return;
    halfClosed_ = true;
    boost::system::error_code ec;
    // Shuts just the sending direction. The read loop keeps receiving and calls CloseNow when the
    // peer closes.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    pacer_.cancel();
    // Fallback for a peer that does not close. The coroutine holds the link for the full 5 s even
    // if the peer closes sooner, and its CloseNow then does nothing.
    net::Spawn(
        strand_,
        [self = shared_from_this()]() -> net::awaitable<void> {
          asio::steady_timer t(self->strand_, 5s);
          co_await t.async_wait(net::kNoThrow);
          self->CloseNow();
        },
        "[zlmp-source]closeGracefully");
  }

  net::awaitable<bool> writeMessage(uint16_t type, std::span<const uint8_t> body) {
    auto msg = zlmp::BuildMessage(type, body);
    if (!msg.ok()) co_return false;
    auto g = co_await writeMu_.lock();
    // Checked after the lock is obtained, because the link may have been closed while this write
    // waited its turn.
    if (closed_ || halfClosed_) co_return false;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(msg.value()), net::kNoThrow);
    (void)n;
    co_return !ec;
  }

  // A frame-data message whose ZAV header (with the send time) is this link's and whose
  // data is the payload every link shares.
  net::awaitable<bool> writeFrame(uint8_t frameType, const std::vector<uint8_t>& data) {
    // The lock also guards frameHeader_, the link's single header buffer: it is filled and sent
    // under the same hold, so another frame cannot overwrite it during the write.
    auto g = co_await writeMu_.lock();
    if (closed_ || halfClosed_) co_return false;
    const size_t extLen = frameType == zlmp::ZAV_FRAME_TYPE_I ? zlmp::kZAVIFrameExtSize : 0;
    uint8_t* h = frameHeader_.data();
    const size_t bodyLen = zlmp::kZAVHeaderSize + extLen + data.size();
    zlmp::PutMessageHeader(h, zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, static_cast<uint32_t>(bodyLen));
    const Payloads& p = server_.payloads();
    // A clip supplies its own picture size and codec. Filler frames claim 1920x1080 with no codec.
    // Audio frames pass through here too and carry the same values.
    const bool video = !p.clip.units.empty();
    zlmp::PutFrameHeader(h + zlmp::kZLMPHeaderSize, frameType, static_cast<uint32_t>(data.size()),
                         NowMicros(), static_cast<uint16_t>(p.fps),
                         video ? static_cast<uint16_t>(p.clip.sps.width) : 1920,
                         video ? static_cast<uint16_t>(p.clip.sps.height) : 1080,
                         video ? zlmp::kZAVCodecH264 : zlmp::kZAVCodecNone);
    // Two buffers in one write, so the shared payload is sent without being copied into a message
    // per link.
    const std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(frameHeader_.data(), zlmp::kZLMPHeaderSize + zlmp::kZAVHeaderSize + extLen),
        asio::buffer(data)};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, net::kNoThrow);
    (void)n;
    co_return !ec;
  }

  net::awaitable<void> readLoop() {
    // Held in the coroutine frame, so the link lives as long as its read loop; the server keeps
    // just a weak_ptr.
    auto self = shared_from_this();
    std::vector<uint8_t> buf(16384);
    // What pullers forward is small; talk audio from a client reader is at most 2 KiB.
    zlmp::ZLMPMessageReader reader(65536 + zlmp::kZLMPHeaderSize);
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), net::kNoThrow);
      // Covers a peer's close as well as a failed read or a local close; all of them lead to the
      // CloseNow after the loop.
      if (ec) break;
      std::span<const uint8_t> in(buf.data(), n);
      // One read may bring several messages or just part of one. The loop goes on while bytes
      // remain, and an incomplete message leaves it to wait for the next read.
      while (!in.empty()) {
        int64_t type = 0;
        std::span<const uint8_t> msg;
        bool complete = false;
        if (Error e = reader.Next(in, type, msg, complete)) {
          json j = EventOf(id_, "error");
          j["error"] = e.text();
          server_.recorder().Line(Dump(j));
          CloseNow();
          co_return;
        }
        if (!complete) break;
        // Awaited before the next message is parsed, so requests are answered in order and msg is
        // not overwritten while its handler runs.
        co_await handle(type, msg.subspan(zlmp::kZLMPHeaderSize));
      }
    }
    CloseNow();
  }

  net::awaitable<void> handle(int64_t type, std::span<const uint8_t> body) {
    // Recorded before it is handled, so unknown types, which the switch ignores, still appear in
    // the record.
    server_.recorder().Line(Dump(RecordOf(id_, type, body)));
    switch (type) {
      case zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ:
        co_await handshake(body);
        break;
      case zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PING: {
        auto ping = zlmp::DecodeHeartbeatPing(body);
        // Echoes the timeout the peer asked for; a ping that cannot be decoded is answered with 0.
        auto pong = zlmp::ZLMPMessagePackager::PackageHeartbeatPong(ping.ok() ? ping->Timeout : 0);
        if (pong.ok()) co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG, pong.value());
        break;
      }
      case zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
        // A camera that cannot make one on demand answers with its next regular I frame.
        if (server_.options().iframeOnRequest) wantIframe_ = true;
        break;
      case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START:
        // The temporary string behind the span lives until the whole co_await expression has
        // finished, which covers the write.
        co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES, AsBytes(R"({"result":0})"));
        break;
      case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP:
        co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES, AsBytes(R"({"result":0})"));
        break;
      default:
        break;
    }
  }

  net::awaitable<void> handshake(std::span<const uint8_t> body) {
    // streaming_ is set at the very end of this method, and the read loop awaits each handler, so
    // two handshakes on a link cannot overlap. A repeated request is recorded but gets no answer.
    if (streaming_) co_return;  // one stream per link
    auto req = zlmp::DecodeHandshakeReq(body);
    // A request that cannot be decoded is still answered; mode_ and streamName_ then stay empty,
    // so the stream is paced as a live one.
    if (req.ok()) {
      mode_ = req->Mode;
      streamName_ = req->StreamName;
    }
    auto resp = zlmp::ZLMPMessagePackager::PackageHandshakeResp(server_.options().handshakeResult,
                                                                server_.publicKey());
    if (!resp.ok() || !co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES, resp.value())) co_return;

    const std::string& pwd = server_.options().password;
    // Starts as the plain password bytes. They are replaced by the RSA result when the peer sent a
    // public key and the password is not empty.
    std::vector<uint8_t> sealed(pwd.begin(), pwd.end());
    if (req.ok() && !req->PublicKey.empty() && !pwd.empty()) {
      auto enc = crypto::RSAHelper::EncryptByThirdpartyPublicKey(req->PublicKey, AsBytes(pwd));
      if (!enc.ok()) {
        json j = EventOf(id_, "password-error");
        j["error"] = enc.error().text();
        server_.recorder().Line(Dump(j));
        // After a failed encryption the password message still goes out, but with an empty body,
        // so the plain text is not sent to a peer that asked for encryption.
        sealed.clear();
      } else {
        sealed = std::move(enc).value();
      }
    }
    if (!co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, sealed)) co_return;

    json trace;
    trace["node"] = "zlmp-source";
    trace["stream_name"] = streamName_;
    trace["mode"] = mode_;
    trace["time_us"] = NowMicros();
    std::string line = Dump(trace) + "\r\n";
    // Added separately because appending a literal would stop at its first NUL; the terminator is
    // thus part of the message body.
    line.push_back('\0');
    if (!co_await writeMessage(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO, AsBytes(line))) co_return;

    // Set after the response, password and trace messages have been written, so commands limited
    // to streaming links cannot put a frame ahead of them.
    streaming_ = true;
    net::Spawn(
        strand_, [self = shared_from_this()]() { return self->streamLoop(); }, "[zlmp-source]streamLoop");
  }

  net::awaitable<void> streamLoop() {
    auto self = shared_from_this();
    const Options& o = server_.options();
    const Payloads& p = server_.payloads();
    // Without media frames the link stays open and answers requests. The pacer then serves as the
    // duration timer; cancelling it ends the wait early, hence the check of the flags afterwards.
    if (o.fps <= 0) {
      if (o.duration > 0) {
        pacer_.expires_after(std::chrono::seconds(o.duration));
        co_await pacer_.async_wait(net::kNoThrow);
        if (!closed_ && !halfClosed_) co_await EndStream();
      }
      co_return;
    }
    // Other modes keep real-time pacing even when the fast option is set.
    const bool fast = o.fast && (mode_ == "vod" || mode_ == "download");
    // Not zero here: o.fps was checked above, and LoadVideo replaces the rate just with one of at
    // least 1. The interval below divides by it.
    const int64_t fps = p.fps;
    // Counted in video frames: 10 s at 25 frames per second ends the stream after 250. Zero means
    // no limit.
    const int64_t total = o.duration > 0 ? o.duration * fps : 0;
    const int64_t gop = std::max<int64_t>(o.gop, 1);
    const auto interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / fps;
    const auto start = std::chrono::steady_clock::now();
    const auto& units = p.clip.units;
    size_t unit = 0;  // the clip's next access unit, looped
    for (int64_t k = 0; !closed_ && !halfClosed_; ++k) {
      if (total > 0 && k >= total) {
        co_await EndStream();
        break;
      }
      bool sent = false;
      if (!units.empty()) {
        // A key-frame request skips ahead to the clip's next IDR picture.
        if (wantIframe_.exchange(false) && !units[unit].idr) {
          while (!units[unit].idr) unit = (unit + 1) % units.size();
        }
        const h264::AccessUnit& au = units[unit];
        unit = (unit + 1) % units.size();
        sent = co_await writeFrame(au.idr ? zlmp::ZAV_FRAME_TYPE_I : zlmp::ZAV_FRAME_TYPE_P, au.data);
      } else {
        const bool key = k % gop == 0 || wantIframe_.exchange(false);
        sent = co_await writeFrame(key ? zlmp::ZAV_FRAME_TYPE_I : zlmp::ZAV_FRAME_TYPE_P,
                                   key ? p.iframe : p.pframe);
      }
      if (!sent) break;
      if (o.audio && !co_await writeFrame(zlmp::ZAV_FRAME_TYPE_AUDIO, p.audio)) break;
      if (!fast) {
        // Deadlines count from the start, not from the last write, so delays do not add up. At 25
        // frames per second frame 2 waits until 120 ms; if its write ends at 150 ms, the wait
        // returns at once and frame 3 follows, then waits until 160 ms.
        pacer_.expires_at(start + interval * (k + 1));
        co_await pacer_.async_wait(net::kNoThrow);
      }
    }
  }

  Server& server_;
  const uint64_t id_;
  tcp::socket socket_;
  asio::any_io_executor strand_;
  asio::steady_timer pacer_;
  net::AsyncMutex writeMu_;
  std::array<uint8_t, zlmp::kZLMPHeaderSize + zlmp::kZAVHeaderSize + zlmp::kZAVIFrameExtSize> frameHeader_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> halfClosed_{false};  // written on the strand, read by the control too
  std::atomic<bool> streaming_{false};
  // Set by the read loop or the control, taken by the stream loop. Several requests before the
  // next video frame count as one.
  std::atomic<bool> wantIframe_{false};
  // Written during the handshake, before the stream loop that reads it is spawned.
  std::string mode_;
  std::string streamName_;
};

// ---------------------------------------------------------------------------------------

Server::Server(asio::io_context& ctx, Options opt) : ctx_(ctx), opt_(std::move(opt)), acceptor_(ctx) {
  // A separate flag, so that a deliberately empty password is kept. Otherwise 16 random bytes
  // become 32 hex digits.
  if (!opt_.passwordGiven) {
    uint8_t raw[16];
    RAND_bytes(raw, sizeof raw);
    static const char* kHex = "0123456789abcdef";
    for (uint8_t b : raw) {
      opt_.password.push_back(kHex[b >> 4]);
      opt_.password.push_back(kHex[b & 15]);
    }
  }
  payloads_ = MakePayloads(opt_);
  // The configured rate stands unless LoadVideo finds a usable one in the clip.
  payloads_.fps = opt_.fps;
  recorder_ = std::make_unique<Recorder>(opt_.record, opt_.print);
}

std::string Server::LoadVideo() {
  if (opt_.h264.empty()) return {};
  std::ifstream in(opt_.h264, std::ios::binary);
  if (!in) return "cannot open " + opt_.h264;
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::string e = h264::LoadClip(file, payloads_.clip); !e.empty()) return opt_.h264 + ": " + e;
  constexpr size_t kMaxData =
      zlmp::kZLMPPullerReaderBufSize - zlmp::kZLMPHeaderSize - zlmp::kZAVHeaderSize - zlmp::kZAVIFrameExtSize;
  // Filler sizes are capped when they are built, but a real access unit cannot be shortened, so an
  // oversized one rejects the whole file.
  for (const auto& u : payloads_.clip.units) {
    if (u.data.size() > kMaxData) return opt_.h264 + ": an access unit larger than a puller takes";
  }
  // Frame headers and pacing use whole rates, so 29.97 becomes 30. A clip rate below 1 leaves the
  // configured one in place.
  if (payloads_.clip.sps.fps >= 1) payloads_.fps = std::lround(payloads_.clip.sps.fps);
  return {};
}

const std::string& Server::publicKey() const {
  return crypto::ProcessRSAHelper().GetPublicKey();
}

// Failure shows as an empty return value, with the reason in error.
std::string Server::Listen(std::string& error) {
  // The last colon separates the port, so an IPv6 address such as ::1:9300 splits into ::1 and
  // 9300.
  const auto colon = opt_.listen.rfind(':');
  if (colon == std::string::npos) {
    error = "listen address must be host:port";
    return {};
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(opt_.listen.substr(0, colon), ec);
  if (ec) {
    error = "bad listen host: " + ec.message();
    return {};
  }
  uint16_t port = 0;
  try {
    const int p = std::stoi(opt_.listen.substr(colon + 1));
    // Thrown into the handler below, so an out-of-range port gives the same message as text that
    // stoi rejects.
    if (p < 0 || p > 65535) throw std::out_of_range("port");
    port = static_cast<uint16_t>(p);
  } catch (...) {
    error = "bad listen port in " + opt_.listen;
    return {};
  }
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  // From here on each step runs just if the ones before it succeeded, so ec keeps the first
  // failure for the message below.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(1024, ec);
  if (ec) {
    error = "listen " + opt_.listen + ": " + ec.message();
    return {};
  }
  // Read back from the socket because port 0 lets the system choose; the caller gets the real
  // port.
  const auto bound = acceptor_.local_endpoint(ec);
  return bound.address().to_string() + ":" + std::to_string(bound.port());
}

void Server::Start() {
  // The coroutine holds a plain this, so the server must outlive the accept loop.
  net::Spawn(
      ctx_, [this]() { return acceptLoop(); }, "[zlmp-source]acceptLoop");
}

net::awaitable<void> Server::acceptLoop() {
  for (;;) {
    // The fresh strand becomes the executor of the accepted socket, and through it that of the
    // link's timer and coroutines.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ctx_), net::kNoThrow);
    if (ec) {
      // Reported when the acceptor is closed or cancelled, and ends the loop. Other errors concern
      // a single attempt, so accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code e2;
    // Sends small control messages and frames at once rather than holding them back to be merged.
    sock.set_option(tcp::no_delay(true), e2);
    const uint64_t id = nextId_++;
    const auto peer = sock.remote_endpoint(e2);
    auto link = std::make_shared<Link>(*this, id, std::move(sock));
    {
      std::lock_guard g(mu_);
      // Stored as a weak_ptr; the local link keeps the object alive until its read loop holds it.
      links_[id] = link;
    }
    json j = EventOf(id, "connect");
    j["peer"] = peer.address().to_string() + ":" + std::to_string(peer.port());
    recorder_->Line(Dump(j));
    // Started last, so the "connect" line precedes the link's other records and the map entry
    // exists before CloseNow can ask to remove it.
    link->Start();
  }
}

void Server::Forget(uint64_t id) {
  std::lock_guard g(mu_);
  links_.erase(id);
}

std::vector<std::shared_ptr<Link>> Server::links(bool closing) {
  // Returns strong references and releases mu_ on return. Callers must not hold mu_ while commands
  // run, because CloseNow calls Forget, which takes it on the link's strand.
  std::vector<std::shared_ptr<Link>> out;
  std::lock_guard g(mu_);
  for (auto& [id, w] : links_) {
    // Null when the link is already destroyed but its entry is still in the map.
    auto l = w.lock();
    if (l && (closing || l->Open())) out.push_back(std::move(l));
  }
  return out;
}

std::string Server::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return {};
  // A link whose stream has ended is gone for every command but drop.
  auto all = links(cmd == "drop");
  // Number of links the command was issued to, including those whose wait timed out; with two
  // links, stop answers "ok stop 2".
  size_t n = 0;
  if (cmd == "stop") {
    for (auto& l : all) {
      // Applies to links still in their handshake as well, unlike the media commands further down.
      l->RunOnStrand([l]() { return l->EndStream(); });
      ++n;
    }
  } else if (cmd == "drop") {
    for (auto& l : all) {
      // Run on the strand because the socket and timer must not be used from this thread while the
      // link's coroutines use them.
      l->RunOnStrand([l]() -> net::awaitable<void> {
        l->CloseNow();
        co_return;
      });
      ++n;
    }
  } else if (cmd == "broken" || cmd == "iframe" || cmd == "send") {
    uint16_t type = 0;
    std::string body;
    if (cmd == "send") {
      std::string t;
      in >> t;
      try {
        // Base 0 accepts decimal and 0x-prefixed hex, so 774 and 0x0306 name the same type.
        type = static_cast<uint16_t>(std::stoul(t, nullptr, 0));
      } catch (...) {
        return "error send needs a message type";
      }
      // Takes the rest of the line, inner spaces included; just the one blank after the type is
      // dropped.
      std::getline(in, body);
      if (!body.empty() && body[0] == ' ') body.erase(0, 1);
    }
    for (auto& l : all) {
      // Links that have not finished the handshake are passed over and not counted.
      if (!l->Streaming()) continue;
      if (cmd == "iframe") {
        l->RequestIframe();
      } else if (cmd == "broken") {
        l->RunOnStrand([l]() { return l->SendBroken(); });
      } else {
        std::vector<uint8_t> b(body.begin(), body.end());
        // The lambda owns its copy of the body, since the wait may time out while the write is
        // still pending.
        l->RunOnStrand([l, type, b]() { return l->Send(type, b); });
      }
      ++n;
    }
  } else if (cmd == "status") {
    size_t streaming = 0;
    // Reads atomics directly, so status does not wait on a strand and still answers when a peer
    // has stalled.
    for (auto& l : all) streaming += l->Streaming() ? 1 : 0;
    json j;
    j["links"] = all.size();
    j["streaming"] = streaming;
    return "ok status " + Dump(j);
  } else {
    return "error unknown command " + cmd;
  }
  return "ok " + cmd + " " + std::to_string(n);
}

}  // namespace korva::zlmpsource
