// The puller against zlmp-source over loopback: what it sends, what it hands its
// consumers, and how its link ends.
#include "relay/zlmp_puller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/free_port.h"
#include "net/clock.h"
#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp_source_process.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::RecordingConsumer;
using testing::RunCo;
using testing::SourceProcess;
using json = nlohmann::json;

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
  return zlmp::BuildMessage(
             type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
      .value();
}

// A loopback port nobody listens on.
std::string ClosedPort() {
  return "127.0.0.1:" + std::to_string(test_support::FreePort());
}

TEST(ZLMPPullerTest, HandshakeByteForByteAndPasswordDecrypted) {
  LogCapture log;
  SourceProcess src({"--fps", "0", "--password", "pw-\xE2\x82\xAC-123"});
  auto p = MakePuller(src.Addr());
  ASSERT_FALSE(Start(p));
  EXPECT_TRUE(p->Started());
  ASSERT_TRUE(Eventually([&] { return !src.Received(1).empty(); }));
  const std::string want = R"({"mode":"live","stream_name":"D100","token":"tok-1","role":1,"public_key":)" +
                           json(testing::ProcessKey().GetPublicKey()).dump() + "}";
  EXPECT_EQ(src.Received(1)[0]["body"].get<std::string>(), want);
  ASSERT_TRUE(Eventually([&] { return !p->GetMediaPassword().empty(); }));
  const std::string pwd = "pw-\xE2\x82\xAC-123";
  EXPECT_EQ(p->GetMediaPassword(), std::vector<uint8_t>(pwd.begin(), pwd.end()));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageHandshakeResp D100-1-0-live result 0"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword D100-1-0-live encrypted pwd size 256"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword D100-1-0-live pwd size 10"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start success, D100-1-0-live"));
  // The client is named after the puller and its own address.
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]doConnectZLMPServer D100-1-0-live try to connect " + src.Addr() +
                          " tcp client name is D100-1-0-live-0x"));
  // A second Start does nothing.
  EXPECT_FALSE(Start(p));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start D100-1-0-live already started"));
  EXPECT_EQ(src.Events("connect"), 1u);
  Stop(p);
}

TEST(ZLMPPullerTest, EmptyPasswordLeavesItUnsetAndVodModeIsSent) {
  LogCapture log;
  SourceProcess src({"--fps", "0", "--password", ""});
  auto p = MakePuller(src.Addr(), "vod", "session-7");
  ASSERT_FALSE(Start(p));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleMessageMediaPassword session-7 encrypted pwd size 0"));
  EXPECT_TRUE(p->GetMediaPassword().empty());
  ASSERT_TRUE(Eventually([&] { return !src.Received(1).empty(); }));
  EXPECT_EQ(json::parse(src.Received(1)[0]["body"].get<std::string>())["mode"], "vod");
  Stop(p);
}

TEST(ZLMPPullerTest, FramesReachConsumersWholeWithTheirFrameType) {
  SourceProcess src({"--fps", "50", "--gop", "10", "--bitrate", "400000"});
  auto p = MakePuller(src.Addr());
  RecordingConsumer c;
  Register(p, "viewer", c);
  ASSERT_FALSE(Start(p));
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) >= 30; }));
  Stop(p);
  auto all = c.Messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].type,
            zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO);  // handshake and password stop at the puller
  EXPECT_EQ(all[0].frameType, 0u);
  EXPECT_EQ(all[0].bytes.back(), 0);  // the trace text ends with NUL
  size_t i = 0, p_ = 0, a = 0;
  for (auto& m : c.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA)) {
    const auto h = zlmp::ParseMessageHeader(m.bytes.data());
    ASSERT_EQ(h.bodyLength + 6, m.bytes.size());  // whole message, header included
    ASSERT_EQ(m.bytes[6 + 3], m.frameType);
    i += m.frameType == zlmp::ZAV_FRAME_TYPE_I;
    p_ += m.frameType == zlmp::ZAV_FRAME_TYPE_P;
    a += m.frameType == zlmp::ZAV_FRAME_TYPE_AUDIO;
  }
  EXPECT_EQ(c.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA)[0].frameType, zlmp::ZAV_FRAME_TYPE_I);
  EXPECT_GE(i, 1u);
  EXPECT_GE(p_, 1u);
  EXPECT_GE(a, 1u);
  p->UnregisterConsumer("viewer");
}

