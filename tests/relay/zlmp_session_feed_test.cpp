// The feed alone, writing to a real loopback TCP connection whose viewer (a scripted
// peer) reads only when the test says so: a stalled viewer fills its queue by the budget
// and the live drop policy decides what it gets, a vod viewer holds the puller back and
// gets every message before the stream's end, and a viewer that leaves in the middle of a
// write (or is made to leave) ends the feed. On the manual clock, the sending task's
// limits: nothing sent in the first 30 s ends it, and the play-duration limit sends its
// event, then ends it 10 s later.
#include "relay/zlmp_session_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../common/scripted_zlmp.h"
#include "net/clock.h"
#include "net/tcp_connection.h"
#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

using test_support::ScriptedPeer;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::TestContext;

constexpr uint32_t I = zlmp::ZAV_FRAME_TYPE_I;
constexpr uint32_t P = zlmp::ZAV_FRAME_TYPE_P;
constexpr size_t kFrameBody = 100000;

// A frame whose body is filled with its id, so the viewer can tell which ones came.
std::vector<uint8_t> Frame(uint32_t frameType, uint8_t id, size_t body = kFrameBody) {
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize + body, id);
  zlmp::PutMessageHeader(m.data(), zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, static_cast<uint32_t>(body));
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
    // Small kernel buffers: the queue, not the socket, holds what a stalled viewer owes.
    // The viewer reads nothing until told.
    auto pair = test_support::MakeLoopbackPair(TestContext(), {.receiveBuffer = 32 << 10, .reading = false},
                                               {.sendBuffer = 32 << 10});
    viewer = std::move(pair.peer);
    conn = std::make_shared<net::TCPConnection>(std::move(pair.code));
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
    s.writeNow = [t](net::ConstBuffers p, net::AsyncMutex::Guard& hold) { return t->WriteNow(p, hold); };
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
    // On the connection's shard, as the puller's hand-off runs it.
    std::packaged_task<std::optional<Error>()> task([&] { return feed->handleMessageNow(d); });
    auto result = task.get_future();
    net::asio::post(conn->Executor(), [&task] { task(); });
    const std::optional<Error> e = result.get();
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(*e);
  }

  // The ids of the frames the viewer has received so far, each checked whole and unmixed.
  std::vector<int> Received() {
    std::vector<int> ids;
    for (auto& m : test_support::ZLMPMessagesIn(viewer->Data())) {
      EXPECT_EQ(m.type, zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA);
      EXPECT_EQ(m.body.size(), kFrameBody);
      // Every byte of a frame is its id (the frame type byte aside).
      const uint8_t id = m.body.back();
      m.body[3] = id;
      EXPECT_EQ(std::count(m.body.begin(), m.body.end(), id), static_cast<long>(m.body.size())) << int(id);
      ids.push_back(id);
    }
    return ids;
  }
  // Waits until the viewer has received the frame `id`.
  bool WaitForFrame(uint8_t id) {
    return viewer->WaitForData([id](std::span<const uint8_t> b) {
      for (auto& m : test_support::ZLMPViewsIn(b))
        if (m.body.size() == kFrameBody && m.body.back() == id) return true;
      return false;
    });
  }

  std::unique_ptr<ScriptedPeer> viewer;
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
  ASSERT_GT(feed->Cache().MessageCount(), 0u);
  viewer->Resume();
  ASSERT_TRUE(Eventually([&] { return feed->Cache().MessageCount() == 0; }));
  Now(Frame(P, 100), P);  // still the dropped chain
  Now(Frame(I, 101), I);
  Now(Frame(P, 102), P);
  ASSERT_TRUE(WaitForFrame(102));
  const std::vector<int> got = Received();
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
  ASSERT_TRUE(WaitForFrame(105));
  const std::vector<int> all = Received();
  EXPECT_EQ(std::vector<int>(all.end() - 3, all.end()), (std::vector<int>{103, 104, 105}));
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
          const ZLMPDispatchedMessage d{zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, type, m, nullptr, true};
          const Error e = co_await f->handleMessageFromZLMPPuller(d);
          EXPECT_FALSE(e) << e.text();
          saved->fetch_add(1);
        }
        const auto stop = StreamStop();
        const ZLMPDispatchedMessage end{zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0, stop, nullptr,
                                        true};
        (void)co_await f->handleMessageFromZLMPPuller(end);
        saved->fetch_add(1);
      },
      "[test]puller");

  // With the viewer stalled the queue fills and the saves wait for room: 4 MB cannot have
  // gone into a queue of 1.5 MiB and socket buffers of some 100 KiB.
  ASSERT_TRUE(Eventually([&] { return feed->Cache().FreeLen() < static_cast<int64_t>(kFrameBody); }));
  EXPECT_LT(saved->load(), kFrames);

  // Reading, it gets every frame in order, then the connection closes at the stream's end.
  viewer->Resume();
  ASSERT_TRUE(viewer->WaitForEnd());
  EXPECT_EQ(viewer->Ended(), ScriptedPeer::End::kEof);
  const std::vector<int> got = Received();
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 1 + i);
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_TRUE(Eventually([&] { return saved->load() == kFrames + 1; }));
  EXPECT_TRUE(feed->Status().stoppedFromZLMPPuller);
}

