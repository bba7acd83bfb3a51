// The puller against a scripted inner server over loopback: what it sends, what it hands
// its consumers, and how its link ends.
#include "relay/zlmp_puller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/scripted_zlmp.h"
#include "net/clock.h"
#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using test_support::InnerLink;
using test_support::ScriptedInnerServer;
using test_support::ZLMPBytes;
using testing::Eventually;
using testing::LogCapture;
using testing::RecordingConsumer;
using testing::RunCo;
using json = nlohmann::json;

constexpr uint8_t kI = zlmp::ZAV_FRAME_TYPE_I;
constexpr uint8_t kP = zlmp::ZAV_FRAME_TYPE_P;
constexpr uint8_t kA = zlmp::ZAV_FRAME_TYPE_AUDIO;

std::shared_ptr<ZLMPPuller> MakePuller(const std::string& addr, const std::string& mode = "live",
                                       const std::string& name = "D100-1-0-live") {
  return NewZLMPPuller(name, "D100", 1, mode, addr, "D100", "tok-1", testing::ProcessKey(),
                       testing::TestContext());
}

Error Start(const std::shared_ptr<ZLMPPuller>& p) {
  return RunCo([p]() { return p->Start(); });
}
void Stop(const std::shared_ptr<ZLMPPuller>& p) {
  RunCo([p]() { return p->Stop(); });
}
void Register(const std::shared_ptr<ZLMPPuller>& p, const std::string& name, RecordingConsumer& c) {
  RunCo([p, name, cb = c.Callback()]() { return p->RegisterConsumer(name, cb); });
}
Error Forward(const std::shared_ptr<ZLMPPuller>& p, const std::vector<uint8_t>& m) {
  return RunCo([p, &m]() { return p->SendMessageToRemoteZLMPServer(m); });
}

std::vector<uint8_t> Msg(uint16_t type, const std::string& body) {
  return ZLMPBytes(type, body);
}

// Writes on the link are serialised: once a message forwarded now has come, everything the
// puller wrote before it has too. The key-frame requests written before it, counted.
size_t RequestsBeforeMarker(const std::shared_ptr<ZLMPPuller>& p, InnerLink& link) {
  static int seq = 0;
  const std::string marker = R"({"marker":)" + std::to_string(++seq) + "}";
  EXPECT_FALSE(Forward(p, Msg(0x0203, marker)));
  EXPECT_TRUE(link.Peer().WaitForData([&](std::span<const uint8_t> b) {
    for (auto& m : test_support::ZLMPViewsIn(b))
      if (m.type == 0x0203 && m.Text() == marker) return true;
    return false;
  }));
  size_t n = 0;
  for (auto& m : link.Received()) {
    if (m.type == 0x0203 && m.Text() == marker) break;
    n += m.type == zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME;
  }
  return n;
}

TEST(ZLMPPullerTest, HandshakeByteForByteAndPasswordDecrypted) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr());
  RecordingConsumer c;
  Register(p, "viewer", c);
  ASSERT_FALSE(Start(p));
  EXPECT_TRUE(p->Started());
  auto link = inner.Accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ));
  const std::string want = R"({"mode":"live","stream_name":"D100","token":"tok-1","role":1,"public_key":)" +
                           json(testing::ProcessKey().GetPublicKey()).dump() + "}";
  ASSERT_EQ(link->Received().size(), 1u);  // the request comes first, and alone
  EXPECT_EQ(link->Received(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ)[0].Text(), want);
  const std::string pwd = "pw-\xE2\x82\xAC-123";
  ASSERT_TRUE(link->Answer(pwd));
  // The trace line comes after the password: once it is handed on, the password is there.
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO) == 1; }));
  EXPECT_EQ(p->GetMediaPassword(), std::vector<uint8_t>(pwd.begin(), pwd.end()));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageHandshakeResp D100-1-0-live result 0"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword D100-1-0-live encrypted pwd size 256"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword D100-1-0-live pwd size 10"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start success, D100-1-0-live"));
  // The client is named after the puller and its own address.
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]doConnectZLMPServer D100-1-0-live try to connect " + inner.Addr() +
                          " tcp client name is D100-1-0-live-0x"));
  // A second Start does nothing: no second link.
  EXPECT_FALSE(Start(p));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start D100-1-0-live already started"));
  EXPECT_FALSE(inner.AcceptMade());
  Stop(p);
}

