// zlmp-source: a simulated inner ZLMP server (a camera behind the platform) that answers
// pulls. See README.md for the options and the control commands.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h264.h"
#include "net/async.h"

namespace korva::zlmpsource {

namespace asio = net::asio;
using tcp = asio::ip::tcp;

struct Options {
  std::string listen = "127.0.0.1:9300";
  int64_t bitrate = 2000000;  // video bits per second
  int64_t fps = 25;           // video frames per second; 0: no media frames
  int64_t gop = 50;           // frames from one I frame to the next
  bool audio = true;          // one audio frame after every video frame
  int64_t audioBytes = 160;
  std::string password;  // the media password; random when not given
  bool passwordGiven = false;
  int64_t duration = 0;  // seconds of media per stream; 0: for ever
  bool fast = false;     // vod and download streams unpaced
  std::string record;    // JSON lines of what was received
  bool print = false;    // the same lines on standard output
  std::string control;   // host:port of a loopback control listener
  bool stdinControl = true;
  int64_t threads = 2;
  int64_t handshakeResult = 0;
  std::string h264;             // an H.264 elementary stream to send instead of filler
  bool iframeOnRequest = true;  // a key-frame request makes the next video frame an I frame
};

// One line on standard output, never interleaved with another.
void Out(const std::string& line);

// Writes one JSON line per event to the record file and/or standard output.
class Recorder {
 public:
  Recorder(const std::string& path, bool print);
  ~Recorder();
  void Line(const std::string& jsonLine);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  bool print_ = false;
};

// The immutable payloads every link sends; built once, shared by all links.
struct Payloads {
  std::vector<uint8_t> iframe;  // ZAV data after the extension area
  std::vector<uint8_t> pframe;
  std::vector<uint8_t> audio;
  // With --h264: the file's access units, sent in turn and looped, instead of iframe/pframe.
  h264::Clip clip;
  int64_t fps = 25;  // the clip's own rate when it says one, else --fps
};

class Link;

class Server {
 public:
  Server(asio::io_context& ctx, Options opt);

  // Reads the --h264 file, when given; returns an error text, empty on success.
  std::string LoadVideo();

  // Binds the listener; returns the bound address ("host:port") or an error text.
  std::string Listen(std::string& error);
  void Start();

  // Runs one control command on every link and returns the answer line.
  std::string Control(const std::string& line);

  const Options& options() const { return opt_; }
  const Payloads& payloads() const { return payloads_; }
  Recorder& recorder() { return *recorder_; }
  asio::io_context& context() { return ctx_; }
  const std::string& publicKey() const;
  void Forget(uint64_t id);

 private:
  net::awaitable<void> acceptLoop();
  // The links that are open; with `closing`, also those whose stream this side has ended
  // and that wait for the peer to close.
  std::vector<std::shared_ptr<Link>> links(bool closing = false);

  asio::io_context& ctx_;
  Options opt_;
  Payloads payloads_;
  std::unique_ptr<Recorder> recorder_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Link>> links_;
  std::atomic<uint64_t> nextId_{1};
};

}  // namespace korva::zlmpsource