// A broken frame is dropped, types that are not relayed stop at the puller, and the link
// stays up: the marker behind them still arrives.
TEST(ZLMPPullerTest, OnlyRelayedWellFormedMessagesAreDispatched) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "filter");
  RecordingConsumer c;
  Register(p, "viewer", c);
  ASSERT_FALSE(Start(p));
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO) == 1; }));
  EXPECT_EQ(src.Command("broken"), "ok broken 1");
  EXPECT_EQ(src.Command("send 0x0209"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0401 {"timeout":0})"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0205 {"start_time":"1"})"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0402 {"timeout":0})"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0104 {"relayed":true})"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0311 {"event":785})"), "ok send 1");
  EXPECT_EQ(src.Command(R"(send 0x0101 {"marker":1})"), "ok send 1");
  ASSERT_TRUE(Eventually([&] { return c.Count(0x0101) == 1; }));
  std::vector<int64_t> types;
  for (auto& m : c.Messages()) types.push_back(m.type);
  EXPECT_EQ(types, (std::vector<int64_t>{0x0003, 0x0104, 0x0311, 0x0101}));
  EXPECT_EQ(c.OfType(0x0101)[0].Body(), R"({"marker":1})");
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]parseMessageBody filter failed, \n"));
  EXPECT_TRUE(p->Started());
  EXPECT_EQ(src.Command("status"), R"(ok status {"links":1,"streaming":1})");
  EXPECT_EQ(c.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP), 0u);
  Stop(p);
}

// However the link ends, every consumer gets exactly one stream-stop event.
struct LinkEnd {
  std::string name;
  std::string command;  // to the source; empty: the puller's own Stop
};

class ZLMPPullerLinkEndTest : public ::testing::TestWithParam<LinkEnd> {};

TEST_P(ZLMPPullerLinkEndTest, EveryConsumerGetsOneStreamStop) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "end-" + GetParam().name);
  std::vector<RecordingConsumer> cs(3);
  for (size_t i = 0; i < cs.size(); ++i) Register(p, "viewer" + std::to_string(i), cs[i]);
  ASSERT_FALSE(Start(p));
  for (auto& c : cs)
    ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO) == 1; }));
  if (GetParam().command.empty()) {
    Stop(p);
    EXPECT_TRUE(log.WaitFor("[ZLMPPuller]stop end-" + GetParam().name + " close tcp client"));
  } else {
    EXPECT_EQ(src.Command(GetParam().command).substr(0, 3), "ok ");
  }
  for (auto& c : cs)
    ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) >= 1; }));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]handleDisconnected end-" + GetParam().name));
  std::this_thread::sleep_for(100ms);  // nothing more may follow
  for (auto& c : cs) {
    auto stops = c.OfType(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Body(), R"({"event":774})");
    EXPECT_EQ(stops[0].frameType, 0u);
    EXPECT_EQ(c.Messages().back().type, zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
  }
  // No reconnect: the flags stay as they were unless Stop ran.
  EXPECT_EQ(src.Events("connect"), 1u);
  EXPECT_EQ(p->Started(), !GetParam().command.empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, ZLMPPullerLinkEndTest,
                         ::testing::Values(LinkEnd{"drop", "drop"},
                                           // A body without "}" ends the link.
                                           LinkEnd{"invalidjson", "send 0x0101 no json here"},
                                           LinkEnd{"stop", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(ZLMPPullerTest, KeyFrameRequestOnlyForLaterConsumersOfAStartedPuller) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "kf");
  RecordingConsumer a, b, c;
  Register(p, "a", a);
  Register(p, "b", b);  // two consumers, but not started yet: no request
  ASSERT_FALSE(Start(p));
  ASSERT_TRUE(Eventually([&] { return !src.Received(1).empty(); }));
  EXPECT_TRUE(src.Received(0x0209).empty());
  Register(p, "c", c);
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 1; }));
  EXPECT_EQ(src.Received(0x0209)[0]["length"], 0);  // the six header bytes only
  EXPECT_TRUE(
      log.WaitFor("[ZLMPPuller]RegisterConsumer kf send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME success"));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]RegisterConsumer kf c success"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(src.Received(0x0209).size(), 1u);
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
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "kf-end");
  RecordingConsumer a, b, c;
  Register(p, "a", a);
  ASSERT_FALSE(Start(p));
  EXPECT_FALSE(p->Ended());
  // Started is our side's view: the source may not have the link yet.
  ASSERT_TRUE(Eventually([&] { return !src.Received(1).empty(); }));
  EXPECT_EQ(src.Command("drop"), "ok drop 1");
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
  SourceProcess src({"--fps", "0"});  // it answers no request: no frames at all
  auto p = MakePuller(src.Addr(), "live", "kf-many");
  RecordingConsumer first;
  Register(p, "first", first);
  ASSERT_FALSE(Start(p));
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
  ASSERT_TRUE(log.WaitFor(sent));
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(src.Received(0x0209).size(), 1u);
  EXPECT_EQ(log.Count(sent), 1u);

  clock.AdvanceTo(kKeyFrameRequestPatience - 1ms);
  RecordingConsumer early;
  Register(p, "early", early);
  EXPECT_FALSE(Eventually([&] { return src.Received(0x0209).size() > 1; }, 100ms));
  clock.AdvanceTo(kKeyFrameRequestPatience);
  RecordingConsumer late;
  Register(p, "late", late);
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return log.Count(sent) == 2; }));
  Stop(p);
}

