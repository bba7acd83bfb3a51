// The ZLMP receive path on a realistic pulled stream: 4 Mbit/s of ZAV video at 25
// frames per second with a GOP of 50 (one I frame, 49 P frames), two audio frames after
// each video frame, and a stream-trace message and an event now and then: all of it is
// relayed. Reports bytes per second and heap allocations per message; the relay path
// must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/alloc_counter.h"
#include "zlmp/byte_order.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"
#include "zlmp/zlmp_message_reader.h"

namespace {

using namespace korva::zlmp;
using Bytes = std::vector<uint8_t>;

constexpr int kFps = 25;
constexpr int kGop = 50;
constexpr int kSeconds = 10;
constexpr size_t kVideoBytesPerGop = 4'000'000 / 8 * kGop / kFps;  // 4 Mbit/s
constexpr size_t kPBytes = kVideoBytesPerGop / (kGop - 1 + 8);     // an I frame is eight P frames
constexpr size_t kIBytes = kPBytes * 8;
constexpr size_t kAudioBytes = 160;  // 20 ms of G.711

Bytes ZavFrame(uint8_t type, size_t dataSize, uint64_t ts, bool video) {
  const Bytes ext = video ? Bytes{0x10, 0x07, 0x60, 0x00, 0x19, 0x07, 0x80, 0x04, 0x38}
                          : Bytes{0x11, 0x04, 0x01, 0x02, 0x10, 0x01};
  Bytes f(kZAVHeaderSize + ext.size() + dataSize);
  std::memcpy(f.data(), "zav", 3);
  f[3] = type;
  PutU32BE(&f[4], static_cast<uint32_t>(dataSize));
  PutU64BE(&f[8], ts);
  f[16] = static_cast<uint8_t>(ext.size());
  std::memcpy(f.data() + kZAVHeaderSize, ext.data(), ext.size());
  uint8_t* data = f.data() + kZAVHeaderSize + ext.size();
  for (size_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(i * 131 + ts);
  return f;
}

struct Stream {
  Bytes bytes;
  std::vector<std::pair<size_t, size_t>> frames;  // offset and size of each ZAV frame
  size_t messages = 0;
};

const Stream& PulledStream() {
  static const Stream s = [] {
    Stream st;
    auto add = [&st](uint16_t type, const Bytes& body) {
      const Bytes m = BuildMessage(type, body).value();
      if (type == ZLMP_MESSAGE_TYPE_FRAME_DATA)
        st.frames.emplace_back(st.bytes.size() + kZLMPHeaderSize, body.size());
      st.bytes.insert(st.bytes.end(), m.begin(), m.end());
      ++st.messages;
    };
    for (int i = 0; i < kFps * kSeconds; ++i) {
      const uint64_t ts = 1766200000000ull + static_cast<uint64_t>(i) * 40;
      const bool key = i % kGop == 0;
      add(ZLMP_MESSAGE_TYPE_FRAME_DATA,
          ZavFrame(key ? ZAV_FRAME_TYPE_I : ZAV_FRAME_TYPE_P, key ? kIBytes : kPBytes, ts, true));
      add(ZLMP_MESSAGE_TYPE_FRAME_DATA, ZavFrame(ZAV_FRAME_TYPE_AUDIO, kAudioBytes, ts, false));
      add(ZLMP_MESSAGE_TYPE_FRAME_DATA, ZavFrame(ZAV_FRAME_TYPE_AUDIO, kAudioBytes, ts + 20, false));
      if (i % (kFps * 5) == 0) {
        const std::string trace = "{\"node\":\"inner-3\",\"t\":\"20261220041900123\"}\r\n";
        Bytes body(trace.begin(), trace.end());
        body.push_back(0);
        add(ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO, body);
        add(0x0301, ZLMPMessagePackager::PackageEventNotify(0x0301).value());
      }
    }
    return st;
  }();
  return s;
}

// Feeds the stream in reads of `chunk` bytes, as the link's receive loop would.
template <class R>
void FeedStream(R& reader, const Bytes& stream, size_t chunk) {
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    const size_t n = std::min(chunk, stream.size() - pos);
    if (reader.Read(stream.data() + pos, n)) std::abort();
  }
}

void Report(benchmark::State& state, const Stream& s, uint64_t allocs) {
  const double messages = static_cast<double>(s.messages) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(s.bytes.size()) * state.iterations());
  state.counters["msgs/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocs) / messages);
}

// The reader alone: header parsing and the one copy into its buffer.
void BM_Reader(benchmark::State& state) {
  const Stream& s = PulledStream();
  std::vector<uint8_t> buf(kZLMPPullerReaderBufSize);
  ZLMPMessageReader reader(kZLMPClientReaderBufSize);
  reader.SetReceiveBuf(std::span<uint8_t>(buf));
  size_t seen = 0;
  reader.cbOnHandleMessage = [&seen](int64_t, std::span<const uint8_t> m) {
    seen += m.size();
    return korva::Error();
  };
  const size_t chunk = static_cast<size_t>(state.range(0));
  FeedStream(reader, s.bytes, chunk);  // warm
  const uint64_t before = korva::bench::Allocations();
  for (auto _ : state) FeedStream(reader, s.bytes, chunk);
  Report(state, s, korva::bench::Allocations() - before);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_Reader)->Arg(1460)->Arg(16384)->Arg(65536);

// The puller's relay path: reader, the frame's check and type, and the body routing.
void BM_RelayPath(benchmark::State& state) {
  const Stream& s = PulledStream();
  std::vector<uint8_t> buf(kZLMPPullerReaderBufSize);
  ZLMPMessageReader reader(kZLMPClientReaderBufSize);
  reader.SetReceiveBuf(std::span<uint8_t>(buf));
  size_t keyFrames = 0;
  reader.cbOnHandleMessage = [&](int64_t type, std::span<const uint8_t> m) {
    const auto body = m.subspan(kZLMPHeaderSize);
    if (type == ZLMP_MESSAGE_TYPE_FRAME_DATA) {
      ZAVFrame f;
      ZAVMediaInfo info;
      if (ZAVCodec::UnpackFrame(body, &f, &info) < 0) std::abort();
      keyFrames += f.FrameType == ZAV_FRAME_TYPE_I;
    }
    return reader.zlmpMessagePackager.ParseMessageBody(type, body);
  };
  const size_t chunk = static_cast<size_t>(state.range(0));
  FeedStream(reader, s.bytes, chunk);
  const uint64_t before = korva::bench::Allocations();
  for (auto _ : state) FeedStream(reader, s.bytes, chunk);
  Report(state, s, korva::bench::Allocations() - before);
  benchmark::DoNotOptimize(keyFrames);
}
BENCHMARK(BM_RelayPath)->Arg(1460)->Arg(16384)->Arg(65536);

// UnpackFrame alone over every frame of the stream.
void BM_UnpackFrame(benchmark::State& state) {
  const Stream& s = PulledStream();
  size_t frameBytes = 0;
  for (const auto& [off, size] : s.frames) frameBytes += size;
  int64_t sum = 0;
  const uint64_t before = korva::bench::Allocations();
  for (auto _ : state) {
    for (const auto& [off, size] : s.frames) {
      ZAVFrame f;
      ZAVMediaInfo info;
      sum += ZAVCodec::UnpackFrame(std::span<const uint8_t>(s.bytes.data() + off, size), &f, &info);
      benchmark::DoNotOptimize(f);
    }
  }
  const double frames = static_cast<double>(s.frames.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(frameBytes) * state.iterations());
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(korva::bench::Allocations() - before) / frames);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_UnpackFrame);