// A rejected handshake is only logged; an empty password leaves it unset; the play mode
// goes into the request.
TEST(ZLMPPullerTest, EmptyPasswordLeavesItUnsetAndVodModeIsSent) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "vod", "session-7");
  ASSERT_FALSE(Start(p));
  auto link = inner.Accept();
  ASSERT_TRUE(link);
  const auto req = link->HandshakeRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Mode, "vod");
  ASSERT_TRUE(link->Answer("", 7));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageHandshakeResp session-7 result 7"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword session-7 encrypted pwd size 0"));
  EXPECT_TRUE(p->GetMediaPassword().empty());
  EXPECT_TRUE(p->Started());
  Stop(p);
}

TEST(ZLMPPullerTest, FramesReachConsumersWholeWithTheirFrameType) {
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr());
  RecordingConsumer c;
  Register(p, "viewer", c);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  // Two groups of pictures with audio between the video frames, of several sizes (one
  // larger than a receive buffer, so it comes in several reads).
  std::vector<std::pair<uint8_t, size_t>> sent;
  for (int g = 0; g < 2; ++g) {
    for (int f = 0; f < 10; ++f) {
      sent.push_back({f == 0 ? kI : kP, f == 0 ? 200000 : 1000 + 300 * f});
      sent.push_back({kA, 160});
    }
  }
  for (size_t i = 0; i < sent.size(); ++i)
    ASSERT_TRUE(link->SendFrame(sent[i].first, sent[i].second, static_cast<uint8_t>(i)));
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) == sent.size(); }));
  const auto all = c.Messages();
  EXPECT_EQ(all[0].type,
            zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO);  // handshake and password stop at the puller
  EXPECT_EQ(all[0].frameType, 0u);
  EXPECT_EQ(all[0].bytes.back(), 0);  // the trace text ends with NUL
  const auto frames = c.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA);
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& m = frames[i];
    const auto h = zlmp::ParseMessageHeader(m.bytes.data());
    ASSERT_EQ(h.bodyLength + 6, m.bytes.size()) << i;  // whole message, header included
    EXPECT_EQ(m.bytes, test_support::ZAVFrameMessage(sent[i].first, sent[i].second, static_cast<uint8_t>(i)))
        << i;
    EXPECT_EQ(m.frameType, sent[i].first) << i;
  }
  Stop(p);
  p->UnregisterConsumer("viewer");
}

// A broken frame is dropped, types that are not relayed stop at the puller, and the link
// stays up: the marker behind them still arrives (a link that ended would read no more).
TEST(ZLMPPullerTest, OnlyRelayedWellFormedMessagesAreDispatched) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "filter");
  RecordingConsumer c;
  Register(p, "viewer", c);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->SendBroken());
  ASSERT_TRUE(link->Send(0x0209));
  ASSERT_TRUE(link->Send(0x0401, R"({"timeout":0})"));
  ASSERT_TRUE(link->Send(0x0205, R"({"start_time":"1"})"));
  ASSERT_TRUE(link->Send(0x0402, R"({"timeout":0})"));
  ASSERT_TRUE(link->Send(0x0104, R"({"relayed":true})"));
  ASSERT_TRUE(link->Send(0x0311, R"({"event":785})"));
  ASSERT_TRUE(link->Send(0x0101, R"({"marker":1})"));
  ASSERT_TRUE(Eventually([&] { return c.Count(0x0101) == 1; }));
  std::vector<int64_t> types;
  for (auto& m : c.Messages()) types.push_back(m.type);
  EXPECT_EQ(types, (std::vector<int64_t>{0x0003, 0x0104, 0x0311, 0x0101}));
  EXPECT_EQ(c.OfType(0x0101)[0].Body(), R"({"marker":1})");
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]parseMessageBody filter failed, \n"));
  EXPECT_TRUE(p->Started());
  EXPECT_FALSE(p->Ended());
  EXPECT_EQ(link->Peer().Ended(), test_support::ScriptedPeer::End::kOpen);
  Stop(p);
}

