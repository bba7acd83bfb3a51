/*
 * Feeds ZLMPMessageReader byte streams cut at many places and checks that the same whole messages
 * come out, header included. Harness records what Read passes to the callback, Feed cuts a stream
 * into pieces, and Next is driven directly, one message per call. Other tests cover the size limit
 * set by the receive buffer, errors that stay until Reset, and a change of buffer. Messages are
 * recorded as copies, because the reader delivers views of a buffer it goes on using.
 */
#include "zlmp/zlmp_message_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zlmp/zlmp_message.h"

namespace korva::zlmp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Msg(uint16_t type, const Bytes& body) {
  return BuildMessage(type, body).value();
}
Bytes Msg(uint16_t type, std::string_view body) {
  return Msg(type, Bytes(body.begin(), body.end()));
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Delivered {
  int64_t type;
  Bytes bytes;
  bool operator==(const Delivered&) const = default;
};

// A reader whose deliveries are recorded; `failAt` makes the n-th delivery (1-based) fail.
struct Harness {
  // The callback captures `this`, so a Harness must stay where it was built; a copied callback
  // would still write to the first one's `got`.
  explicit Harness(size_t size) : reader(size) {
    reader.cbOnHandleMessage = [this](int64_t type, std::span<const uint8_t> m) -> Error {
      got.push_back({type, Bytes(m.begin(), m.end())});
      // The message is recorded before this check, so the failing one counts in `got`. A `failAt`
      // of 0 never matches, as the size is at least 1 here.
      if (static_cast<int>(got.size()) == failAt) return Error("handler refused");
      return {};
    };
  }
  ZLMPMessageReader reader;
  std::vector<Delivered> got;
  int failAt = 0;
};

// Feeds `stream` in pieces of the given sizes (the rest in one piece).
Error Feed(ZLMPMessageReader& r, const Bytes& stream, const std::vector<size_t>& pieces) {
  size_t pos = 0;
  for (size_t n : pieces) {
    // Clamped so that pieces may add up to more than the stream; once it is used up, n is 0 and
    // the reader gets an empty read.
    n = std::min(n, stream.size() - pos);
    if (Error e = r.Read(stream.data() + pos, n)) return e;
    pos += n;
  }
  if (pos < stream.size()) return r.Read(stream.data() + pos, stream.size() - pos);
  return {};
}

class ReaderSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes frame(500);
    // The values count up and wrap after 255, so a lost, doubled or shifted byte shows in the
    // comparison.
    std::iota(frame.begin(), frame.end(), 0);
    msgs_ = {Msg(ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, R"({"mode":"live","token":"t"})"),
             Msg(ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, ""), Msg(ZLMP_MESSAGE_TYPE_FRAME_DATA, frame),
             Msg(0x0401, R"({"timeout":15})")};
    stream_ = Concat(msgs_);
    // The type is taken from the first two bytes, high byte first.
    for (const Bytes& m : msgs_) want_.push_back({static_cast<int64_t>((m[0] << 8) | m[1]), m});
  }
  std::vector<Bytes> msgs_;
  Bytes stream_;
  std::vector<Delivered> want_;
};

TEST_F(ReaderSplitTest, DeliversTheSameMessagesHoweverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  // A header has 6 bytes, so {3, 3} and {1, 2, 2, 1} both end exactly with the first one. The
  // message with an empty body is complete as soon as its header is.
  const std::vector<Case> cases = {
      {"all in one read", {}},
      {"header of the first message split 3 + 3", {3, 3}},
      {"header split 1 + 2 + 2 + 1, then the rest", {1, 2, 2, 1}},
      {"byte by byte", std::vector<size_t>(stream_.size(), 1)},
      {"first message exactly, then the rest", {msgs_[0].size()}},
      {"ends after the empty-body message's header", {msgs_[0].size() + 6}},
      {"cut inside the second header", {msgs_[0].size() + 2}},
  };
  for (const Case& c : cases) {
    Harness h(kZLMPClientReaderBufSize);
    ASSERT_FALSE(Feed(h.reader, stream_, c.pieces)) << c.name;
    EXPECT_EQ(h.got, want_) << c.name;
    EXPECT_EQ(h.reader.DataReceivedSize(), 0) << c.name;
  }
  // Every single cut point, and random cuts.
  for (size_t cut = 0; cut <= stream_.size(); ++cut) {
    Harness h(kZLMPClientReaderBufSize);
    ASSERT_FALSE(Feed(h.reader, stream_, {cut}));
    ASSERT_EQ(h.got, want_) << "cut at " << cut;
  }
  // The fixed seed gives the same cuts on each run, so a failing round can be repeated. Pieces are
  // 1 to 40 bytes long.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> pieces;
    for (size_t total = 0; total < stream_.size();) {
      pieces.push_back(1 + rng() % 40);
      total += pieces.back();
    }
    Harness h(kZLMPClientReaderBufSize);
    ASSERT_FALSE(Feed(h.reader, stream_, pieces));
    ASSERT_EQ(h.got, want_) << "round " << round;
  }
}

