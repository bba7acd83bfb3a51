/*
 * Builds ZAV frames byte by byte and checks how ZAVCodec takes them apart: what it accepts, what
 * it refuses, and what it logs when it refuses. The tests run against the real process logger,
 * pointed at a temporary directory, and read its file back through the fixture. The position
 * reached in that file is shared by the whole suite, so a test that expects an empty log depends
 * on the earlier ones having read theirs. Accepted frames are compared by header fields, extension
 * values and the place where their data starts.
 */
#include "zlmp/zav_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "zlmp/byte_order.h"

namespace korva::zlmp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The process logger, writing into a directory of this test program.
class ZAVTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The process id in the directory name keeps two
  // runs at the same time from sharing a log file.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("korva-zav-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    logging::Default().Init(0, dir_.string(), false, 1 << 30);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The records logged since the previous call.
  static std::string NewLog() {
    // The logger is released before its file is read. The file is then read whole each time, and
    // only the part past seen_ is returned.
    logging::Default().Release();
    std::ifstream in(logging::Default().CurrentFile());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // substr throws when its start lies past the end, so the offset is capped at the size: a file
    // shorter than seen_ gives an empty string.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  static inline fs::path dir_;
  // Bytes of the log file already returned by NewLog; static, so it carries over from test to
  // test.
  static inline size_t seen_ = 0;
};