// However the link ends, every consumer gets exactly one stream-stop event, last.
struct LinkEnd {
  std::string name;
  std::function<void(InnerLink&)> end;  // empty: the puller's own Stop
};

class ZLMPPullerLinkEndTest : public ::testing::TestWithParam<LinkEnd> {};

TEST_P(ZLMPPullerLinkEndTest, EveryConsumerGetsOneStreamStop) {
  LogCapture log;
  ScriptedInnerServer inner;
  const std::string name = "end-" + GetParam().name;
  auto p = MakePuller(inner.Addr(), "live", name);
  std::vector<RecordingConsumer> cs(3);
  for (size_t i = 0; i < cs.size(); ++i) Register(p, "viewer" + std::to_string(i), cs[i]);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  for (auto& c : cs)
    ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO) == 1; }));
  if (GetParam().end) {
    GetParam().end(*link);
  } else {
    Stop(p);
    EXPECT_TRUE(log.WaitFor("[ZLMPPuller]stop " + name + " close tcp client"));
    EXPECT_TRUE(link->WaitClosed());
  }
  // Logged once the event has been handled by every consumer: the link's last act.
  ASSERT_TRUE(log.WaitFor("[ZLMPPuller]handleDisconnected " + name));
  for (auto& c : cs) {
    auto stops = c.OfType(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Body(), R"({"event":774})");
    EXPECT_EQ(stops[0].frameType, 0u);
    EXPECT_EQ(c.Messages().back().type, zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
  }
  // No reconnect: the flags stay as they were unless Stop ran.
  EXPECT_FALSE(inner.AcceptMade());
  EXPECT_TRUE(p->Ended());
  EXPECT_EQ(p->Started(), static_cast<bool>(GetParam().end));
}

INSTANTIATE_TEST_SUITE_P(Ends, ZLMPPullerLinkEndTest,
                         ::testing::Values(LinkEnd{"drop", [](InnerLink& l) { l.Drop(); }},
                                           LinkEnd{"reset", [](InnerLink& l) { l.Reset(); }},
                                           // The frame in hand is never handed on.
                                           LinkEnd{"midmessage",
                                                   [](InnerLink& l) {
                                                     l.CloseMidMessage(
                                                         test_support::ZAVFrameMessage(kI, 5000), 3000);
                                                   }},
                                           // More than the reader takes: the link ends at the header.
                                           LinkEnd{"toobig",
                                                   [](InnerLink& l) {
                                                     std::vector<uint8_t> h(zlmp::kZLMPHeaderSize);
                                                     zlmp::PutMessageHeader(h.data(), 0x0104,
                                                                            zlmp::kZLMPPullerReaderBufSize);
                                                     l.Write(h);
                                                     EXPECT_TRUE(l.WaitClosed());
                                                   }},
                                           // A body without "}" ends the link; the puller closes it.
                                           LinkEnd{"invalidjson",
                                                   [](InnerLink& l) {
                                                     l.Send(0x0101, "no json here");
                                                     EXPECT_TRUE(l.WaitClosed());
                                                   }},
                                           LinkEnd{"stop", {}}),
                         [](const auto& info) { return info.param.name; });