// The I frame that answers a request ends it: a viewer joining after it asks again at
// once, though the request is still well within its patience.
TEST(ZLMPPullerTest, AViewerJoiningAfterTheIFrameAsksAgain) {
  // I frames only at the start of the stream and when asked for.
  SourceProcess src({"--fps", "10", "--gop", "1000000", "--bitrate", "80000", "--audio", "off"});
  auto p = MakePuller(src.Addr(), "live", "kf-again");
  RecordingConsumer first, second, third;
  auto iframes = [&] {
    size_t n = 0;
    for (auto& m : first.OfType(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA))
      n += m.frameType == zlmp::ZAV_FRAME_TYPE_I;
    return n;
  };
  Register(p, "first", first);
  ASSERT_FALSE(Start(p));
  ASSERT_TRUE(Eventually([&] { return iframes() == 1; }));
  Register(p, "second", second);
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return iframes() == 2; }));
  Register(p, "third", third);
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return iframes() == 3; }));
  Stop(p);
}

TEST(ZLMPPullerTest, FirstConsumerOfAStartedPullerTriggersNoRequest) {
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "kf1");
  ASSERT_FALSE(Start(p));
  RecordingConsumer a, b;
  Register(p, "a", a);
  ASSERT_TRUE(Eventually([&] { return !src.Received(1).empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(src.Received(0x0209).empty());
  Register(p, "b", b);
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 1; }));
  Stop(p);
}

TEST(ZLMPPullerTest, StopBeforeStartConnectsNothing) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "live", "early");
  Stop(p);
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]stop early already stopped"));
  EXPECT_FALSE(Start(p));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]start early stopped, not need to start"));
  EXPECT_FALSE(p->Started());
  EXPECT_TRUE(p->Stopped());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(src.Events("connect"), 0u);
}