// A client session's control traffic through the 2048-byte reader: heartbeat pings
// decoded into their record. Not the relay path (a JSON decode allocates a little);
// shown for what decoding costs.
void BM_ClientPing(benchmark::State& state) {
  Stream s;
  const Bytes ping =
      BuildMessage(ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, ZLMPMessagePackager::PackageHeartbeatPing(30).value())
          .value();
  for (int i = 0; i < 64; ++i) s.bytes.insert(s.bytes.end(), ping.begin(), ping.end());
  s.messages = 64;
  ZLMPMessageReader reader(kZLMPClientReaderBufSize);
  int64_t timeouts = 0;
  reader.zlmpMessagePackager.HandleHeartbeatPing = [&timeouts](ZLMPMessageHeartbeatPing& p) {
    timeouts += p.Timeout;
    return korva::Error();
  };
  reader.cbOnHandleMessage = [&reader](int64_t type, std::span<const uint8_t> m) {
    return reader.zlmpMessagePackager.ParseMessageBody(type, m.subspan(kZLMPHeaderSize));
  };
  FeedStream(reader, s.bytes, 2048);
  const uint64_t before = korva::bench::Allocations();
  for (auto _ : state) FeedStream(reader, s.bytes, 2048);
  Report(state, s, korva::bench::Allocations() - before);
  benchmark::DoNotOptimize(timeouts);
}
BENCHMARK(BM_ClientPing);

}  // namespace

BENCHMARK_MAIN();