TEST(ZLMPPullerTest, KeyFrameRequestOnlyForLaterConsumersOfAStartedPuller) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "kf");
  RecordingConsumer a, b, c;
  Register(p, "a", a);
  Register(p, "b", b);  // two consumers, but not started yet: no request
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 0u);
  Register(p, "c", c);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME));
  EXPECT_TRUE(
      link->Received(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME)[0].body.empty());  // six header bytes
  EXPECT_TRUE(
      log.WaitFor("[ZLMPPuller]RegisterConsumer kf send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME success"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]RegisterConsumer kf c success"));
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 1u);
  EXPECT_EQ(p->UnregisterConsumer("c"), 2);
  EXPECT_EQ(p->UnregisterConsumer("b"), 1);
  EXPECT_EQ(p->UnregisterConsumer("a"), 0);
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]UnregisterConsumer kf a success"));
  EXPECT_TRUE(p->Started());  // leaving consumers do not stop it
  Stop(p);
}

// A key-frame request that cannot be written (the link has ended) is logged with its
// error, and the puller says it has ended. The consumer is registered all the same (the
// request is the link's business), and a failed request leaves none outstanding.
TEST(ZLMPPullerTest, KeyFrameRequestOnAnEndedLinkFailsCleanly) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "kf-end");
  RecordingConsumer a, b, c;
  Register(p, "a", a);
  ASSERT_FALSE(Start(p));
  EXPECT_FALSE(p->Ended());
  auto link = inner.Accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->HandshakeRequest());
  link->Drop();
  ASSERT_TRUE(Eventually([&] { return a.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) == 1; }));
  EXPECT_TRUE(p->Ended());
  EXPECT_TRUE(p->Started());  // the end of the link leaves the flags as they are
  const std::string failed =
      "[ZLMPPuller]RegisterConsumer kf-end send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME failed, ";
  Register(p, "b", b);
  EXPECT_TRUE(log.WaitFor(failed));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]RegisterConsumer kf-end b success"));
  Register(p, "c", c);
  ASSERT_TRUE(Eventually([&] { return log.Count(failed) == 2; }));
  EXPECT_EQ(
      log.Count("[ZLMPPuller]RegisterConsumer kf-end send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME success"),
      0u);
  Stop(p);
}

// Viewers joining together, before any I frame comes back, cost the inner server one
// key-frame request, written and logged once. A request that no I frame answers stands
// for its patience only (1 s, on the manual clock); then the next viewer asks again.
TEST(ZLMPPullerTest, ViewersJoiningBeforeTheNextIFrameShareOneKeyFrameRequest) {
  LogCapture log;
  net::ManualTime clock;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "kf-many");
  RecordingConsumer first;
  Register(p, "first", first);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();  // it answers no request: no frames at all
  ASSERT_TRUE(link);
  constexpr int kJoiners = 50;
  std::vector<RecordingConsumer> joiners(kJoiners);
  std::vector<std::future<void>> joining;
  for (int i = 0; i < kJoiners; ++i) {
    joining.push_back(net::asio::co_spawn(testing::TestContext(),
                                          p->RegisterConsumer("j" + std::to_string(i), joiners[i].Callback()),
                                          net::asio::use_future));
  }
  for (auto& f : joining) f.get();
  EXPECT_EQ(p->ConsumerCount(), kJoiners + 1);
  const std::string sent =
      "[ZLMPPuller]RegisterConsumer kf-many send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME success";
  // Every registration has decided by now whether to ask; the one request is written.
  ASSERT_TRUE(log.WaitFor(sent));
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 1u);
  EXPECT_EQ(log.Count(sent), 1u);

  // Within its patience the request stands for a viewer joining late; at its end, not.
  clock.AdvanceTo(kKeyFrameRequestPatience - 1ms);
  RecordingConsumer early;
  Register(p, "early", early);
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 1u);
  clock.AdvanceTo(kKeyFrameRequestPatience);
  RecordingConsumer late;
  Register(p, "late", late);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 2));
  EXPECT_TRUE(Eventually([&] { return log.Count(sent) == 2; }));
  Stop(p);
}

