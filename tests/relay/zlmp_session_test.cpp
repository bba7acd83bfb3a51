// The session's data path in-process, fed through its consumer callback, with no sending
// task emptying the cache: the live drop policy step by step, and the stream-trace
// rewrite.
#include "relay/zlmp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/rsa_helper.h"
#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestContext;

constexpr uint32_t I = zlmp::ZAV_FRAME_TYPE_I;
constexpr uint32_t P = zlmp::ZAV_FRAME_TYPE_P;
constexpr uint32_t A = zlmp::ZAV_FRAME_TYPE_AUDIO;

std::vector<uint8_t> Msg(uint16_t type, size_t bodySize, uint8_t fill, uint32_t frameType = 0) {
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize + bodySize, fill);
  zlmp::PutMessageHeader(m.data(), type, static_cast<uint32_t>(bodySize));
  if (frameType && bodySize > 3) m[zlmp::kZLMPHeaderSize + 3] = static_cast<uint8_t>(frameType);
  return m;
}

std::vector<uint8_t> Frame(uint32_t frameType, size_t bodySize, uint8_t fill) {
  return Msg(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, bodySize, fill, frameType);
}

std::vector<uint8_t> Trace(const std::string& body) {
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize);
  zlmp::PutMessageHeader(m.data(), zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO,
                         static_cast<uint32_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

class SessionDataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    TestContext();
    testing::ProcessKey();
    session = NewZLMPSession("zlmp").value();
    session->name = "session-test";
    session->sessionInfo.playMode = "live";
  }

  // One message through the consumer callback, on the session's strand, as a puller's
  // worker would deliver it (with no media password: nothing is pushed).
  Error Feed(const std::vector<uint8_t>& m, uint32_t frameType = 0) {
    const auto type = static_cast<int64_t>(zlmp::ParseMessageHeader(m.data()).type);
    auto s = session;
    auto handle = [s, type, frameType, &m]() -> net::awaitable<Error> {
      const ZLMPDispatchedMessage d{type, frameType, m, nullptr, true};
      co_return co_await s->Feed().handleMessageFromZLMPPuller(d);
    };
    return net::asio::co_spawn(s->Executor(), std::move(handle), net::asio::use_future).get();
  }

  // The fill bytes of the cached messages, oldest first (each test message has its own).
  std::vector<int> Cached() {
    std::vector<int> fills;
    std::vector<uint8_t> all(kSessionCacheSize);
    const int64_t n = session->Cache().PopData(all);
    for (int64_t at = 0; at < n;) {
      const auto h = zlmp::ParseMessageHeader(all.data() + at);
      fills.push_back(all[static_cast<size_t>(at) + zlmp::kZLMPHeaderSize + h.bodyLength - 1]);
      at += static_cast<int64_t>(zlmp::kZLMPHeaderSize + h.bodyLength);
    }
    // Put them back: the test goes on with the same cache.
    for (int64_t at = 0; at < n;) {
      const auto h = zlmp::ParseMessageHeader(all.data() + at);
      const size_t len = zlmp::kZLMPHeaderSize + h.bodyLength;
      (void)session->Cache().PushData(std::span<const uint8_t>(all.data() + at, len));
      at += static_cast<int64_t>(len);
    }
    return fills;
  }

  std::shared_ptr<ZLMPSession> session;
};

TEST_F(SessionDataPath, LiveDropPolicy) {
  LogCapture log;
  constexpr size_t kBig = 200000;  // seven fit into the cache, an eighth does not
  const auto other = Msg(0x0104, 20, 1);

  // Before the first I frame: frames are dropped, other messages are kept.
  ASSERT_FALSE(Feed(Frame(P, 100, 2), P));
  ASSERT_FALSE(Feed(Frame(A, 100, 3), A));
  ASSERT_FALSE(Feed(other));
  EXPECT_EQ(Cached(), (std::vector<int>{1}));

  // From the I frame on, frames are kept while there is room.
  ASSERT_FALSE(Feed(Frame(I, kBig, 10), I));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(Feed(Frame(P, kBig, static_cast<uint8_t>(11 + i)), P));
  EXPECT_EQ(Cached(), (std::vector<int>{1, 10, 11, 12, 13, 14, 15, 16}));

  // Full for a P frame: dropped, and the P frames after it are dropped even with room...
  ASSERT_FALSE(Feed(Frame(P, kBig, 20), P));
  EXPECT_TRUE(log.WaitFor("[ZLMPSession]saveDataFromZLMPPuller session-test cache is full, discard P Frame"));
  std::vector<uint8_t> out(3 * kBig);
  ASSERT_GT(session->Cache().PopData(out), int64_t(2 * kBig));  // other, I, the first P leave
  ASSERT_FALSE(Feed(Frame(P, 100, 21), P));
  // ...while audio and other messages are kept when they fit.
  ASSERT_FALSE(Feed(Frame(A, 100, 22), A));
  ASSERT_FALSE(Feed(Msg(0x0104, 20, 23)));
  EXPECT_EQ(Cached(), (std::vector<int>{12, 13, 14, 15, 16, 22, 23}));
  EXPECT_TRUE(log.WaitFor("last P Frame is discarded, so continue to discard"));

  // Full again: audio and other messages are dropped one by one...
  const int64_t room = session->Cache().FreeLen();
  ASSERT_FALSE(Feed(Msg(0x0104, static_cast<size_t>(room) - zlmp::kZLMPHeaderSize, 30)));
  ASSERT_EQ(session->Cache().FreeLen(), 0);
  ASSERT_FALSE(Feed(Frame(A, 100, 31), A));
  ASSERT_FALSE(Feed(Msg(0x0104, 20, 32)));
  EXPECT_EQ(Cached().size(), 8u);

  // ...and an I frame that does not fit empties the cache and ends the P-frame chain.
  ASSERT_FALSE(Feed(Frame(I, kBig, 40), I));
  ASSERT_FALSE(Feed(Frame(P, 100, 41), P));
  EXPECT_EQ(Cached(), (std::vector<int>{40, 41}));
  EXPECT_TRUE(log.WaitFor("cache is full, so clear cache when new I frame is received"));
}

