// The feed alone, writing to a real loopback TCP connection whose viewer reads only when
// the test says so: a stalled viewer fills its queue by the budget and the live drop policy
// decides what it gets, a vod viewer holds the puller back and gets every message before
// the stream's end, and a viewer that leaves in the middle of a write ends the feed. On the
// manual clock, the sending task's limits: nothing sent in the first 30 s ends it, and the
// play-duration limit sends its event, then ends it 10 s later.
#include "relay/zlmp_session_feed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/tcp_connection.h"
#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

namespace asio = net::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::Eventually;
using testing::LogCapture;
using testing::TestContext;

constexpr uint32_t I = zlmp::ZAV_FRAME_TYPE_I;
constexpr uint32_t P = zlmp::ZAV_FRAME_TYPE_P;
constexpr size_t kFrameBody = 100000;

// A frame whose body is filled with its id, so the viewer can tell which ones came.
std::vector<uint8_t> Frame(uint32_t frameType, uint8_t id) {
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize + kFrameBody, id);
  zlmp::PutMessageHeader(m.data(), zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, static_cast<uint32_t>(kFrameBody));
  m[zlmp::kZLMPHeaderSize + 3] = static_cast<uint8_t>(frameType);
  m.back() = id;
  return m;
}

std::vector<uint8_t> StreamStop() {
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize);
  zlmp::PutMessageHeader(m.data(), zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0);
  return m;
}

class FeedOnSocket : public ::testing::Test {
 protected:
  void Start(const std::string& mode, int64_t maxPlayDuration = 0) {
    testing::ProcessKey();
    tcp::acceptor acceptor(TestContext(), {asio::ip::make_address("127.0.0.1"), 0});
    viewer = std::make_unique<tcp::socket>(viewerIo);
    viewer->open(tcp::v4());
    // Small kernel buffers: the queue, not the socket, holds what a stalled viewer owes.
    viewer->set_option(asio::socket_base::receive_buffer_size(32 << 10));
    timeval tv{10, 0};  // a read that never ends fails the test instead
    ::setsockopt(viewer->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    viewer->connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(32 << 10));
    conn = std::make_shared<net::TCPConnection>(std::move(accepted));
    conn->RemoteAddr = "***.***.0.1:1";

    ZLMPSessionFeedSetup s;
    s.name = "feed-test";
    s.playMode = mode;
    s.protocolType = "zlmp";
    s.connReqRecvTime = ZLMPTraceTimeText();
    playurl::PlayTokenInfo token;
    token.MaxPlayDuration = maxPlayDuration;
    s.tokenInfo = std::move(token);
    auto t = conn;
    s.sendData = [t](std::span<const uint8_t> d) { return t->SyncSend(d); };
    s.sendPieces = [t](net::ConstBuffers p) { return t->SyncSend(p); };
    s.trySendNow = [t](net::ConstBuffers p, net::AsyncMutex::Guard& hold) { return t->TrySendNow(p, hold); };
    s.sendHeld = [t](net::ConstBuffers rest, net::AsyncMutex::Guard hold) {
      return t->SendHeld(rest, std::move(hold));
    };
    s.notifyStop = [t, stopped = stopped]() {
      stopped->store(true);
      t->Close();
    };
    feed = std::make_shared<ZLMPSessionFeed>(std::move(s), conn->Executor(), logOnce);
    net::Spawn(
        conn->Executor(), [f = feed]() -> net::awaitable<void> { co_await f->startSending(); },
        "[test]sending");
  }

  void TearDown() override {
    if (!feed) return;
    feed->SetStoppedFromClient();
    conn->Close();
    EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  }

  // One message as the live dispatch hands it over: its shared block, by default at the end
  // of a burst.
  void Now(const std::vector<uint8_t>& m, uint32_t frameType, bool burstEnd = true) {
    const BlockRef block = FramePool::CopyAlone(m);
    const auto type = static_cast<int64_t>(zlmp::ParseMessageHeader(m.data()).type);
    const ZLMPDispatchedMessage d{type, frameType, block.bytes(), &block, burstEnd};
    const std::optional<Error> e = feed->handleMessageNow(d);
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(*e);
  }

