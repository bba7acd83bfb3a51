// zlmp-source: a simulated inner ZLMP server for tests, the demo and the benchmarks.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/rsa_helper.h"
#include "source.h"

namespace {

using korva::zlmpsource::Options;
namespace asio = korva::net::asio;

// A raw string, so quotes and JSON need no escaping, but a closing parenthesis directly followed
// by a quote would end it. The defaults are written out by hand while Parse takes them from
// Options, so a changed default has to be changed in both places.
constexpr const char* kHelp = R"(usage: zlmp-source [options]

A simulated inner ZLMP server. Every pull gets a handshake response, the media password
(RSA-OAEP SHA-1 with the puller's public key, plain when it sent none), a stream-trace
message, then ZAV frames: an I frame every GOP, P frames between, an audio frame after
each video frame. Each frame's timestamp is its send time in microseconds since the Unix
epoch (system clock).

  --listen HOST:PORT      listen address (default 127.0.0.1:9300; port 0 picks one)
  --bitrate BITS          video bits per second (default 2000000)
  --fps N                 video frames per second (default 25; 0 sends no media)
  --gop N                 frames from one I frame to the next (default 50)
  --audio on|off          audio frames (default on); also --no-audio
  --audio-bytes N         size of an audio frame's data (default 160)
  --password TEXT         the media password (default: random per start; "" sends an
                          empty password message)
  --duration SECONDS      media per stream; then 0x0306 {"event":774} and close
                          (default 0: for ever)
  --fast                  vod and download streams without pacing (throughput tests)
  --handshake-result N    result in the handshake response (default 0)
  --h264 FILE             send this H.264 elementary stream (Annex B) as the video,
                          one access unit per frame, IDR pictures as I frames, looped,
                          paced by the frame rate its SPS gives (else --fps); I frames
                          carry the codec, frame rate, width and height
  --iframe-on-request on|off
                          answer a key-frame request (0x0209) with the next video
                          frame (default on); off: only the regular I frames
  --record FILE           append what pullers send, one JSON line each
  --print                 the same lines on standard output
  --control HOST:PORT     also take control commands on this loopback TCP address
  --no-stdin              do not read control commands from standard input
  --threads N             io threads (default 2)
  --help                  this text

The first line on standard output is "listening HOST:PORT".

Control commands, one per line on standard input or the control address; each is
answered with "ok <command> <links>" once done on every link:
  stop             0x0306 {"event":774} to every link, then close it
  drop             close every link at once
  broken           one frame-data message with a broken ZAV header to every stream
  iframe           the next video frame of every stream is an I frame
  send TYPE [BODY] one message of TYPE (decimal or 0x hex) with BODY to every stream
  status           "ok status {"links":N,"streaming":M}": the open links (one whose
                   stream has ended is not counted)
  quit             end the process
)";

// Never returns, which is why ToInt and ToBool can end in it without giving a value. Exit code 2
// marks a usage error; failures while starting up in main give 1.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "zlmp-source: %s\n(see --help)\n", why.c_str());
  std::exit(2);
}

// Every failure ends in Usage: stoll throws on text without a number and on a value out of range,
// and the throw below covers the rest.
int64_t ToInt(const std::string& name, const std::string& v) {
  try {
    size_t used = 0;
    const int64_t n = std::stoll(v, &used, 10);
    // stoll stops at the first character it cannot use, so "25x" would pass as 25 without
    // comparing `used` to the length.
    if (used != v.size() || n < 0) throw std::invalid_argument(v);
    return n;
  } catch (...) {
    Usage("--" + name + " needs a non-negative number, got \"" + v + "\"");
  }
}

bool ToBool(const std::string& name, const std::string& v) {
  if (v == "on" || v == "true" || v == "1" || v == "yes") return true;
  if (v == "off" || v == "false" || v == "0" || v == "no") return false;
  Usage("--" + name + " needs on or off, got \"" + v + "\"");
}

// Takes both "--name=value" and "--name value". Options are applied from left to right, so the
// last of a repeated option wins.
Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) != 0) Usage("unexpected argument " + a);
    a = a.substr(2);
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Gives the text after "=" if there was one, else takes the next argument and moves `i` past
    // it. Call it at most once per option, since a second call could swallow another argument.
    auto need = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= args.size()) Usage("--" + a + " needs a value");
      return args[++i];
    };
    if (a == "help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "listen") {
      o.listen = need();
    } else if (a == "bitrate") {
      o.bitrate = ToInt(a, need());
    } else if (a == "fps") {
      o.fps = ToInt(a, need());
    } else if (a == "gop") {
      o.gop = ToInt(a, need());
    } else if (a == "audio") {
      // The value is optional: a bare "--audio" at the end or before another "--" option means on,
      // and need() is called only if there is a value to take. "--audio --fast" thus leaves
      // "--fast" for the next turn.
      o.audio =
          hasValue || (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) ? ToBool(a, need()) : true;
    } else if (a == "no-audio") {
      o.audio = false;
    } else if (a == "audio-bytes") {
      o.audioBytes = ToInt(a, need());
    } else if (a == "password") {
      o.password = need();
      // Tells an empty password, which is a valid choice, from none given.
      o.passwordGiven = true;
    } else if (a == "duration") {
      o.duration = ToInt(a, need());
    } else if (a == "fast") {
      o.fast = true;
    } else if (a == "h264") {
      o.h264 = need();
    } else if (a == "iframe-on-request") {
      o.iframeOnRequest = ToBool(a, need());
    } else if (a == "handshake-result") {
      o.handshakeResult = ToInt(a, need());
    } else if (a == "record") {
      o.record = need();
    } else if (a == "print") {
      o.print = true;
    } else if (a == "control") {
      o.control = need();
    } else if (a == "no-stdin") {
      o.stdinControl = false;
    } else if (a == "threads") {
      // 0 is accepted but raised to 1.
      o.threads = std::max<int64_t>(1, ToInt(a, need()));
    } else {
      Usage("unknown option --" + a);
    }
  }
  // OAEP with SHA-1 takes two 20-byte hashes and 2 bytes out of the 256-byte block: 256 - 40 - 2 =
  // 214.
  if (o.password.size() > 214) Usage("--password: at most 214 bytes fit RSA-OAEP with a 2048-bit key");
  return o;
}