TEST(ZLMPPullerTest, FailedStartReturnsTheErrorAndStaysNew) {
  LogCapture log;
  auto p = MakePuller(ClosedPort(), "live", "nowhere");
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
  SourceProcess src({"--fps", "0"});
  auto p = MakePuller(src.Addr(), "talk", "talker");
  RecordingConsumer c;
  Register(p, "viewer", c);
  const auto speed = Msg(zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED, R"({"speed":"2.0"})");
  EXPECT_FALSE(Forward(p, speed));  // not started: dropped, no error
  EXPECT_TRUE(
      log.WaitFor("[ZLMPPuller]SendMessageToRemoteZLMPServer talker failed, not connected with zlmp server"));
  ASSERT_FALSE(Start(p));
  EXPECT_FALSE(Forward(p, speed));
  EXPECT_FALSE(Forward(p, Msg(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START, R"({"talk":1})")));
  // The source answers talk start with 0x020D, which is relayed.
  ASSERT_TRUE(Eventually([&] { return c.Count(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES) == 1; }));
  ASSERT_EQ(src.Received(zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED).size(), 1u);
  EXPECT_EQ(src.Received(zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED)[0]["body"], R"({"speed":"2.0"})");
  EXPECT_EQ(src.Received(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START)[0]["body"], R"({"talk":1})");
  Stop(p);
  // After the link is gone the write fails and says so.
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

// An inner server that writes exactly the bytes it is given, each Write in one send, for
// the tests that decide how the stream is cut into reads. It takes one link and reads its
// handshake request; it answers nothing.
class RawInnerServer {
 public:
  RawInnerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  ~RawInnerServer() {
    if (link_ >= 0) ::close(link_);
    ::close(listener_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the puller's link (after its Start) and returns the public key of its request.
  std::string Accept() {
    link_ = ::accept(listener_, nullptr, nullptr);
    uint8_t header[zlmp::kZLMPHeaderSize];
    ReadAll(header, sizeof header);
    std::string body(zlmp::ParseMessageHeader(header).bodyLength, '\0');
    ReadAll(reinterpret_cast<uint8_t*>(body.data()), body.size());
    return json::parse(body)["public_key"].get<std::string>();
  }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(link_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

 private:
  void ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(link_, p, n, 0);
      ASSERT_GT(r, 0);
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  int listener_ = -1;
  int link_ = -1;
  uint16_t port_ = 0;
};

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
  auto sealed = crypto::RSAHelper::EncryptByThirdpartyPublicKey(
      key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size()));
  EXPECT_TRUE(sealed.ok());
  return zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, sealed.value()).value();
}

// Relayed messages read together go out as one burst, its end on the last; a message that
// is not relayed between them (a new media password) splits the burst, and the consumers
// of what came before it still see the password as it was.
TEST(ZLMPPullerTest, MessagesReadTogetherAreOneBurstUpToAMessageThatIsNotRelayed) {
  RawInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "bursts");
  auto r = std::make_shared<BurstRecorder>();
  RegisterBurstRecorder(p, r);
  ASSERT_FALSE(Start(p));
  const std::string key = inner.Accept();
  inner.Write(Password(key, "one"));
  ASSERT_TRUE(Eventually([&] { return !p->GetMediaPassword().empty(); }));
  inner.Write(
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
  RawInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "joined");
  auto r = std::make_shared<BurstRecorder>();
  RegisterBurstRecorder(p, r);
  ASSERT_FALSE(Start(p));
  inner.Accept();
  // The consumer holds the puller at the marker while both messages arrive: the next read
  // takes a whole receive buffer (60 KiB and the start of the second), the rest waits.
  r->held = true;
  inner.Write(Msg(0x0101, R"({"marker":1})"));
  ASSERT_TRUE(Eventually([&] { return r->Seen().size() == 1; }));
  const std::string big = R"({"pad":")" + std::string(60 * 1024, 'x') + R"("})";
  const std::string small = R"({"pad":")" + std::string(10 * 1024, 'y') + R"("})";
  ASSERT_GT(big.size() + small.size() + 12, net::TCPClient::kReceiveBufferSize);
  inner.Write(Joined({Msg(0x0104, big), Msg(0x0104, small)}));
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

// What arrives while a burst is being handed out joins it for the consumers not served yet;
// the others get it right after, and growing stops at a message that is not relayed (a new
// password), which is parsed only once everything before it is out. The first consumer
// served makes the inner server write, so the bytes are there when the burst asks for more.
TEST(ZLMPPullerTest, WhatArrivesDuringTheDispatchJoinsTheBurst) {
  RawInnerServer inner;
  auto p = MakePuller(inner.Addr(), "live", "grows");
  struct Shared {
    std::mutex mu;
    std::map<int, std::vector<BurstRecord>> seen;
    std::atomic<bool> wrote{false};
    std::vector<uint8_t> more;
  };
  auto sh = std::make_shared<Shared>();
  const int kConsumers = static_cast<int>(kDispatchGrowEvery) + 4;
  std::weak_ptr<ZLMPPuller> weak = p;
  for (int i = 0; i < kConsumers; ++i) {
    ZLMPConsumer c([](const ZLMPDispatchedMessage&) -> net::awaitable<Error> { co_return Error(); },
                   [sh, weak, i, &inner](const ZLMPDispatchedMessage& m) -> std::optional<Error> {
                     std::string pwd;
                     if (auto puller = weak.lock()) {
                       auto bytes = puller->GetMediaPassword();
                       pwd.assign(bytes.begin(), bytes.end());
                     }
                     std::string body(m.message.begin() + 6, m.message.end());
                     {
                       std::lock_guard g(sh->mu);
                       sh->seen[i].push_back({body, m.burstEnd, pwd});
                     }
                     if (body == R"({"n":1})" && !sh->wrote.exchange(true)) inner.Write(sh->more);
                     return Error();
                   });
    RunCo([p, i, c = std::move(c)]() mutable {
      return p->RegisterConsumer("c" + std::to_string(i), std::move(c),
                                 testing::TestContext().get_executor());
    });
  }
  ASSERT_FALSE(Start(p));
  const std::string key = inner.Accept();
  inner.Write(Password(key, "one"));
  ASSERT_TRUE(Eventually([&] { return !p->GetMediaPassword().empty(); }));
  sh->more = Joined({Msg(0x0104, R"({"n":2})"), Password(key, "two"), Msg(0x0104, R"({"n":3})")});
  inner.Write(Msg(0x0104, R"({"n":1})"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(sh->mu);
    size_t total = 0;
    for (auto& [i, v] : sh->seen) total += v.size();
    return total == 3u * kConsumers;
  }));
  std::lock_guard g(sh->mu);
  int joined = 0;
  for (int i = 0; i < kConsumers; ++i) {
    const auto& v = sh->seen[i];
    ASSERT_EQ(v.size(), 3u) << "consumer " << i;
    EXPECT_EQ(v[0].body, R"({"n":1})");
    EXPECT_EQ(v[1].body, R"({"n":2})");
    EXPECT_EQ(v[2].body, R"({"n":3})");
    joined += !v[0].burstEnd;
    EXPECT_TRUE(v[1].burstEnd);
    EXPECT_TRUE(v[2].burstEnd);
    EXPECT_EQ(v[1].password, "one");
    EXPECT_EQ(v[2].password, "two");
  }
  EXPECT_GE(joined, 4);  // served after the burst asked for more
  EXPECT_LT(joined, kConsumers);
  Stop(p);
}

}  // namespace
}  // namespace korva::relay