// The I frame that answers a request ends it: a viewer joining after it asks again at
// once, though the request is still within its patience.
TEST(ZLMPPullerTest, AViewerJoiningAfterTheIFrameAsksAgain) {
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "kf-again");
  RecordingConsumer first, second, third;
  auto iframes = [&] {
    size_t n = 0;
    for (auto& m : first.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA)) n += m.frameType == kI;
    return n;
  };
  Register(p, "first", first);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->SendFrame(kI));
  ASSERT_TRUE(Eventually([&] { return iframes() == 1; }));
  Register(p, "second", second);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1));
  ASSERT_TRUE(link->SendFrame(kP));
  ASSERT_TRUE(link->SendFrame(kI));  // the answer
  ASSERT_TRUE(Eventually([&] { return iframes() == 2; }));
  Register(p, "third", third);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 2));
  ASSERT_TRUE(link->SendFrame(kI));
  ASSERT_TRUE(Eventually([&] { return iframes() == 3; }));
  Stop(p);
}

TEST(ZLMPPullerTest, FirstConsumerOfAStartedPullerTriggersNoRequest) {
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "kf1");
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  RecordingConsumer a, b;
  Register(p, "a", a);
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 0u);
  Register(p, "b", b);
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1));
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 1u);
  Stop(p);
}

TEST(ZLMPPullerTest, StopBeforeStartConnectsNothing) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "early");
  Stop(p);
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]stop early already stopped"));
  EXPECT_FALSE(Start(p));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start early stopped, not need to start"));
  EXPECT_FALSE(p->Started());
  EXPECT_TRUE(p->Stopped());
  // Start returns after its connect, so a connection it made would wait here now.
  EXPECT_FALSE(inner.AcceptMade());
}

TEST(ZLMPPullerTest, FailedStartReturnsTheErrorAndStaysNew) {
  LogCapture log;
  auto p = MakePuller(test_support::RefusedAddress(), "live", "nowhere");
  Error e = Start(p);
  ASSERT_TRUE(e);
  EXPECT_FALSE(p->Started());
  EXPECT_FALSE(p->Stopped());
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]doConnectZLMPServer failed, nowhere, " + e.text()));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start doConnectZLMPServer failed, nowhere, " + e.text()));
  Stop(p);
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]stop nowhere already stopped"));
}

TEST(ZLMPPullerTest, ForwardsClientMessagesWhenStartedOnly) {
  LogCapture log;
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "talk", "talker");
  RecordingConsumer c;
  Register(p, "viewer", c);
  const auto speed = Msg(zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED, R"({"speed":"2.0"})");
  EXPECT_FALSE(Forward(p, speed));  // not started: dropped, no error
  EXPECT_TRUE(
      log.WaitFor("[ZLMPPuller]SendMessageToRemoteZLMPServer talker failed, not connected with zlmp server"));
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  EXPECT_FALSE(Forward(p, speed));
  EXPECT_FALSE(Forward(p, Msg(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START, R"({"talk":1})")));
  // Byte for byte, in order, after the handshake request alone: the dropped one never went.
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START));
  const auto got = link->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].type, zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED);
  EXPECT_EQ(got[1].Text(), R"({"speed":"2.0"})");
  EXPECT_EQ(got[2].Text(), R"({"talk":1})");
  // The inner server's answer to the talk start is relayed.
  ASSERT_TRUE(link->Send(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES, R"({"result":0})"));
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES) == 1; }));
  Stop(p);
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) == 1; }));
  EXPECT_FALSE(Forward(p, speed));  // stopped: no longer started, dropped
}

TEST(ZLMPPullerTest, RelayedTypeTable) {
  const std::vector<int64_t> relayed = {0x0003, 0x0101, 0x0102, 0x0104, 0x0202, 0x0204, 0x0206,
                                        0x0207, 0x0208, 0x020A, 0x020C, 0x020D, 0x020E, 0x020F,
                                        0x0210, 0x0211, 0x0301, 0x0306, 0x0311};
  const std::vector<int64_t> not_relayed = {0x0001, 0x0002, 0x0103, 0x0201, 0x0203, 0x0205, 0x0209,
                                            0x020B, 0x0212, 0x0300, 0x0312, 0x0401, 0x0402, 0xFFFF};
  for (auto t : relayed) EXPECT_TRUE(IsRelayedMessageType(t)) << std::hex << t;
  for (auto t : not_relayed) EXPECT_FALSE(IsRelayedMessageType(t)) << std::hex << t;
}