TEST_F(ReaderSplitTest, HoldsAPartialMessageBetweenReads) {
  Harness h(kZLMPClientReaderBufSize);
  const size_t cut = msgs_[0].size() + msgs_[1].size() + 100;  // inside the frame's body
  ASSERT_FALSE(h.reader.Read(stream_.data(), cut));
  EXPECT_EQ(h.got.size(), 2u);
  // The 100 bytes held include the 6 of the header, so 94 of the 500 body bytes have arrived.
  EXPECT_EQ(h.reader.DataReceivedSize(), 100);
  EXPECT_EQ(h.reader.CurrentMessageSize(), 506);
  EXPECT_EQ(h.reader.CurrentMessageBodySize(), 500);
  EXPECT_EQ(h.reader.CurrentMessageType(), ZLMP_MESSAGE_TYPE_FRAME_DATA);
}

TEST_F(ReaderSplitTest, NextHandsOutOneMessageAtATime) {
  // The stream cut into pieces of every size from one byte up (inside headers and bodies
  // alike): one message per call, the rest of the input left for the next.
  ZLMPMessageReader r(kZLMPClientReaderBufSize);
  // One reader serves every cut without a Reset, which works because each round feeds the stream
  // to the end of its last message and leaves nothing held.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, msgs_[0].size() + 2, stream_.size()}) {
    std::vector<Delivered> got;
    for (size_t pos = 0; pos < stream_.size(); pos += cut) {
      std::span<const uint8_t> piece(stream_.data() + pos, std::min(cut, stream_.size() - pos));
      // Next takes its bytes off the front of `piece`. When a message ends exactly with the piece,
      // one more call follows with empty input and completes nothing.
      for (;;) {
        int64_t type = 0;
        std::span<const uint8_t> m;
        bool complete = false;
        const size_t before = piece.size();
        ASSERT_FALSE(r.Next(piece, type, m, complete));
        if (!complete) {
          EXPECT_TRUE(piece.empty());
          break;
        }
        // A delivered message must have used up input, or this loop might not end.
        EXPECT_LT(piece.size(), before);
        got.push_back({type, Bytes(m.begin(), m.end())});
      }
    }
    EXPECT_EQ(got, want_) << "cut " << cut;
  }

  // Failures stick as with Read, until Reset.
  const Bytes big = {0x00, 0x01, 0x00, 0x00, 0x10, 0x00};
  std::span<const uint8_t> in(big);
  int64_t type = 0;
  std::span<const uint8_t> m;
  // Set to true so that the check below shows Next clearing it on failure.
  bool complete = true;
  EXPECT_EQ(r.Next(in, type, m, complete).text(), "readMessage error message is too big, size is 4102 bytes");
  EXPECT_FALSE(complete);
  std::span<const uint8_t> again(msgs_[0]);
  // A sound message is refused as well, by Next and Read alike, since they share the reader's
  // failed state.
  EXPECT_TRUE(r.Next(again, type, m, complete));
  EXPECT_TRUE(r.Read(msgs_[0]));
  r.Reset();
  std::span<const uint8_t> after(msgs_[0]);
  ASSERT_FALSE(r.Next(after, type, m, complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(Bytes(m.begin(), m.end()), msgs_[0]);
}

TEST(ReaderLimitTest, AcceptsExactFitAndRefusesOneByteMore) {
  struct Case {
    size_t buffer;
    size_t body;
    std::string error;  // empty: delivered
  };
  // The limit covers header and body together: 2042 + 6 = 2048 just fills the client buffer, and
  // 1048576 + 6 = 1048582 the puller one.
  const std::vector<Case> cases = {
      {kZLMPClientReaderBufSize, 2042, ""},
      {kZLMPClientReaderBufSize, 2043, "readMessage error message is too big, size is 2049 bytes"},
      {kZLMPPullerReaderBufSize, 1048576, ""},
      {kZLMPPullerReaderBufSize, 1048577, "readMessage error message is too big, size is 1048583 bytes"},
      {4, 0, "readMessage error message is too big, size is 6 bytes"},  // shorter than a header
      {6, 0, ""},
  };
  for (const Case& c : cases) {
    Harness h(c.buffer);
    const Bytes m = Msg(0x0102, Bytes(c.body, 0xAB));
    Error e = h.reader.Read(m);
    EXPECT_EQ(e.text(), c.error) << c.buffer << "/" << c.body;
    if (c.error.empty()) {
      ASSERT_EQ(h.got.size(), 1u);
      EXPECT_EQ(h.got[0].bytes, m);
    } else {
      EXPECT_TRUE(h.got.empty());
    }
  }
}

TEST(ReaderLimitTest, LargestAnnouncedBodyIsReportedWithoutOverflow) {
  Harness h(kZLMPPullerReaderBufSize);
  // The size is 4294967295 + 6 = 4294967301; in 32 bits it would wrap to 5 and pass the limit
  // check.
  const Bytes header = {0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(h.reader.Read(header).text(), "readMessage error message is too big, size is 4294967301 bytes");
}

TEST(ReaderErrorTest, HandlerErrorStopsTheReadAndSticksUntilReset) {
  Harness h(kZLMPClientReaderBufSize);
  h.failAt = 2;
  const Bytes a = Msg(0x0401, R"({"timeout":1})");
  const Bytes b = Msg(0x0401, R"({"timeout":2})");
  const Bytes c = Msg(0x0401, R"({"timeout":3})");
  const Bytes stream = Concat({a, b, c});
  EXPECT_EQ(h.reader.Read(stream).text(), "readMessage error handler refused");
  ASSERT_EQ(h.got.size(), 2u);  // c, after the failing message, is not processed

  // Fed again without Reset: neither the failed message nor anything new is delivered.
  EXPECT_EQ(h.reader.Read(c).text(), "readMessage error handler refused");
  EXPECT_EQ(h.got.size(), 2u);

  // Reset clears the reader's error but not `got`, so the next delivery is the third and `failAt`
  // no longer matches.
  h.reader.Reset();
  EXPECT_FALSE(h.reader.Read(c));
  ASSERT_EQ(h.got.size(), 3u);
  EXPECT_EQ(h.got[2].bytes, c);
}

TEST(ReaderErrorTest, TooBigSticksUntilReset) {
  Harness h(kZLMPClientReaderBufSize);
  const Bytes big = {0x00, 0x01, 0x00, 0x00, 0x10, 0x00};
  const Bytes ok = Msg(0x0401, R"({"timeout":1})");
  // Only the header is sent, announcing 0x1000 + 6 = 4102 bytes, so the refusal does not wait for
  // the body.
  EXPECT_TRUE(h.reader.Read(big));
  // The refused message's body must never be copied into the buffer.
  EXPECT_EQ(h.reader.Read(Bytes(5000, 0x7A)).text(),
            "readMessage error message is too big, size is 4102 bytes");
  h.reader.Reset();
  EXPECT_FALSE(h.reader.Read(ok));
  EXPECT_EQ(h.got.size(), 1u);
}

TEST(ReaderBufferTest, ResetDropsAPartlyReceivedMessage) {
  Harness h(kZLMPClientReaderBufSize);
  const Bytes m = Msg(0x0401, R"({"timeout":1})");
  ASSERT_FALSE(h.reader.Read(m.data(), 3));
  // Without this the three bytes held would join the start of `m`: 04 01 00 04 01 00 announces a
  // body of 0x00040100 = 262400 bytes, which is too big.
  h.reader.Reset();
  EXPECT_EQ(h.reader.DataReceivedSize(), 0);
  ASSERT_FALSE(h.reader.Read(m));
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].bytes, m);
}

