/*
 * Sends real requests through HTTPClient to peers on loopback and checks the bytes sent, the
 * answer returned and the way failures are reported. Call blocks the test's thread until the
 * request is over, while the peer answers from its own thread or process. Most tests use a
 * OneShotServer, which serves a single connection, so each request gets a new one; misbehaving
 * peers are Python processes, and the cancellation test loops over an acceptor of its own. An
 * answer carries status, body and error side by side, and the tests check how these combine.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <filesystem>
#include <thread>

#include "../common/peer_process.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using testing::RunCo;
using testing::TestContext;

// A one-connection HTTP server on loopback: reads the request head (and a body of the
// declared length), hands it to `answer` and writes what that returns; "" sends nothing.
class OneShotServer {
 public:
  // The thread starts in the body, when all members exist. The acceptor is listening by then, so a
  // client may connect before Serve reaches accept.
  explicit OneShotServer(std::function<std::string(const std::string& request)> answer,
                         std::shared_ptr<asio::ssl::context> tls = nullptr)
      : answer_(std::move(answer)), tls_(std::move(tls)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins a thread that first waits in accept, so a server that is never called would block here
  // forever.
  ~OneShotServer() { thread_.join(); }
  // Port 0 let the system pick a free port, which is read back here. The host can be changed to
  // test name checks, but must still lead to 127.0.0.1.
  std::string Url(const std::string& path, const char* scheme = "http", const char* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(acc_.local_endpoint().port()) + path;
  }
  // Written by the server thread without a lock before it replies; tests read it after Call has
  // returned.
  std::string request;

 private:
  // A template so that plain sockets and TLS streams share the same exchange.
  template <class Stream>
  void Handle(Stream& s) {
    asio::streambuf buf;
    error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string reply = answer_(request);
    if (reply.empty()) {
      // Keeps the connection open longer than the 1 s limit of the test that uses it, so that the
      // client's time-out ends the call and not a close.
      std::this_thread::sleep_for(1500ms);  // silent
      return;
    }
    asio::write(s, asio::buffer(reply), ec);
  }
  void Serve() {
    tcp::socket s(io_);
    acc_.accept(s);
    if (tls_) {
      // Takes over the socket. If the client rejects the certificate, the handshake may fail and
      // no request is read.
      asio::ssl::stream<tcp::socket> t(std::move(s), *tls_);
      error_code ec;
      t.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Handle(t);
      return;
    }
    // On return the socket goes out of scope and closes, which ends a body sent without a length.
    Handle(s);
  }
  // Declared before acc_, which is built from it; members are initialised in this order.
  asio::io_context io_;
  tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::function<std::string(const std::string&)> answer_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::thread thread_;
};

// The lambda may refer to the parameters because RunCo does not return before the call is done.
HTTPResponse Call(HTTPClient c, std::string method, std::string url, std::map<std::string, std::string> headers = {},
                  std::optional<std::string> body = std::nullopt) {
  return RunCo(TestContext().get_executor(), [&]() { return c.Do(method, url, headers, body); });
}

// The limits are generous so that a slow machine does not fail a test; those about time-outs set a
// shorter response limit on their client.
HTTPClient Agent() {
  HTTPClient c;
  c.SetConnectTimeout(3s);
  c.SetResponseTimeout(30s);
  return c;
}

TEST(HTTPClientTest, SendsJsonWithCanonicalHeadersAndReturnsAnyStatus) {
  OneShotServer srv([](const std::string&) {
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
                       "{\"code\":40400}");
  });
  // Odd spelling on purpose: the names must go out as Authorization and X-Trace-Id.
  std::map<std::string, std::string> headers{{"authorization", "Bearer abc"}, {"x-TRACE-id", "7"}};
  auto r = Call(Agent(), "POST", srv.Url("/v1/service/korva/register?a=1"), headers, std::string("{\"k\":1}"));
  // A 404 is an answer like any other: err stays clear and the body is kept.
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":40400}");
  // rfind from position 0 matches only at the start, so this checks the request line.
  EXPECT_EQ(srv.request.rfind("POST /v1/service/korva/register?a=1 HTTP/1.1\r\n", 0), 0u) << srv.request;
  // The leading line break ties the match to the start of a header line, and so checks the
  // spelling of the whole name.
  EXPECT_NE(srv.request.find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos) << srv.request;
  EXPECT_NE(srv.request.find("\r\nX-Trace-Id: 7\r\n"), std::string::npos);
  EXPECT_NE(srv.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(srv.request.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(srv.request.find("\r\nContent-Length: 7\r\n"), std::string::npos);
}

TEST(HTTPClientTest, CallerContentTypeWinsAndNoBodyMeansNoContentType) {
  {
    OneShotServer srv([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    // Lower case, so the default type is left out only if names are compared without regard to
    // case.
    std::map<std::string, std::string> h{{"content-type", "text/plain"}};
    auto r = Call(Agent(), "POST", srv.Url("/x"), h, std::string("hi"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(srv.request.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << srv.request;
    EXPECT_EQ(srv.request.find("application/json"), std::string::npos);
  }
  {
    OneShotServer srv([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    auto r = Call(Agent(), "GET", srv.Url("/x"));
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(srv.request.find("Content-Type"), std::string::npos) << srv.request;
  }
}

// Content length 0: the body is not read, even if the server (wrongly) sends bytes.
TEST(HTTPClientTest, ZeroContentLengthReturnsAnEmptyBody) {
  OneShotServer srv([](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); });
  auto r = Call(Agent(), "POST", srv.Url("/report"), {}, std::string("{}"));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

TEST(HTTPClientTest, BodyUntilCloseAndCutOffBody) {
  {
    // No Content-Length: the close marks the end of the body, and is not an error.
    OneShotServer srv([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\nuntil close"); });
    auto r = Call(Agent(), "GET", srv.Url("/"));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, "until close");
  }
  {
    // Promises 100 bytes and closes after 7. The error is set, yet the status and the 7 bytes
    // received are still handed over.
    OneShotServer srv([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"); });
    auto r = Call(Agent(), "GET", srv.Url("/"));
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "partial");
  }
}

TEST(HTTPClientTest, TransportFailuresGive500AndAnEmptyBody) {
  HTTPClient c = Agent();
  c.SetResponseTimeout(1s);
  OneShotServer silent([](const std::string&) { return std::string(); });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Call(c, "POST", silent.Url("/v1/media/data_usage/report"), {}, std::string("{}"));
  auto took = std::chrono::steady_clock::now() - t0;
  // No response came, so this 500 is the client's own; err tells it from a server's 500.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(r.err.text().find("timeout awaiting response headers"), std::string::npos) << r.err.text();
  EXPECT_GE(took, 900ms);  // not before its limit

  std::string refused_url;
  {
    asio::io_context io;
    // Borrows a free port and closes it again at the end of the block, so that the connection is
    // refused.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused_url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  }
  r = Call(Agent(), "GET", refused_url);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.err.text().find("Connection refused"), std::string::npos) << r.err.text();

  // Fails for a different reason each time: no valid URL, a space in the method, a scheme other
  // than http and https.
  for (auto [method, url] : {std::pair<std::string, std::string>{"GET", "::not a url"}, {"BAD METHOD", "http://127.0.0.1/"},
                             {"GET", "ftp://127.0.0.1/"}}) {
    r = Call(Agent(), method, url);
    EXPECT_EQ(r.status, 500) << method << " " << url;
    EXPECT_TRUE(r.err) << method << " " << url;
  }
}

// https verifies the server against the default trust store, here pointed at a test CA
// with SSL_CERT_FILE, and checks the host name.
TEST(HTTPClientTest, HttpsVerifiesCertificateAndHostName) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("korva-https-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string d = dir.string();
  // The certificate is self-signed, so the same file serves as the server's chain and as the
  // client's CA. Its only name is localhost.
  std::string cmd = "cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                    "-subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(d + "/cert.pem");
  tls->use_private_key_file(d + "/key.pem", asio::ssl::context::pem);
  auto ok = [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"); };

  // Not trusted yet.
  {
    ::setenv("SSL_CERT_FILE", (d + "/key.pem").c_str(), 1);
    // SSL_CERT_FILE names the key file here, which holds no certificate, so nothing vouches for
    // the server.
    OneShotServer srv(ok, tls);
    auto r = Call(Agent(), "GET", srv.Url("/", "https", "localhost"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.err);
  }
  ::setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
  {
    // Same server set-up, but the variable now names the certificate; the client has to pick up
    // the change within the running process.
    OneShotServer srv(ok, tls);
    auto r = Call(Agent(), "GET", srv.Url("/", "https", "localhost"));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, "secure");
  }
  // Trusted certificate, wrong name.
  {
    OneShotServer srv(ok, tls);
    auto r = Call(Agent(), "GET", srv.Url("/", "https", "127.0.0.1"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.err);
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

// Against a misbehaving agent (a Python peer) a call ends within its time-out, with the
// status, at most kMaxAnswerBytes of body and an error.
TEST(HTTPClientTest, AnEndlessOrLateAnswerEndsWithinTheTimeOutAndTheCap) {
  struct Case {
    const char* mode;
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {"endless", "body limit exceeded"},
      {"trickle", "timeout reading the response body"},
      {"silent", "timeout awaiting response headers"},
  };
  for (const Case& c : cases) {
    test_support::PeerProcess peer(
        {"/usr/bin/python3", test_support::SourcePath("tests/net/peers/bad_http_peer.py"), c.mode});
    HTTPClient client = Agent();
    client.SetResponseTimeout(2s);
    auto r =
        Call(client, "POST", "http://" + peer.Addr() + "/v1/media/data_usage/report", {}, std::string("{}"));
    EXPECT_NE(r.err.text().find(c.error), std::string::npos) << c.mode << ": " << r.err.text();
    // Only the silent peer sends no headers, hence 500; the other two fail in the body, after a
    // status of 200 has arrived.
    EXPECT_EQ(r.status, std::string(c.mode) == "silent" ? 500 : 200) << c.mode;
    EXPECT_LE(r.body.size(), HTTPClient::kMaxAnswerBytes) << c.mode;
  }
  // Slow but within the time-out: an ordinary answer.
  test_support::PeerProcess slow(
      {"/usr/bin/python3", test_support::SourcePath("tests/net/peers/bad_http_peer.py"), "slow:1"});
  HTTPClient client = Agent();
  client.SetResponseTimeout(2s);
  auto r =
      Call(client, "POST", "http://" + slow.Addr() + "/v1/media/data_usage/report", {}, std::string("{}"));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, R"({"code":0,"msg":"ok"})");
}

// A call cancelled from its caller's side (a report dropped, a race lost to a timer) while
// its answer is arriving on the call's own strand: the cancellation must not reach freed
// state. Many calls, each raced against a timer that fires around the time the answer comes;
// under AddressSanitizer a use-after-free would end the program.
TEST(HTTPClientTest, CancelledWhileTheAnswerArrives) {
  // Never run: the server thread uses blocking calls, which do not need it to.
  asio::io_context serverIo;
  tcp::acceptor acc(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Answers every request at once, one connection at a time, until told to stop.
    while (!stop.load()) {
      tcp::socket s(serverIo);
      error_code ec;
      acc.accept(s, ec);
      // Checks stop again because the connection that ends an idle accept is the test's own, with
      // no request to read.
      if (ec || stop.load()) break;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (!ec)
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::atomic<int> answered{0}, cancelled{0};
  // The coroutines use the lambda's captures, so racer has to outlive them; the futures are
  // collected before it goes out of scope.
  auto racer = [&](int seed) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 400; ++i) {
      HTTPClient client;
      client.SetConnectTimeout(2s);
      client.SetResponseTimeout(2s);
      asio::steady_timer timer(ex);
      // Spreads the delays over 0 to 1950 microseconds in steps of 50: i = 3 with seed 2 gives 47
      // % 40 = 7, so 350. As 7 and 40 share no factor, 40 rounds in a row hit each step once.
      timer.expires_after(std::chrono::microseconds(((i * 7 + seed * 13) % 40) * 50));
      // The first side to finish cancels the other, and both have ended before r is set. Index 0
      // means that the call came first, even if it came back with an error.
      auto r = co_await (client.Do("GET", url) || timer.async_wait(kNoThrow));
      (r.index() == 0 ? answered : cancelled).fetch_add(1);
    }
  };
  std::vector<std::future<void>> all;
  for (int k = 0; k < 8; ++k) {
    // Both sides of a race run on the racer's strand, so they do not touch their shared state at
    // once on two threads.
    auto strand = asio::make_strand(TestContext());
    all.push_back(asio::co_spawn(strand, racer(k), asio::use_future));
  }
  // Also rethrows an exception that escaped a racer.
  for (auto& f : all) f.get();
  stop.store(true);
  error_code ignored;
  // The server may be blocked in accept, where it cannot see stop; one more connection wakes it.
  // stop has to be set first, or the server would wait for a request on this socket.
  tcp::socket poke(serverIo);
  poke.connect(acc.local_endpoint(), ignored);
  server.join();
  // Each of the 3200 races is counted once, on one side or the other.
  EXPECT_EQ(answered.load() + cancelled.load(), 8 * 400);
  // Without a single cancelled call the test would not have touched the case it is for.
  EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace korva::net