std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a shared-frame consumer saw of each message: its body, whether it ended its burst,
// and the puller's media password while it was being handled.
struct BurstRecord {
  std::string body;
  bool burstEnd = false;
  std::string password;
};

struct BurstRecorder {
  std::mutex mu;
  std::vector<BurstRecord> seen;
  std::atomic<bool> held{false};  // the consumer waits while this is set
  std::vector<BurstRecord> Seen() {
    std::lock_guard g(mu);
    return seen;
  }
};

void RegisterBurstRecorder(const std::shared_ptr<ZLMPPuller>& p, const std::shared_ptr<BurstRecorder>& r) {
  std::weak_ptr<ZLMPPuller> weak = p;
  ZLMPConsumer c([r, weak](const ZLMPDispatchedMessage& m) -> net::awaitable<Error> {
    std::string pwd;
    if (auto puller = weak.lock()) {
      auto bytes = puller->GetMediaPassword();
      pwd.assign(bytes.begin(), bytes.end());
    }
    {
      std::lock_guard g(r->mu);
      r->seen.push_back({std::string(m.message.begin() + 6, m.message.end()), m.burstEnd, pwd});
    }
    while (r->held.load()) co_await testing::Sleep(2ms);
    co_return Error();
  });
  RunCo([p, c = std::move(c)]() mutable {
    return p->RegisterConsumer("recorder", std::move(c), testing::TestContext().get_executor());
  });
}

std::vector<uint8_t> Password(const std::string& key, const std::string& pwd) {
  return test_support::MediaPasswordMessage(key, pwd);
}

// Relayed messages read together go out as one burst, its end on the last; a message that
// is not relayed between them (a new media password) splits the burst, and the consumers
// of what came before it still see the password as it was.
TEST(ZLMPPullerTest, MessagesReadTogetherAreOneBurstUpToAMessageThatIsNotRelayed) {
  ScriptedInnerServer server;
  auto p = MakePuller(server.Addr(), "live", "bursts");
  auto r = std::make_shared<BurstRecorder>();
  RegisterBurstRecorder(p, r);
  ASSERT_FALSE(Start(p));
  auto inner = server.Accept();
  ASSERT_TRUE(inner);
  const std::string key = inner->HandshakeRequest().value().PublicKey;
  inner->Write(Password(key, "one"));
  ASSERT_TRUE(Eventually([&] { return !p->GetMediaPassword().empty(); }));
  inner->Write(
      Joined({Msg(0x0104, R"({"n":1})"), Password(key, "two"), Msg(0x0104, R"({"n":2})"),
              Msg(0x0101, R"({"n":3})"), Msg(0x0402, R"({"timeout":0})"), Msg(0x0104, R"({"n":4})")}));
  ASSERT_TRUE(Eventually([&] { return r->Seen().size() == 4; }));
  const std::vector<std::tuple<std::string, bool, std::string>> want = {{R"({"n":1})", true, "one"},
                                                                        {R"({"n":2})", false, "two"},
                                                                        {R"({"n":3})", true, "two"},
                                                                        {R"({"n":4})", true, "two"}};
  const auto seen = r->Seen();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::tie(seen[i].body, seen[i].burstEnd, seen[i].password), want[i]) << "message " << i;
  }
  Stop(p);
}