// Vod frames as long as a whole write (the largest a puller takes: one fits the cache at a
// time), or longer than a write takes at once, behind a short message in the same burst (as
// the media password comes): each write makes room that the waiting save must hear of, a
// burst longer than a write leaves the rest to the sending task, and each frame goes out,
// to a viewer that reads from the start and to one that stalls until the saves wait.
struct LargeCase {
  size_t body;
  bool stalled;
};
class FeedLargestMessages : public FeedOnSocket, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(FeedLargestMessages, AllGoOutInOrder) {
  const auto [body, stalled] = GetParam();
  LogCapture log;
  Start("vod");
  if (!stalled) viewer->Resume();
  // From here the dispatch writes each burst itself while nothing else is being written.
  ASSERT_TRUE(log.WaitFor("[ZLMPSession]startSending feed-test"));
  std::vector<uint8_t> note(zlmp::kZLMPHeaderSize + 10, 0);
  zlmp::PutMessageHeader(note.data(), zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, 10);
  constexpr int kFrames = 6;
  auto saved = std::make_shared<std::atomic<int>>(0);
  net::Spawn(
      TestContext(),
      [f = feed, saved, body, note]() -> net::awaitable<void> {
        const ZLMPDispatchedMessage first{zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, 0, note, nullptr, false};
        EXPECT_FALSE(co_await f->handleMessageFromZLMPPuller(first));
        for (int i = 0; i < kFrames; ++i) {
          const auto m = Frame(I, static_cast<uint8_t>(1 + i), body);
          const ZLMPDispatchedMessage d{zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, I, m, nullptr, true};
          const Error e = co_await f->handleMessageFromZLMPPuller(d);
          EXPECT_FALSE(e) << e.text();
          saved->fetch_add(1);
        }
        const auto stop = StreamStop();
        const ZLMPDispatchedMessage end{zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0, stop, nullptr, true};
        (void)co_await f->handleMessageFromZLMPPuller(end);
      },
      "[test]puller");
  if (stalled) {
    ASSERT_TRUE(Eventually([&] { return feed->Cache().FreeLen() < static_cast<int64_t>(body); }));
    viewer->Resume();
  }
  ASSERT_TRUE(viewer->WaitForEnd());
  EXPECT_EQ(viewer->Ended(), ScriptedPeer::End::kEof);
  const auto got = test_support::ZLMPMessagesIn(viewer->Data());
  ASSERT_EQ(got.size(), static_cast<size_t>(1 + kFrames));
  EXPECT_EQ(got[0].body.size(), 10u);
  for (int i = 1; i <= kFrames; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].body.size(), body) << i;
    EXPECT_EQ(got[static_cast<size_t>(i)].body.back(), i) << i;
  }
  EXPECT_EQ(saved->load(), kFrames);
}

constexpr size_t kLargestBody = zlmp::kZLMPPullerReaderBufSize - zlmp::kZLMPHeaderSize;
constexpr size_t kBeyondABatch = kSessionPopBufferSize + 100000;
INSTANTIATE_TEST_SUITE_P(Sizes, FeedLargestMessages,
                         ::testing::Values(LargeCase{kLargestBody, false}, LargeCase{kLargestBody, true},
                                           LargeCase{kBeyondABatch, false}, LargeCase{kBeyondABatch, true}),
                         [](const auto& info) {
                           return std::string(info.param.body == kLargestBody ? "Largest" : "BeyondABatch") +
                                  (info.param.stalled ? "Stalled" : "Reading");
                         });