TEST(ReaderBufferTest, DeliversAViewOfTheOwnersBuffer) {
  // Declared before the reader and so destroyed after it, as the reader writes into these bytes
  // and delivers views of them.
  std::vector<uint8_t> owned(kZLMPPullerReaderBufSize);
  ZLMPMessageReader r(kZLMPClientReaderBufSize);
  const Bytes m = Msg(0x0102, Bytes(4000, 1));  // too big for the reader's own 2048 bytes
  ASSERT_FALSE(r.Read(m.data(), 3));
  r.SetReceiveBuf(owned);  // a view of the owner's buffer; drops the three bytes held
  EXPECT_EQ(r.BufferSize(), kZLMPPullerReaderBufSize);
  const uint8_t* seen = nullptr;
  size_t seenSize = 0;
  r.cbOnHandleMessage = [&](int64_t, std::span<const uint8_t> v) -> Error {
    seen = v.data();
    seenSize = v.size();
    return {};
  };
  ASSERT_FALSE(r.Read(m));
  EXPECT_EQ(seen, owned.data());
  EXPECT_EQ(seenSize, m.size());
  EXPECT_TRUE(std::equal(m.begin(), m.end(), owned.begin()));

  // The limit follows the current buffer: the same 4006 bytes that passed above do not fit in 16.
  r.SetReceiveBuf(std::vector<uint8_t>(16));
  EXPECT_EQ(r.Read(m).text(), "readMessage error message is too big, size is 4006 bytes");
}

TEST(ReaderBufferTest, NoCallbackStillConsumesMessages) {
  auto r = NewZLMPMessageReader(kZLMPClientReaderBufSize);
  // Messages of 8 and 6 bytes; if they were kept for want of a callback, those 14 bytes would show
  // in DataReceivedSize.
  const Bytes stream = Concat({Msg(1, "{}"), Msg(2, "")});
  EXPECT_FALSE(r->Read(stream));
  EXPECT_EQ(r->DataReceivedSize(), 0);
}

}  // namespace
}  // namespace korva::zlmp