bool SeventeenDigits(const std::string& t) {
  return t.size() == 17 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string NodeLine(const std::string& connReq, const std::string& firstI) {
  return "{\"node\":\"korva\",\"trace\":{\"conn_req_recv_time\": \"" + connReq +
         "\",\"first_i_frame_recv_time\": \"" + firstI + "\"}}\r\n";
}

TEST_F(SessionDataPath, StreamTraceGetsThisNodesLine) {
  const std::string connReq = session->StreamTraceInfo().connReqRecvTime;
  ASSERT_TRUE(SeventeenDigits(connReq)) << connReq;
  struct Case {
    const char* what;
    std::string body;
    bool rewritten;
  };
  const Case cases[] = {
      {"a line", std::string("a\r\n", 3) + '\0', true},
      {"only the end", std::string("\r\n", 2) + '\0', true},
      {"too short", std::string("\n") + '\0', false},
      {"no NUL", "a\r\n", false},
      {"NUL without CR LF", std::string("a\n") + '\0', false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Feed(Trace(c.body)));
    std::vector<uint8_t> out(4096);
    const int64_t n = session->Cache().PopData(out);
    ASSERT_GE(n, 6) << c.what;
    const auto h = zlmp::ParseMessageHeader(out.data());
    EXPECT_EQ(h.type, zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO);
    ASSERT_EQ(static_cast<size_t>(n), 6 + h.bodyLength) << c.what;
    const std::string body(reinterpret_cast<const char*>(out.data()) + 6, h.bodyLength);
    if (!c.rewritten) {
      EXPECT_EQ(body, c.body) << c.what;
      continue;
    }
    const std::string kept = c.body.substr(0, c.body.size() - 1);
    ASSERT_EQ(body.substr(0, kept.size()), kept) << c.what;
    ASSERT_EQ(body.back(), '\0');
    // No I frame yet: its time is empty.
    EXPECT_EQ(body.substr(kept.size(), body.size() - kept.size() - 1), NodeLine(connReq, "")) << c.what;
  }

  // A trace of the largest size a puller takes would outgrow the send buffer with the line:
  // it goes on as it came.
  std::string huge(static_cast<size_t>(kSessionPopBufferSize) - zlmp::kZLMPHeaderSize - 3, 'h');
  huge += std::string("\r\n", 2) + '\0';
  ASSERT_FALSE(Feed(Trace(huge)));
  std::vector<uint8_t> big(static_cast<size_t>(kSessionPopBufferSize));
  ASSERT_EQ(session->Cache().PopData(big), kSessionPopBufferSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()) + 6, huge.size()), huge);

  // Once an I frame has come, its arrival time is on the line.
  ASSERT_FALSE(Feed(Frame(I, 100, 1), I));
  ASSERT_FALSE(Feed(Trace(std::string("x\r\n", 3) + '\0')));
  std::vector<uint8_t> out(4096);
  const int64_t n = session->Cache().PopData(out);
  const std::string all(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  const std::string firstI = session->StreamTraceInfo().fristIFrameRecvTime;
  ASSERT_TRUE(SeventeenDigits(firstI)) << firstI;
  const std::string want = std::string("x\r\n") + NodeLine(connReq, firstI) + '\0';
  ASSERT_GE(all.size(), want.size());
  EXPECT_EQ(all.substr(all.size() - want.size()), want);
}

TEST(ZLMPTraceTime, SeventeenDigitsOfLocalTime) {
  const std::string t = ZLMPTraceTimeText();
  ASSERT_TRUE(SeventeenDigits(t)) << t;
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &lt);
  EXPECT_EQ(t.substr(0, 8), day);
}

}  // namespace
}  // namespace korva::relay