// _Exit runs no destructors, so threads still at work keep their objects to the end, but it need
// not flush stdio either; hence the flush first.
void Quit() {
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may be blocked; nothing else needs tearing down
}

// Runs on the thread that read the line, the main thread for standard input or a client's own, so
// server.Control can be entered by several threads at once. Line endings are trimmed because
// getline leaves the '\r' of a "\r\n", and a blank line gets no answer.
void Answer(korva::zlmpsource::Server& server, const std::string& line,
            const std::function<void(const std::string&)>& reply) {
  std::string cmd = line;
  while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == '\n' || cmd.back() == ' ')) cmd.pop_back();
  if (cmd.empty()) return;
  if (cmd == "quit") {
    // The answer has to go out first, as Quit does not come back.
    reply("ok quit 0");
    Quit();
  }
  reply(server.Control(cmd));
}

// Blocking control listener on a context of its own: one thread per control client.
void ControlListener(korva::zlmpsource::Server& server, const std::string& addr) {
  using tcp = asio::ip::tcp;
  // Static, like the acceptor below, because the detached threads go on using both after this
  // function returns. Nothing runs this context: all calls on it are blocking ones.
  static asio::io_context ctx;
  // The last colon separates the port, so an IPv6 host keeps its own colons.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) Usage("--control must be host:port");
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon), ec),
                   static_cast<uint16_t>(std::atoi(addr.substr(colon + 1).c_str())));
  if (ec) Usage("--control: bad host");
  static tcp::acceptor acceptor(ctx);
  acceptor.open(ep.protocol(), ec);
  // Lets a restarted process bind while old connections on the port are still in TIME_WAIT. Each
  // step runs only if the one before succeeded, so `ec` keeps the first error for the message
  // below.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) Usage("--control " + addr + ": " + ec.message());
  std::thread([&server] {
    for (;;) {
      // The client's thread holds this pointer too, so the socket closes when that thread ends.
      auto sock = std::make_shared<tcp::socket>(ctx);
      boost::system::error_code e;
      acceptor.accept(*sock, e);
      if (e) continue;
      std::thread([&server, sock] {
        // Lives across the loop because read_until may take in more than one line. If
        // "iframe\nstatus\n" arrives at once, getline removes the first line and the next turn
        // finds the second already here.
        asio::streambuf buf;
        for (;;) {
          boost::system::error_code re;
          asio::read_until(*sock, buf, '\n', re);
          // The end of the connection also lands here, so a last line without '\n' is not carried
          // out.
          if (re) return;
          std::istream is(&buf);
          std::string line;
          std::getline(is, line);
          Answer(server, line, [&](const std::string& out) {
            boost::system::error_code we;
            asio::write(*sock, asio::buffer(out + "\n"), we);
          });
        }
      }).detach();
    }
  }).detach();
}

// The reply function for standard input, in the shape Answer expects.
void PrintLine(const std::string& s) {
  korva::zlmpsource::Out(s);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  // The process-wide key has to exist before the server is set up; without it the program stops
  // here.
  if (korva::Error e = korva::crypto::ProcessRSAHelper().GenRSAKey()) {
    std::fprintf(stderr, "zlmp-source: key generation failed, %s\n", e.text().c_str());
    return 1;
  }
  asio::io_context ctx;
  korva::zlmpsource::Server server(ctx, opt);
  // Comes before Listen, so a bad video file ends the program before a port is opened.
  std::string error = server.LoadVideo();
  if (!error.empty()) {
    std::fprintf(stderr, "zlmp-source: %s\n", error.c_str());
    return 1;
  }
  const std::string bound = server.Listen(error);
  if (bound.empty()) {
    std::fprintf(stderr, "zlmp-source: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  // Set up before the "listening" line is printed, so whoever waits for that line can use the
  // control address at once.
  if (!opt.control.empty()) ControlListener(server, opt.control);

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  // The handler runs as an ordinary function on an io thread, not inside the signal itself, so
  // Quit may use stdio. `ec` is set if the wait was cancelled.
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) Quit();
  });
  korva::net::IoThreads threads(ctx, static_cast<size_t>(opt.threads));
  PrintLine("listening " + bound);

  // Commands are carried out on the main thread, one at a time. The loop after it keeps main from
  // returning, which would destroy the server and its context while other threads use them.
  if (opt.stdinControl) {
    std::string line;
    while (std::getline(std::cin, line)) Answer(server, line, PrintLine);
  }
  // Without standard input (or after it closed) the source runs until a signal.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