// A message that came in the same write as the one before it but did not fit into the same
// read joins its burst: before the end of a burst is declared, what has arrived is read once
// more without waiting.
TEST(ZLMPPullerTest, WhatHasArrivedBeforeTheBurstEndsJoinsIt) {
  ScriptedInnerServer server;
  auto p = MakePuller(server.Addr(), "live", "joined");
  auto r = std::make_shared<BurstRecorder>();
  RegisterBurstRecorder(p, r);
  ASSERT_FALSE(Start(p));
  auto inner = server.Accept();
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner->HandshakeRequest());
  // The consumer holds the puller at the marker while both messages arrive: the next read
  // takes a whole receive buffer (60 KiB and the start of the second), the rest waits.
  r->held = true;
  inner->Write(Msg(0x0101, R"({"marker":1})"));
  ASSERT_TRUE(Eventually([&] { return r->Seen().size() == 1; }));
  const std::string big = R"({"pad":")" + std::string(60 * 1024, 'x') + R"("})";
  const std::string small = R"({"pad":")" + std::string(10 * 1024, 'y') + R"("})";
  ASSERT_GT(big.size() + small.size() + 12, net::TCPClient::kReceiveBufferSize);
  inner->Write(Joined({Msg(0x0104, big), Msg(0x0104, small)}));
  r->held = false;
  ASSERT_TRUE(Eventually([&] { return r->Seen().size() == 3; }));
  const auto seen = r->Seen();
  EXPECT_TRUE(seen[0].burstEnd);
  EXPECT_EQ(seen[1].body, big);
  EXPECT_FALSE(seen[1].burstEnd);
  EXPECT_EQ(seen[2].body, small);
  EXPECT_TRUE(seen[2].burstEnd);
  Stop(p);
}

// A puller that keeps its group of pictures hands it to a viewer joining the started stream,
// at once and ahead of what follows, instead of asking the inner server for a key frame; a
// viewer whose budget the group exceeds asks, as without the group. The link's end lets the
// group go.
TEST(ZLMPPullerTest, ANewcomerGetsTheGroupOfPicturesInsteadOfAKeyFrameRequest) {
  ScriptedInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "gop");
  p->KeepGroupOfPictures(1 << 20);
  RecordingConsumer first, joiner, big;
  Register(p, "first", first);
  ASSERT_FALSE(Start(p));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  for (uint8_t t : {kP, kI, kP, kA, kP}) ASSERT_TRUE(link->SendFrame(t, 1000));
  ASSERT_TRUE(Eventually([&] { return first.Count(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) == 5; }));
  ASSERT_EQ(p->GroupOfPictures()->Messages(), 4u);

  const auto ex = testing::TestContext().get_executor();
  const std::optional<bool> ask = p->TryAddConsumer("joiner", joiner.Consumer(), ex, 1 << 20);
  ASSERT_TRUE(ask.has_value());
  EXPECT_FALSE(*ask);
  // Handed over within the registration: the group from its I frame, the frame data as sent.
  std::vector<uint32_t> types;
  for (auto& m : joiner.Messages()) types.push_back(m.frameType);
  EXPECT_EQ(types, (std::vector<uint32_t>{kI, kP, kA, kP}));
  EXPECT_EQ(joiner.Messages()[0].bytes, first.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA)[1].bytes);
  RunCo([p]() { return p->FinishRegistration("joiner", false); });

  const std::optional<bool> askBig = p->TryAddConsumer("big", big.Consumer(), ex, 3000);
  ASSERT_TRUE(askBig.has_value());
  EXPECT_TRUE(*askBig);
  EXPECT_TRUE(big.Messages().empty());
  RunCo([p]() { return p->FinishRegistration("big", true); });
  EXPECT_EQ(RequestsBeforeMarker(p, *link), 1u);  // the big one's only

  // What follows reaches both once, the joiner without a repeat of its group.
  ASSERT_TRUE(link->SendFrame(kP, 1000));
  ASSERT_TRUE(link->SendFrame(kI, 1000));
  ASSERT_TRUE(Eventually([&] { return joiner.Messages().size() == 6 && big.Messages().size() == 2; }));
  uint64_t last = 0;
  for (auto& m : joiner.Messages()) {
    EXPECT_GT(m.seq, last);
    last = m.seq;
  }
  link->Drop();
  ASSERT_TRUE(
      Eventually([&] { return joiner.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) == 1; }));
  EXPECT_EQ(p->GroupOfPictures()->Messages(), 0u);
  Stop(p);
}

}  // namespace
}  // namespace korva::relay
