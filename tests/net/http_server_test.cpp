/*
 * Drives the HTTP server end to end on loopback: routing, connection reuse, limits, time-outs,
 * listen errors, TLS, and handing a stream over to a handler. Apart from the write time-out and
 * listen tests, a TestServer takes a port the system picks, an outside process (curl or a Python
 * peer) sends the requests, and the test checks the text that process prints. Handlers answer with
 * what they saw, so that text also shows the server's view. Handlers run on I/O threads while the
 * test thread waits, so results they share pass through atomics, a promise, or a mutex with a
 * condition variable.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include "../common/free_port.h"
#include "../common/peer_process.h"
#include "net/tls_certificate_loader.h"
#include "net/websocket_upgrade.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;
using testing::RunCo;
using testing::TestContext;

using test_support::RunCmd;

// Start of a peer command line. It ends in a space, so callers append the mode and its arguments
// directly. Without KORVA_SOURCE_DIR the script is looked up under the current directory, which
// must then be the source root.
std::string Peer() {
  const char* src = std::getenv("KORVA_SOURCE_DIR");
  return "/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/net/peers/http_peer.py ";
}

// Two lowercase digits per byte, so that CR, LF and spaces in a raw request pass through the shell
// as one plain word: "\r\n" becomes "0d0a". The loop variable is unsigned because a negative char
// would index outside the digit table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A server on 127.0.0.1 and a port of its own, accepting until the test ends.
class TestServer {
 public:
  // Returns once the port is bound, so a test can start its client right away: connections made
  // before Serve reaches its first accept wait in the listen queue.
  TestServer(HTTPRouter router, HTTPServerOptions opt) {
    test_support::InitTestLog();
    srv_ = HTTPServer::New(std::move(router), std::move(opt), TestContext().get_executor());
    // RunCo blocks until Listen has ended, so capturing this is fine here. Port 0 lets the system
    // choose, which is why the number can be read back only after this call.
    Error err = RunCo(TestContext().get_executor(), [this]() { return srv_->Listen("127.0.0.1", 0); });
    EXPECT_FALSE(err) << err.text();
    port = srv_->LocalEndpoint().port();
    // The task holds its own reference to the server, because the destructor calls Close without
    // waiting for Serve to return.
    Spawn(
        TestContext(), [s = srv_]() -> awaitable<void> { co_await s->Serve(); }, "[test]serve");
  }
  ~TestServer() { srv_->Close(); }
  std::string URL(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }

  uint16_t port = 0;

 private:
  std::shared_ptr<HTTPServer> srv_;
};

// Wraps a plain function as a coroutine handler that answers 200 with the text it returns.
// Failures a handler wants to show, such as a bad query, therefore appear in the body and not in
// the status.
HTTPHandler Text(std::function<std::string(HTTPContext&)> f) {
  return [f = std::move(f)](HTTPContext& ctx) -> awaitable<void> {
    ctx.Respond(http::status::ok, f(ctx), "text/plain");
    co_return;
  };
}

HTTPRouter TestRouter() {
  HTTPRouter r;
  r.Handle(http::verb::get, "/live/{device_id}",
           Text([](HTTPContext& c) { return "live " + std::string(c.Var("device_id")); }));
  // Registered after the variable route that also matches this path: a router that took the first
  // match would answer "live special".
  r.Handle(http::verb::get, "/live/special", Text([](HTTPContext&) { return std::string("special"); }));
  r.Handle(http::verb::get, "/a/{x}/b/{y}",
           Text([](HTTPContext& c) { return std::string(c.Var("x")) + "," + std::string(c.Var("y")); }));
  // The client's port identifies its connection: two requests that get the same number back came
  // over the same one.
  r.Handle(http::verb::get, "/who", Text([](HTTPContext& c) { return std::to_string(c.Remote().port()); }));
  r.Handle(http::verb::post, "/echo", Text([](HTTPContext& c) {
             // Asked before the size, so a body that broke off is reported with its error and not
             // as a byte count.
             if (c.BodyReadError()) return "unreadable, " + c.BodyReadError().text();
             return c.BodyTooLarge() ? std::string("too large")
                                     : "got " + std::to_string(c.Request().body().size());
           }));
  r.Handle(http::verb::get, "/q", Text([](HTTPContext& c) {
             auto q = c.Query();
             // A malformed escape such as %zz makes the whole query an error, and no pairs are
             // listed.
             if (!q.ok()) return "query error: " + q.error().text();
             std::string out;
             for (const auto& [k, v] : *q) out += "[" + k + "=" + v + "]";
             // A missing token reads as the empty string, so "/q" with no query answers " token=".
             return out + " token=" + c.QueryValue("token");
           }));
  r.Handle(http::verb::get, "/takeover", [](HTTPContext& ctx) -> awaitable<void> {
    // Taking the stream makes the handler responsible for all further bytes on the connection; the
    // two expectations below check that it cannot be taken again in either form.
    auto s = ctx.TakePlainStream();
    if (!s) co_return;
    EXPECT_FALSE(ctx.TakePlainStream());  // once only
    EXPECT_FALSE(ctx.TakeTLSStream());
    // Clears any deadline still set on the stream, which could otherwise cut off the handler's own
    // write.
    s->expires_never();
    static const char kRaw[] = "taken over\n";
    // The size less one leaves out the terminating NUL of the array.
    co_await asio::async_write(*s, asio::buffer(kRaw, sizeof kRaw - 1), kNoThrow);
    // Ends the sending side only, so the client reads the bytes and then the end of the stream.
    s->socket().shutdown(tcp::socket::shutdown_send);
  });
  return r;
}

TEST(HTTPServerTest, RoutesByMethodAndPathWithDecodedVariablesAndQueries) {
  TestServer srv(TestRouter(), {});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // In the second row %42 decodes to B and %2F to a slash, yet the path was split before decoding,
  // so the variable is "AB/1" and the route still matches. In the /q row %2B becomes a plus and
  // the bare plus a space, and x without an equals sign has an empty value.
  const Case cases[] = {
      {"GET", "/live/AB12", 200, "live AB12"},
      {"GET", "/live/A%42%2F1", 200, "live AB/1"},  // decoded, still one segment
      {"GET", "/live/special", 200, "special"},     // a literal wins over a variable
      {"GET", "/a/1/b/2", 200, "1,2"},
      {"POST", "/live/AB12", 405, ""},
      {"DELETE", "/echo", 405, ""},
      {"GET", "/live/", 404, "404 page not found\n"},  // a variable takes a non-empty segment
      {"GET", "/live/AB12/", 404, "404 page not found\n"},
      {"GET", "/live", 404, "404 page not found\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/q?token=a%2Bb+c&x&y=1", 200, "[token=a+b c][x=][y=1] token=a+b c"},
      {"GET", "/q?token=%zz", 200, "query error: invalid URL escape in query"},
      {"GET", "/q", 200, " token="},
  };
  // curl prints the body, then a bar and the status, so the first row must give "live AB12|200"
  // and an empty 405 gives "|405". The quotes around the URL keep the shell from acting on "&" and
  // "?".
  for (const auto& c : cases) {
    std::string out =
        RunCmd(std::string("curl -s -g -X ") + c.method + " -w '|%{http_code}' '" + srv.URL(c.target) + "'");
    EXPECT_EQ(out, std::string(c.body) + "|" + std::to_string(c.status)) << c.method << " " << c.target;
  }
}

TEST(HTTPServerTest, FallbackTakesEveryRequestNoRouteTakes) {
  HTTPRouter r;
  r.Handle(http::verb::get, "/known", Text([](HTTPContext&) { return std::string("route"); }));
  // Returns the target as received, query included, to show that the fallback sees the request
  // unchanged.
  r.Fallback(Text([](HTTPContext& c) {
    return "fallback " + std::string(c.Request().method_string()) + " " + std::string(c.Request().target());
  }));
  TestServer srv(std::move(r), {});
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/known", "route"},
      {"GET", "/known?x=1", "route"},
      {"POST", "/known", "fallback POST /known"},            // instead of 405
      {"GET", "/nowhere?x=1", "fallback GET /nowhere?x=1"},  // instead of 404
      {"GET", "/", "fallback GET /"},
  };
  for (const auto& c : cases) {
    std::string out =
        RunCmd(std::string("curl -s -g -X ") + c.method + " -w '|%{http_code}' '" + srv.URL(c.target) + "'");
    // The status is fixed at 200 because the route and the fallback both answer through Text, so a
    // 404 or 405 from the router itself would fail here.
    EXPECT_EQ(out, std::string(c.body) + "|200") << c.method << " " << c.target;
  }
}

TEST(HTTPServerTest, KeepsConnectionsAliveAndClosesWhenAsked) {
  TestServer srv(TestRouter(), {});
  // Three requests, one connection: the server sees one client port.
  std::string out = RunCmd(Peer() + "keepalive " + std::to_string(srv.port) + " 3");
  std::istringstream lines(out);
  std::string status, port0, port;
  // The first answer's port is the reference the later ones are compared with.
  lines >> status >> port0;
  EXPECT_EQ(status, "200") << out;
  for (int i = 1; i < 3; ++i) {
    lines >> status >> port;
    EXPECT_EQ(status, "200") << out;
    EXPECT_EQ(port, port0) << out;
  }
  // Pipelined requests are answered in order; "Connection: close" ends the connection.
  out =
      RunCmd(Peer() + "raw " + std::to_string(srv.port) + " " +
             Hex("GET /live/one HTTP/1.1\r\nHost: x\r\n\r\nGET /live/two HTTP/1.1\r\nHost: x\r\nConnection: "
                 "close\r\n\r\n"));
  auto one = out.find("live one"), two = out.find("live two");
  // npos is the largest size_t, so if "live two" were missing the order check below would still
  // pass. Both must therefore be found first.
  EXPECT_NE(one, std::string::npos) << out;
  EXPECT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two);
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
  // HTTP/1.0 without keep-alive: one answer, then the end.
  out = RunCmd(Peer() + "raw " + std::to_string(srv.port) + " " + Hex("GET /live/old HTTP/1.0\r\n\r\n"));
  // rfind with position 0 can match only at the very start, which makes it a prefix test; the same
  // form is used throughout.
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK", 0), 0u) << out;
  EXPECT_NE(out.find("live old\neof"), std::string::npos) << out;
}

// Each connection is served whole on the executor handed out for it at its accept.
TEST(HTTPServerTest, ServesEachConnectionOnTheExecutorHandedOutForIt) {
  // Stays -1 on every thread but the two marked below, so a handler run on the shared test context
  // would answer "-1".
  static thread_local int tWorker = -1;
  // Never destroyed, as the API's are: the server's next accept, still pending when the
  // test ends, holds a socket of one of them.
  static auto& a = *new asio::io_context(1);
  static auto& b = *new asio::io_context(1);
  // The contexts outlive the test, and one that has stopped returns from run at once until it is
  // restarted. This matters when the test is repeated in the same process.
  a.restart();
  b.restart();
  IoThreads ta(a, 1), tb(b, 1);
  // One thread runs each context, so a single posted task is enough to mark it.
  asio::post(a, [] { tWorker = 0; });
  asio::post(b, [] { tWorker = 1; });
  HTTPRouter r;
  r.Handle(http::verb::get, "/who", Text([](HTTPContext&) { return std::to_string(tWorker); }));
  HTTPServerOptions opt;
  // The server asks for the next connection's executor before each accept, so once more
  // after the last one, maybe after this test has returned: the count is not on its stack.
  auto next = std::make_shared<std::atomic<int>>(0);
  opt.ConnectionExecutor = [next]() -> asio::any_io_executor {
    // The count before the increment decides: 0 gives a, 1 gives b, 2 gives a. The three
    // connections below thus expect workers 0, 1 and 0.
    return (*next)++ % 2 == 0 ? a.get_executor() : b.get_executor();
  };
  TestServer srv(std::move(r), opt);
  // Each run is one connection with three requests. Three equal numbers show that it stayed on its
  // executor, and the change between runs that the next one got the other.
  for (const char* want : {"200 0\n200 0\n200 0\n", "200 1\n200 1\n200 1\n", "200 0\n200 0\n200 0\n"}) {
    EXPECT_EQ(RunCmd(Peer() + "keepalive " + std::to_string(srv.port) + " 3"), want);
  }
}

TEST(HTTPServerTest, BodyLimitIsTheHandlersToAnswerThenTheConnectionCloses) {
  HTTPServerOptions opt;
  // The limit is inclusive: 1024 bytes are accepted and 1025 are not.
  opt.BodyLimit = 1024;
  TestServer srv(TestRouter(), opt);
  const std::string port = std::to_string(srv.port);
  struct Case {
    int size;
    bool chunked;
    const char* out;
  };
  // A chunked body announces no length, so its size is known only by counting as it arrives; both
  // forms must give the same result at the limit. The "closed" line appears only for oversized
  // bodies, whose unread rest makes the connection unusable for another request.
  const Case cases[] = {
      {1024, false, "200 got 1024\n"},
      {1024, true, "200 got 1024\n"},
      {0, false, "200 got 0\n"},
      {1025, false, "200 too large\nclosed\n"},
      {1025, true, "200 too large\nclosed\n"},
      {3 << 20, false, "200 too large\nclosed\n"},  // most of it still unsent when the answer comes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        RunCmd(Peer() + "post " + port + " /echo " + std::to_string(c.size) + (c.chunked ? " chunked" : "")),
        c.out)
        << c.size << (c.chunked ? " chunked" : "");
  }
  // A client that waits for "100 Continue" gets it when its body may be taken, and only then.
  std::string out = RunCmd("head -c 1000 /dev/zero | curl -sv -H 'Expect: 100-continue' --data-binary @- " +
                           srv.URL("/echo"));
  // 1000 bytes are within the limit of 1024, so the interim answer must come before the final one.
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("got 1000"), std::string::npos) << out;
  // 5000 is over the limit and already known from Content-Length, so the final answer comes
  // without the client being invited to send.
  out = RunCmd("head -c 5000 /dev/zero | curl -sv -H 'Expect: 100-continue' --data-binary @- " +
               srv.URL("/echo"));
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("too large"), std::string::npos) << out;
}

TEST(HTTPServerTest, RefusesWhatItCannotReadAndEndsSilentClientsAtTheReadTimeout) {
  HTTPServerOptions opt;
  opt.ReadTimeout = 1s;
  opt.HeaderLimit = 2048;
  TestServer srv(TestRouter(), opt);
  const std::string port = std::to_string(srv.port);
  struct Case {
    std::string request;
    const char* starts;
  };
  // The header of 4096 letters is over the limit of 2048 set above. An empty prefix matches any
  // output, so the last two rows rest on the checks for "eof" and "timeout".
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /live/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET live HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // not an absolute path
      {"GET /live/x HTTP/1.1\r\nHost: x\r\n", ""},  // never finished: closed at the read time-out
      {"", ""},                                     // silent
  };
  for (const auto& c : cases) {
    // The quotes matter for the silent client: its request is empty, and without them the 8 would
    // move into the request's place.
    std::string out = RunCmd(Peer() + "raw " + port + " '" + Hex(c.request) + "' 8");
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << c.request << " -> " << out;
    EXPECT_NE(out.find("eof"), std::string::npos) << out;
    EXPECT_EQ(out.find("timeout"), std::string::npos) << c.request << " -> " << out;
  }
  // A body that cannot be read once its header was is the handler's to answer, then the
  // connection closes: one that stops short is answered at the read time-out, not before.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  // These rows reuse Case, but here the second field is text sought anywhere in the output, not a
  // prefix. The first promises 10 bytes and sends 3, so the server has to wait for the rest; in
  // the second "zz" is not a hexadecimal chunk size, so the read fails without waiting.
  const Case bodies[] = {
      {post + "Content-Length: 10\r\n\r\nabc",
       "unreadable, read request body: the read time-out passed\neof"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "unreadable, read request body: bad chunk\neof"},
  };
  for (const auto& c : bodies) {
    // Taken before the peer starts, so the measured time covers the server's whole wait. Only a
    // lower bound is checked, since starting the process adds to it.
    const auto start = std::chrono::steady_clock::now();
    std::string out = RunCmd(Peer() + "raw " + port + " '" + Hex(c.request) + "' 8");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << c.request << " -> " << out;
    EXPECT_NE(out.find(c.starts), std::string::npos) << c.request << " -> " << out;
    if (c.request.find("abc") != std::string::npos) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
  }
  // A keep-alive connection left idle is ended by the same time-out.
  std::string out =
      RunCmd(Peer() + "raw " + port + " " + Hex("GET /live/idle HTTP/1.1\r\nHost: x\r\n\r\n") + " 8");
  EXPECT_NE(out.find("live idle\neof"), std::string::npos) << out;
}

// An answer the client does not take ends at the write time-out, not earlier.
TEST(HTTPServerTest, WriteTimeoutEndsAnAnswerTheClientDoesNotTake) {
  constexpr size_t kBody = size_t{16} << 20;  // far more than the two sockets' buffers hold
  // Carries the measured time from the server's thread to the test. A promise can be set only
  // once, so the route must be requested once.
  std::promise<std::chrono::steady_clock::duration> written;
  HTTPRouter r;
  r.Handle(http::verb::get, "/big", [&written](HTTPContext& ctx) -> awaitable<void> {
    ctx.Respond(http::status::ok, std::string(kBody, 'x'), "text/plain");
    const auto start = std::chrono::steady_clock::now();
    // The start time is copied into the callback, which may run after the handler's frame is gone.
    // It is read before the handler returns, so the measured time cannot come out shorter than the
    // write's own wait.
    ctx.AfterResponse([&written, start] { written.set_value(std::chrono::steady_clock::now() - start); });
    co_return;
  });
  HTTPServerOptions opt;
  opt.WriteTimeout = 300ms;
  TestServer srv(std::move(r), opt);

  // Never run: the client uses blocking calls only.
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  // Set between open and connect because the receive window is negotiated during the handshake. A
  // small buffer makes the server's write stall early.
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  asio::write(client, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto done = written.get_future();
  // The client reads nothing until this wait is over; reading sooner would let the answer drain
  // and the write finish.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);  // it must fire
  EXPECT_GE(done.get(), opt.WriteTimeout);
  // What the client can still read is the part that went out before the server gave up.
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    error_code ec;
    const size_t n = client.read_some(asio::buffer(buf), ec);
    // Any error ends the count, as the server's giving up may show as the end of the stream or as
    // a reset.
    if (ec) break;
    got += n;
  }
  // The count includes the answer's header, so staying below the body's size proves that the body
  // was cut short.
  EXPECT_LT(got, kBody);
}

TEST(HTTPServerTest, HandlerTakesThePlainStreamOver) {
  TestServer srv(TestRouter(), {});
  // What comes back is the handler's own bytes, not an HTTP answer.
  std::string out = RunCmd(Peer() + "raw " + std::to_string(srv.port) + " " +
                           Hex("GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The peer prints what it received, then a newline and "eof", hence the blank line after the
  // handler's own newline. Exact equality also rules out an HTTP answer before or after those
  // bytes.
  EXPECT_EQ(out, "taken over\n\neof\n");
}

TEST(HTTPServerTest, ListenReportsAddressesItCannotUse) {
  // Stays alive to the end of the test, which keeps its port occupied for the first row.
  auto busy = HTTPServer::New(TestRouter(), {}, TestContext().get_executor());
  ASSERT_FALSE(RunCo(TestContext().get_executor(), [&]() { return busy->Listen("127.0.0.1", 0); }));
  const int64_t used = busy->LocalEndpoint().port();
  struct Case {
    std::string host;
    // Wider than a port so that 70000, above the 16-bit maximum of 65535, reaches Listen
    // unchanged.
    int64_t port;
    std::string error;  // prefix; empty: listens
  };
  const Case cases[] = {
      {"127.0.0.1", used, "listen tcp 127.0.0.1:" + std::to_string(used) + ": bind: "},
      {"no-such-host.invalid", 80, "listen tcp no-such-host.invalid:80: lookup no-such-host.invalid: "},
      {"127.0.0.1", 70000, "listen tcp 127.0.0.1:70000: address 70000: invalid port"},
      {"localhost", test_support::FreePort(), ""},
  };
  for (const auto& c : cases) {
    auto s = HTTPServer::New(TestRouter(), {}, TestContext().get_executor());
    Error err = RunCo(TestContext().get_executor(), [&]() { return s->Listen(c.host, c.port); });
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      // localhost may resolve to the IPv4 or the IPv6 loopback address, and either is accepted.
      EXPECT_TRUE(s->LocalEndpoint().address().is_loopback());
    } else {
      // Only the start is compared, because the rest is the system's or the resolver's own
      // wording.
      EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    }
  }
}

// TLS: the same serving over the shared context, and the hand-over the WebSocket server
// uses: the handler takes the TLS stream and upgrades it.
class TLSServerTest : public ::testing::Test {
 protected:
  // Makes a new key and self-signed certificate for each test. The process id in the directory
  // name keeps test programs running side by side apart. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korva-https-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    RunCmd("cd " + dir_.string() +
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "
           "/CN=localhost "
           "-addext subjectAltName=DNS:localhost");
    auto cert = TLSCertificateLoader().LoadFromPemFile(Cert(), (dir_ / "key.pem").string(), "");
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    ctx_ = NewTLSServerContext(cert.value()).value();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The certificate is self-signed, so clients are also given this file as the authority to verify
  // the server against.
  std::string Cert() { return (dir_ / "cert.pem").string(); }

  fs::path dir_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

// A body that stops short over TLS: the read is cancelled at the time-out, and the answer
// still goes out on the same TLS stream.
TEST_F(TLSServerTest, ABodyThatStopsShortIsAnsweredAtTheReadTimeout) {
  HTTPServerOptions opt;
  opt.TLSContext = ctx_;
  opt.ReadTimeout = 1s;
  TestServer srv(TestRouter(), opt);
  // Announces 10 bytes and sends 3, so the handler can answer only once the read of the other 7
  // has been given up.
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  const std::string out =
      RunCmd(Peer() + "rawtls " + std::to_string(srv.port) + " " + Cert() + " " + Hex(request) + " 8");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_NE(out.find("unreadable, read request body: the read time-out passed\neof"), std::string::npos)
      << out;
}

TEST_F(TLSServerTest, ServesRequestsAndHandsTheStreamToAWebsocketUpgrade) {
  // Atomic because the handler counts on an I/O thread and the test thread reads.
  std::atomic<int> upgrades{0};
  HTTPRouter ws;
  ws.Handle(http::verb::get, "/who", Text([](HTTPContext& c) { return std::to_string(c.Remote().port()); }));
  ws.Handle(http::verb::get, "/live/{device_id}", [&upgrades](HTTPContext& ctx) -> awaitable<void> {
    EXPECT_TRUE(ctx.TLS());
    EXPECT_EQ(ctx.QueryValue("token"), "x");
    auto s = ctx.TakeTLSStream();
    if (!s) co_return;
    // Moves both the stream and the request out of the context, so anything needed from the
    // request, such as the token, must be read before this line.
    auto up = co_await UpgradeWebsocket(std::move(*s), std::move(ctx.Request()));
    if (!up.ok()) co_return;
    ++upgrades;
    auto conn = up.value();
    conn->RemoteAddr = "masked";
    // The callback is stored in the connection itself; a shared pointer in it would form a cycle
    // and the connection would never be freed.
    std::weak_ptr<WebsocketConnection> w = conn;
    conn->handleRead = [w](std::span<const uint8_t> data) -> awaitable<Error> {
      // The receive task below holds the connection, so the lock succeeds for calls made from that
      // loop. The local pointer then keeps it alive across the send.
      auto c = w.lock();
      Error err = co_await c->SyncSend(data);
      co_return err;
    };
    // The receive loop is a task of the connection's own, as the WebSocket server runs it.
    Spawn(
        conn->Executor(), [conn]() -> awaitable<void> { co_await conn->StartReceiving(); }, "[test]ws");
  });
  HTTPServerOptions opt;
  opt.TLSContext = ctx_;
  opt.ReadTimeout = 30s;
  TestServer srv(std::move(ws), opt);
  const std::string base = "https://localhost:" + std::to_string(srv.port);

  // Two requests over one TLS connection.
  std::string out = RunCmd("curl -sv --cacert " + Cert() + " " + base + "/who " + base + "/who");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("SSL connection using TLSv1.3"), std::string::npos) << out;
  // The path exists for GET only, so the router refuses this before the handler runs and the
  // upgrade count is untouched.
  out = RunCmd("curl -s --cacert " + Cert() + " -w '|%{http_code}' -X POST " + base + "/live/AB12");
  EXPECT_EQ(out, "|405");

  const char* src = std::getenv("KORVA_SOURCE_DIR");
  out = RunCmd("/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/net/peers/ws_client.py " +
               std::to_string(srv.port) + " " + Cert() + " 1000");
  EXPECT_NE(out.find("echo1 bytes b'hello text'"), std::string::npos) << out;
  EXPECT_NE(out.find("close_code 1000"), std::string::npos) << out;
  // The increment comes before the receive loop starts, so once the client has its echo the count
  // is already final.
  EXPECT_EQ(upgrades.load(), 1);
}

// A refused upgrade is answered with Beast's status and reason, which the upgrade also
// reports; a client waiting for "100 Continue" gets it first.
TEST_F(TLSServerTest, UpgradeRefusalsAreAnsweredWithTheReasonTheUpgradeReports) {
  // Guards the queue through which the handler, on an I/O thread, passes each upgrade's result to
  // the test thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> reported;
  HTTPRouter ws;
  ws.Handle(http::verb::get, "/live/{device_id}", [&](HTTPContext& ctx) -> awaitable<void> {
    auto s = ctx.TakeTLSStream();
    if (!s) co_return;
    auto up = co_await UpgradeWebsocket(std::move(*s), std::move(ctx.Request()));
    // Locked only after the upgrade has finished, so the mutex is never held while the coroutine
    // is suspended.
    std::lock_guard g(mu);
    reported.push_back(up.ok() ? std::string("upgraded") : up.error().text());
    cv.notify_all();
  });
  HTTPServerOptions opt;
  opt.TLSContext = ctx_;
  TestServer srv(std::move(ws), opt);
  // Everything an upgrade needs except the version, which the rows add or leave out: alone it is
  // refused with 400, with version 12 it gets 426 and the supported version.
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  struct Case {
    std::string headers;
    const char* status;  // the answer's last status line
    const char* also;    // in the answer's head too
  };
  const Case cases[] = {
      {"", "HTTP/1.1 400 Bad Request", "Content-Length: "},
      {"-H 'Connection: Upgrade' -H 'Upgrade: h2c' ", "HTTP/1.1 400 Bad Request", "Content-Length: "},
      {upgrade, "HTTP/1.1 400 Bad Request", "Content-Length: "},  // no version
      {upgrade + "-H 'Sec-WebSocket-Version: 12' ", "HTTP/1.1 426 Upgrade Required",
       "Sec-WebSocket-Version: 13"},
      {upgrade + "-H 'Sec-WebSocket-Version: 12' -H 'Expect: 100-continue' ", "HTTP/1.1 426 Upgrade Required",
       "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    // HTTP/1.1 is forced because the Upgrade mechanism does not exist in HTTP/2, which curl could
    // otherwise negotiate over TLS.
    const std::string out = RunCmd("curl -s -i --http1.1 --cacert " + Cert() + " " + c.headers +
                                   "https://localhost:" + std::to_string(srv.port) + "/live/x");
    std::string why;
    {
      std::unique_lock l(mu);
      // curl may finish before the handler has stored its result, hence the wait. The predicate
      // covers both a result that is already there and a spurious wake-up.
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return !reported.empty(); })) << out;
      // Requests are sent one at a time and each leaves one result, so the front entry belongs to
      // this row.
      why = reported.front();
      reported.pop_front();
    }
    SCOPED_TRACE(c.headers + "-> " + out);
    ASSERT_EQ(why.rfind("websocket: ", 0), 0u) << why;
    // With "Expect: 100-continue" the output holds two status lines. The last one starts the final
    // answer.
    const size_t head = out.rfind("HTTP/1.1 ");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(out.substr(head, out.find("\r\n", head) - head), c.status);
    // Searched in the whole output, because the 100 Continue line comes before the final answer's
    // head.
    EXPECT_NE(out.find(c.also), std::string::npos);
    // The body is the reason the upgrade reports.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n", head) + 4), why.substr(std::string("websocket: ").size()));
  }
}

}  // namespace
}  // namespace korva::net