  // Reads whole messages until `count` came or the connection closed; the ids of the frames.
  std::vector<int> Receive(size_t count, bool* closed = nullptr) {
    std::vector<int> ids;
    std::vector<uint8_t> header(zlmp::kZLMPHeaderSize), body;
    while (ids.size() < count) {
      boost::system::error_code ec;
      asio::read(*viewer, asio::buffer(header), ec);
      if (ec) {
        if (closed) *closed = ec == asio::error::eof;
        break;
      }
      const auto h = zlmp::ParseMessageHeader(header.data());
      body.resize(h.bodyLength);
      asio::read(*viewer, asio::buffer(body), ec);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
      EXPECT_EQ(h.type, zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA);
      EXPECT_EQ(body.size(), kFrameBody);
      // Whole and unmixed: every byte of a frame is its id (the frame type byte aside).
      const uint8_t id = body.back();
      body[3] = id;
      EXPECT_EQ(std::count(body.begin(), body.end(), id), static_cast<long>(body.size())) << int(id);
      ids.push_back(id);
    }
    return ids;
  }

  // The next message of any type; nothing when none comes within `limit`; type 0 when the
  // connection closed.
  std::optional<std::pair<uint16_t, std::string>> NextMessage(std::chrono::milliseconds limit) {
    pollfd p{viewer->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> header(zlmp::kZLMPHeaderSize);
    boost::system::error_code ec;
    asio::read(*viewer, asio::buffer(header), ec);
    if (ec) return std::make_pair(uint16_t{0}, std::string());
    const auto h = zlmp::ParseMessageHeader(header.data());
    std::string body(h.bodyLength, '\0');
    asio::read(*viewer, asio::buffer(body), ec);
    return std::make_pair(h.type, body);
  }

  asio::io_context viewerIo;  // never run: the viewer's reads are blocking
  std::unique_ptr<tcp::socket> viewer;
  std::shared_ptr<net::TCPConnection> conn;
  logging::LogOnce logOnce;
  std::shared_ptr<ZLMPSessionFeed> feed;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(FeedOnSocket, StalledLiveViewerIsHeldToTheBudgetAndResumesAtTheNextIFrame) {
  LogCapture log;
  Start("live");
  // The viewer reads nothing: far more than socket and queue hold goes by.
  Now(Frame(I, 1), I);
  constexpr int kP = 60;
  for (int i = 0; i < kP; ++i) Now(Frame(P, static_cast<uint8_t>(2 + i)), P);
  EXPECT_TRUE(log.WaitFor("[ZLMPSession]saveDataFromZLMPPuller feed-test cache is full, discard P Frame"));

  // What it gets once it reads: the I frame and an unbroken run of the P frames after it,
  // each whole; the rest of the chain is dropped until the next I frame, which comes.
  const size_t queued = feed->Cache().MessageCount();
  ASSERT_GT(queued, 0u);
  std::vector<int> got;
  ASSERT_TRUE(Eventually([&] {
    auto more = Receive(1);
    got.insert(got.end(), more.begin(), more.end());
    return feed->Cache().MessageCount() == 0;
  }));
  Now(Frame(P, 100), P);  // still the dropped chain
  Now(Frame(I, 101), I);
  Now(Frame(P, 102), P);
  ASSERT_TRUE(Eventually([&] {
    auto more = Receive(1);
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty() && got.back() == 102;
  }));
  ASSERT_GE(got.size(), 5u);
  ASSERT_LT(got.size(), static_cast<size_t>(kP));
  const size_t run = got.size() - 2;
  for (size_t i = 0; i < run; ++i) EXPECT_EQ(got[i], static_cast<int>(1 + i)) << i;
  EXPECT_EQ(got[run], 101);
  EXPECT_EQ(got[run + 1], 102);

  // Caught up, the dispatch writes a burst itself; the socket takes part of it, and the
  // sending task goes on from where it stopped.
  Now(Frame(P, 103), P, false);
  Now(Frame(P, 104), P, false);
  Now(Frame(P, 105), P);
  EXPECT_EQ(Receive(3), (std::vector<int>{103, 104, 105}));
}

TEST_F(FeedOnSocket, VodViewerHoldsThePullerBackAndGetsEverythingBeforeTheEnd) {
  Start("vod");
  constexpr int kFrames = 40;  // 4 MB: more than queue and socket hold
  auto saved = std::make_shared<std::atomic<int>>(0);
  net::Spawn(
      TestContext(),
      [f = feed, saved]() -> net::awaitable<void> {
        for (int i = 0; i < kFrames; ++i) {
          const uint32_t type = i == 0 ? I : P;
          const auto m = Frame(type, static_cast<uint8_t>(1 + i));
          const Error e = co_await f->handleDataFromZLMPPuller(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, type, m);
          EXPECT_FALSE(e) << e.text();
          saved->fetch_add(1);
        }
        const auto stop = StreamStop();
        (void)co_await f->handleDataFromZLMPPuller(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0, stop);
        saved->fetch_add(1);
      },
      "[test]puller");

  // With the viewer stalled the queue fills and the saves wait for room.
  ASSERT_TRUE(Eventually([&] { return feed->Cache().FreeLen() < static_cast<int64_t>(kFrameBody); }));
  EXPECT_LT(saved->load(), kFrames);

  // Reading, it gets every frame in order, then the connection closes at the stream's end.
  bool closed = false;
  const std::vector<int> got = Receive(kFrames + 1, &closed);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 1 + i);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_TRUE(Eventually([&] { return saved->load() == kFrames + 1; }));
  EXPECT_TRUE(feed->Status().stoppedFromZLMPPuller);
}

TEST_F(FeedOnSocket, ViewerLeavingDuringAPartialWriteEndsTheFeed) {
  LogCapture log;
  Start("live");
  Now(Frame(I, 1), I);
  for (int i = 0; i < 30; ++i) Now(Frame(P, static_cast<uint8_t>(2 + i)), P);
  ASSERT_GT(feed->Cache().MessageCount(), 0u);  // the socket is full, a write is under way
  // The owner closes the connection and tells the feed: the write in hand fails or is
  // dropped, the sending task ends and says so; the blocks go with it (ASan).
  conn->Close();
  feed->SetStoppedFromClient();
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_TRUE(log.WaitFor("[ZLMPSession]startSending feed-test play over"));
  EXPECT_TRUE(feed->Status().stopped);
  // What the dispatch gives afterwards is queued at most, never written.
  Now(Frame(I, 50), I);
}

// Nothing to send from the start: the sending task ends at 30 s of the clock, not before,
// in every mode, and the connection closes.
TEST_F(FeedOnSocket, NothingSentInTheFirstThirtySecondsEndsTheSession) {
  for (const char* mode : {"live", "vod"}) {
    SCOPED_TRACE(mode);
    LogCapture log;
    net::ManualTime clock;
    *stopped = false;
    Start(mode);
    ASSERT_TRUE(clock.AwaitArmed(kSessionFirstDataTimeout));
    clock.AdvanceTo(kSessionFirstDataTimeout - 1ms);
    EXPECT_FALSE(Eventually([&] { return stopped->load(); }, 50ms));
    clock.AdvanceTo(kSessionFirstDataTimeout);
    EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
    EXPECT_EQ(NextMessage(5000ms), std::make_pair(uint16_t{0}, std::string()));  // closed
    EXPECT_TRUE(log.WaitFor(
        "[ZLMPSession]startSending feed-test failed, not receive any data from session in first 30 seconds"));
  }
}

// A token's play-duration limit of 60 s: the event 786 goes to the viewer at 60 s of the
// clock, and the session ends 10 s later; once something was sent, the first 30 s pass
// without an end.
TEST_F(FeedOnSocket, PlayDurationLimitSendsItsEventAndEndsTheSessionTenSecondsLater) {
  LogCapture log;
  net::ManualTime clock;
  Start("live", 60);
  Now(Frame(I, 1), I);
  EXPECT_EQ(Receive(1), std::vector<int>{1});
  clock.AdvanceTo(kSessionFirstDataTimeout);
  ASSERT_TRUE(clock.AwaitArmed(60s));
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(NextMessage(50ms).has_value());
  clock.AdvanceTo(60s);
  auto event = NextMessage(5000ms);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->first, zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED);
  EXPECT_EQ(event->second, R"({"event":786})");

  ASSERT_TRUE(clock.AwaitArmed(60s + kSessionMaxPlayDurationGrace));
  clock.AdvanceTo(70s - 1ms);
  EXPECT_FALSE(Eventually([&] { return stopped->load(); }, 50ms));
  clock.AdvanceTo(70s);
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_EQ(NextMessage(5000ms), std::make_pair(uint16_t{0}, std::string()));
  EXPECT_TRUE(
      log.WaitFor("[ZLMPSession]startSending feed-test MaxPlayDuration 60 MAX_PLAY_DURATION_REACHED"));
  EXPECT_EQ(log.Count("not receive any data"), 0u);
}

}  // namespace
}  // namespace korva::relay