// The length field is written as given and never checked against data, which lets a test build a
// frame whose header lies. The extension size is taken from ext and must fit its one byte, so at
// most 255.
Bytes Frame(uint8_t type, uint32_t length, uint64_t ts, const Bytes& ext, const Bytes& data) {
  Bytes f(kZAVHeaderSize);
  f[0] = 'z';
  f[1] = 'a';
  f[2] = 'v';
  f[3] = type;
  PutU32BE(&f[4], length);
  PutU64BE(&f[8], ts);
  f[16] = static_cast<uint8_t>(ext.size());
  f.insert(f.end(), ext.begin(), ext.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST_F(ZAVTest, RefusedFramesAreLogged) {
  Bytes bad_magic = Frame(ZAV_FRAME_TYPE_I, 1, 0, {}, {1});
  bad_magic[0] = 'Z';
  Bytes short_ext = Frame(ZAV_FRAME_TYPE_P, 1, 0, {}, {1, 2, 3});
  short_ext[16] = 10;  // the area would end at 27, the frame at 20
  struct Case {
    const char* name;
    Bytes frame;
    std::string log;
  };
  // The expected numbers are offsets from the frame's start. A 0x10 record takes 9 bytes whatever
  // its length byte says: 17 + 9 = 26, but the frame ends at 17 + 5 = 22. An unknown tag takes 2
  // bytes plus its length byte: 17 + 2 + 9 = 28 against 20. A lone tag lacks its length byte: 17 +
  // 2 = 19 against 18.
  const std::vector<Case> cases = {
      {"17 bytes", Bytes(Frame(ZAV_FRAME_TYPE_I, 0, 0, {}, {}).size(), 'z'),
       "[ZAVCodec]UnpackFrame failed, invalid param"},
      {"not zav", bad_magic, "[ZAVCodec]UnpackFrame failed, not zav"},
      {"incomplete 67 < 117", Frame(ZAV_FRAME_TYPE_P, 100, 0, {}, Bytes(50, 1)),
       "[ZAVCodec]UnpackFrame failed, frame is incomplete, 67 < 117"},
      {"zero length", Frame(ZAV_FRAME_TYPE_P, 0, 0, {}, {1, 2}),
       "[ZAVCodec]CheckFrameValid failed, empty frame"},
      {"no data after the extensions", Frame(ZAV_FRAME_TYPE_P, 1, 0, {0x30, 0x00}, {}),
       "[ZAVCodec]CheckFrameValid failed, empty frame"},
      {"extension area past the end", short_ext,
       "[ZAVCodec]UnpackFrame failed, extension is incomplete, 27 > 20"},
      {"fixed-size record past the end", Frame(ZAV_FRAME_TYPE_I, 1, 0, {0x10, 0x00, 1, 2, 3}, {}),
       "[ZAVCodec]UnpackFrame failed, extension is incomplete, 26 > 22"},
      {"skipped record past the end", Frame(ZAV_FRAME_TYPE_I, 1, 0, {0x40, 0x09}, {1}),
       "[ZAVCodec]UnpackFrame failed, extension is incomplete, 28 > 20"},
      {"tag on the last byte", Frame(ZAV_FRAME_TYPE_I, 1, 0, {0x55}, {}),
       "[ZAVCodec]UnpackFrame failed, extension is incomplete, 19 > 18"},
  };
  for (const Case& c : cases) {
    ZAVFrame f;
    ZAVMediaInfo m;
    EXPECT_EQ(ZAVCodec::UnpackFrame(c.frame, &f, &m), -1) << c.name;
    const std::string log = NewLog();
    EXPECT_NE(log.find(" ERROR "), std::string::npos) << c.name << ": " << log;
    // The newline makes the message end its line, so a longer number at the end would not match.
    EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << c.name << ": " << log;
  }
}

TEST_F(ZAVTest, MissingRecordsAreRefused) {
  const Bytes f = Frame(ZAV_FRAME_TYPE_I, 1, 0, {}, {1});
  ZAVFrame frame;
  ZAVMediaInfo info;
  EXPECT_EQ(ZAVCodec::UnpackFrame(f, nullptr, &info), -1);
  EXPECT_EQ(ZAVCodec::UnpackFrame(f, &frame, nullptr), -1);
  EXPECT_NE(NewLog().find("[ZAVCodec]UnpackFrame failed, invalid param"), std::string::npos);
  EXPECT_FALSE(ZAVCodec::CheckFrameValid(nullptr, &info));
  EXPECT_NE(NewLog().find("[ZAVCodec]CheckFrameValid failed, invalid frame"), std::string::npos);
}

TEST_F(ZAVTest, UnpacksHeaderExtensionsAndData) {
  // After tag and length byte: 0x60, then 0x0019 = 25, 0x0780 = 1920 and 0x0438 = 1080,
  // big-endian.
  const Bytes rec10 = {0x10, 0x05, 0x60, 0x00, 0x19, 0x07, 0x80, 0x04, 0x38};  // length byte says 5
  const Bytes rec11 = {0x11, 0x00, 1, 2, 3, 4};
  const Bytes rec12 = {0x12, 0x00, 0x00, 0x00, 0x00, 0xBB, 0x80};
  const Bytes unknown3 = {0x20, 0x03, 9, 9, 9};
  Bytes data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes frame;
    size_t dataOffset;
    uint32_t flags;
  };
  // Data starts at 17 plus the sizes of the records: 5 + 6 + 7 + 9 = 27 gives 44 for all three.
  // Flags stays 1 there, so the 0x11 and 0x12 records set no flag of their own.
  const std::vector<Case> cases = {
      {"E = 0", Frame(ZAV_FRAME_TYPE_I, 40, 0x0102030405060708, {}, data), 17, 0},
      {"E = 9, one 0x10 record", Frame(ZAV_FRAME_TYPE_I, 40, 1, rec10, data), 26, 1},
      {"0x10 fixed size, unknown tag by its length",
       Frame(ZAV_FRAME_TYPE_I, 40, 1, cat({rec10, unknown3}), data), 31, 1},
      {"all three", Frame(ZAV_FRAME_TYPE_AUDIO, 40, 1, cat({unknown3, rec11, rec12, rec10}), data), 44, 1},
      {"data beyond 17 + length", Frame(ZAV_FRAME_TYPE_P, 4, 1, {}, data), 17, 0},
  };
  for (const Case& c : cases) {
    ZAVFrame f;
    ZAVMediaInfo m;
    const int32_t length = static_cast<int32_t>(ReadU32BE(&c.frame[4]));
    ASSERT_EQ(ZAVCodec::UnpackFrame(c.frame, &f, &m), length) << c.name;
    EXPECT_EQ(f.Length, static_cast<uint32_t>(length)) << c.name;
    EXPECT_EQ(f.FrameType, c.frame[3]) << c.name;
    // Compared by address: Data is a view into the caller's buffer, which has to outlive it.
    EXPECT_EQ(f.Data.data(), c.frame.data() + c.dataOffset) << c.name;
    // Data runs to the end of the frame, not to the header's length: the last case says 4 and
    // still yields 40 bytes.
    EXPECT_EQ(f.Data.size(), c.frame.size() - c.dataOffset) << c.name;
    EXPECT_EQ(m.Flags, c.flags) << c.name;
  }
  EXPECT_EQ(NewLog(), "");

  ZAVFrame f;
  ZAVMediaInfo m;
  const Bytes all =
      Frame(ZAV_FRAME_TYPE_AUDIO, 40, 0x0102030405060708, cat({unknown3, rec11, rec12, rec10}), data);
  ASSERT_EQ(ZAVCodec::UnpackFrame(all, &f, &m), 40);
  EXPECT_EQ(f.Timestamp, 0x0102030405060708u);
  EXPECT_EQ(m.Ext10Byte, 0x60u);
  EXPECT_EQ(m.Ext10Value, 250u);  // 25, times 10
  EXPECT_EQ(m.Ext10Scale, 1000u);
  EXPECT_EQ(m.Ext10Word1, 1920u);
  EXPECT_EQ(m.Ext10Word2, 1080u);
  EXPECT_EQ((std::vector<uint32_t>{m.Ext11Byte1, m.Ext11Byte2, m.Ext11Byte3, m.Ext11Byte4}),
            (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(m.Ext12Value, 48000u);

  // A record may run past the extension area into the data: E = 2, a 7-byte 0x12 record.
  const Bytes spill = Frame(ZAV_FRAME_TYPE_I, 1, 0, {0x12, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x2A, 0x07});
  // The record covers bytes 17 to 23 of a 25-byte frame, so it is held to the frame's end, not to
  // the area's end at 19.
  ASSERT_EQ(ZAVCodec::UnpackFrame(spill, &f, &m), 1);
  EXPECT_EQ(m.Ext12Value, 42u);
  // Data still starts where the extension area ends, so the five bytes the record borrowed are
  // counted in it too.
  EXPECT_EQ(f.Data.size(), 6u);

  // What our own peers write reads back as written.
  for (uint8_t type : {ZAV_FRAME_TYPE_I, ZAV_FRAME_TYPE_P, ZAV_FRAME_TYPE_AUDIO}) {
    // Sized for the largest header, since PutFrameHeader writes through a bare pointer; the resize
    // then cuts it to the size returned, so that the data follows directly.
    Bytes written(kZAVHeaderSize + kZAVIFrameExtSize);
    written.resize(PutFrameHeader(written.data(), type, 40, 77, 30, 1280, 720, kZAVCodecH264));
    written.insert(written.end(), data.begin(), data.end());
    ASSERT_EQ(ZAVCodec::UnpackFrame(written, &f, &m), 40) << int(type);
    EXPECT_EQ(f.FrameType, type);
    EXPECT_EQ(f.Timestamp, 77u);
    EXPECT_EQ(Bytes(f.Data.begin(), f.Data.end()), data);
    EXPECT_EQ(m.Flags, type == ZAV_FRAME_TYPE_I ? kZAVMediaInfoFlagExt10 : 0u);
    EXPECT_EQ(m.Ext10Byte, type == ZAV_FRAME_TYPE_I ? kZAVCodecH264 : 0u);
    // The 30 passed in comes back times 10; P and audio frames carry no 0x10 record and read as 0.
    EXPECT_EQ(m.Ext10Value, type == ZAV_FRAME_TYPE_I ? 300u : 0u);
    EXPECT_EQ(m.Ext10Word1, type == ZAV_FRAME_TYPE_I ? 1280u : 0u);
    EXPECT_EQ(m.Ext10Word2, type == ZAV_FRAME_TYPE_I ? 720u : 0u);
  }

  // Records reused from an earlier frame do not keep its values.
  ASSERT_EQ(ZAVCodec::UnpackFrame(Frame(ZAV_FRAME_TYPE_P, 1, 0, {}, {1}), &f, &m), 1);
  // The frame was a temporary, so f.Data dangles by now and only m may be read.
  EXPECT_EQ(m.Flags, 0u);
  EXPECT_EQ(m.Ext12Value, 0u);
}

}  // namespace
}  // namespace korva::zlmp
