// The reader's step-wise form, as the puller uses it: one message at a time, the rest
// of the input left for the next call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::zlmp {
namespace {

using Bytes = std::vector<uint8_t>;

// The body goes in as raw bytes, so an empty string gives a message of the six header bytes alone,
// as b in the first test.
Bytes Msg(uint16_t type, const std::string& body) {
  return BuildMessage(type,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
      .value();
}

TEST(ReaderNextTest, OneMessagePerCallAcrossArbitraryCuts) {
  const Bytes a = Msg(0x0101, R"({"a":1})"), b = Msg(0x0209, ""), c = Msg(0x0102, std::string(300, 'z'));
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), c.begin(), c.end());
  // The messages are 13, 6 and 306 bytes long. Cuts of 1 and 3 split the headers, 13 ends a piece
  // exactly where a ends, 19 puts a and b into one piece, and 325 delivers the whole stream at
  // once.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, a.size(), a.size() + 6, stream.size()}) {
    ZLMPMessageReader r(4096);
    std::vector<std::pair<int64_t, Bytes>> got;
    for (size_t pos = 0; pos < stream.size(); pos += cut) {
      std::span<const uint8_t> in(stream.data() + pos, std::min(cut, stream.size() - pos));
      // Next moves in past the bytes it used, so a piece that holds several messages takes several
      // calls.
      while (!in.empty()) {
        int64_t type = -1;
        std::span<const uint8_t> m;
        bool complete = false;
        ASSERT_FALSE(r.Next(in, type, m, complete));
        if (!complete) {
          EXPECT_TRUE(in.empty());
          break;
        }
        // Copied, because the view m holds only until the next call.
        got.emplace_back(type, Bytes(m.begin(), m.end()));
      }
    }
    ASSERT_EQ(got.size(), 3u) << "cut " << cut;
    EXPECT_EQ(got[0], std::make_pair(int64_t{0x0101}, a));
    EXPECT_EQ(got[1], std::make_pair(int64_t{0x0209}, b));
    EXPECT_EQ(got[2], std::make_pair(int64_t{0x0102}, c));
  }
}

TEST(ReaderNextTest, ViewStaysUntilTheNextCallAndErrorsStick) {
  ZLMPMessageReader r(64);
  const Bytes a = Msg(0x0101, "{}");
  // A header without its body: the length bytes 00 00 01 00 alone must bring the error, whose 262
  // is 256 plus the 6 header bytes.
  Bytes big = {0x01, 0x01, 0x00, 0x00, 0x01, 0x00};  // 256-byte body: too big for 64
  Bytes stream = a;
  stream.insert(stream.end(), big.begin(), big.end());
  std::span<const uint8_t> in(stream);
  int64_t type = 0;
  std::span<const uint8_t> m;
  bool complete = false;
  ASSERT_FALSE(r.Next(in, type, m, complete));
  ASSERT_TRUE(complete);
  EXPECT_EQ(in.size(), big.size());  // the rest waits
  EXPECT_EQ(Bytes(m.begin(), m.end()), a);
  EXPECT_EQ(r.Next(in, type, m, complete).text(), "readMessage error message is too big, size is 262 bytes");
  EXPECT_FALSE(complete);
  std::span<const uint8_t> again(a);
  EXPECT_EQ(r.Next(again, type, m, complete).text(),
            "readMessage error message is too big, size is 262 bytes");
  EXPECT_EQ(r.Read(a).text(), "readMessage error message is too big, size is 262 bytes");
  r.Reset();
  // The span must still hold the whole message here: had the failed call above taken bytes from
  // it, this one could not complete.
  ASSERT_FALSE(r.Next(again, type, m, complete));
  EXPECT_TRUE(complete);
}

}  // namespace
}  // namespace korva::zlmp