// However the viewer goes while a write to it is under way (the socket is full), the
// sending task ends and says so, and the blocks go with it (ASan): the owner closes the
// connection and tells the feed, or the viewer resets or closes its end, and the failed
// write ends the feed by itself.
enum class Leave { kOwnerCloses, kViewerResets, kViewerCloses };

class FeedViewerLeaves : public FeedOnSocket, public ::testing::WithParamInterface<Leave> {};

TEST_P(FeedViewerLeaves, DuringAPartialWriteEndsTheFeed) {
  LogCapture log;
  Start("live");
  Now(Frame(I, 1), I);
  for (int i = 0; i < 30; ++i) Now(Frame(P, static_cast<uint8_t>(2 + i)), P);
  ASSERT_GT(feed->Cache().MessageCount(), 0u);  // the socket is full, a write is under way
  switch (GetParam()) {
    case Leave::kOwnerCloses:
      conn->Close();
      feed->SetStoppedFromClient();
      break;
    case Leave::kViewerResets:
      viewer->Reset();
      break;
    case Leave::kViewerCloses:  // with bytes unread: the kernel answers with a reset too
      viewer->Close();
      break;
  }
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_TRUE(log.WaitFor("[ZLMPSession]startSending feed-test play over"));
  EXPECT_TRUE(feed->Status().stopped);
  // What the dispatch gives afterwards is queued at most, never written.
  Now(Frame(I, 50), I);
}

INSTANTIATE_TEST_SUITE_P(Ways, FeedViewerLeaves,
                         ::testing::Values(Leave::kOwnerCloses, Leave::kViewerResets, Leave::kViewerCloses),
                         [](const auto& info) {
                           switch (info.param) {
                             case Leave::kOwnerCloses:
                               return "OwnerCloses";
                             case Leave::kViewerResets:
                               return "ViewerResets";
                             default:
                               return "ViewerCloses";
                           }
                         });

// Nothing to send from the start: the sending task ends at 30 s of the clock, not before,
// in every mode, and the connection closes.
TEST_F(FeedOnSocket, NothingSentInTheFirstThirtySecondsEndsTheSession) {
  for (const char* mode : {"live", "vod"}) {
    SCOPED_TRACE(mode);
    LogCapture log;
    net::ManualTime clock;
    *stopped = false;
    Start(mode);
    viewer->Resume();
    ASSERT_TRUE(clock.AwaitArmed(kSessionFirstDataTimeout));
    clock.AdvanceTo(kSessionFirstDataTimeout - 1ms);
    EXPECT_FALSE(Eventually([&] { return stopped->load(); }, 50ms));
    clock.AdvanceTo(kSessionFirstDataTimeout);
    EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
    EXPECT_TRUE(viewer->WaitForEnd());  // closed, and nothing came before
    EXPECT_EQ(viewer->Received(), 0u);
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
  viewer->Resume();
  Now(Frame(I, 1), I);
  ASSERT_TRUE(WaitForFrame(1));
  const auto events = [&] {
    return test_support::CountOfType(viewer->Data(), zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED);
  };
  clock.AdvanceTo(kSessionFirstDataTimeout);
  ASSERT_TRUE(clock.AwaitArmed(60s));
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(Eventually([&] { return events() > 0; }, 50ms));
  clock.AdvanceTo(60s);
  ASSERT_TRUE(viewer->WaitForData([](std::span<const uint8_t> b) {
    return test_support::CountOfType(b, zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED) == 1;
  }));
  for (const auto& m : test_support::ZLMPMessagesIn(viewer->Data())) {
    if (m.type == zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED) {
      EXPECT_EQ(std::string(m.body.begin(), m.body.end()), R"({"event":786})");
    }
  }

  ASSERT_TRUE(clock.AwaitArmed(60s + kSessionMaxPlayDurationGrace));
  clock.AdvanceTo(70s - 1ms);
  EXPECT_FALSE(Eventually([&] { return stopped->load(); }, 50ms));
  clock.AdvanceTo(70s);
  EXPECT_TRUE(Eventually([&] { return stopped->load(); }));
  EXPECT_TRUE(viewer->WaitForEnd());
  EXPECT_TRUE(
      log.WaitFor("[ZLMPSession]startSending feed-test MaxPlayDuration 60 MAX_PLAY_DURATION_REACHED"));
  EXPECT_EQ(log.Count("not receive any data"), 0u);
}

}  // namespace
}  // namespace korva::relay
