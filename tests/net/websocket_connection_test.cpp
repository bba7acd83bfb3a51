#include "net/websocket_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <future>

#include "../common/peer_process.h"
#include "net/clock.h"
#include "net/socket_ops.h"
#include "net/tls_certificate_loader.h"
#include "net/websocket_upgrade.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using testing::Eventually;
using testing::LogCapture;
using testing::TestContext;

using test_support::RunCmd;

// A wss listener on the shared TLS context whose connections echo every message.
class WsServer {
 public:
  using Answer =
      std::function<awaitable<Error>(std::shared_ptr<WebsocketConnection>, std::span<const uint8_t>)>;
  // `answer`, when given, is called with each message instead of the echo (in the receive
  // task).
  explicit WsServer(Duration read_timeout_s = 5s, Answer answer_with = {})
      : answer(std::move(answer_with)), read_timeout(read_timeout_s) {
    dir_ = std::filesystem::temp_directory_path() / ("korva-ws-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    RunCmd("cd " + dir_.string() +
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "
           "/CN=localhost "
           "-addext subjectAltName=DNS:localhost");
    auto cert = TLSCertificateLoader().LoadFromPemFile(Cert(), (dir_ / "key.pem").string(), "");
    ctx_ = NewTLSServerContext(cert.value()).value();
    Spawn(
        asio::make_strand(TestContext()), [this]() { return Accept(); }, "[test]ws accept");
  }
  ~WsServer() { std::filesystem::remove_all(dir_); }
  std::string Cert() { return (dir_ / "cert.pem").string(); }
  uint16_t Port() { return acc_.local_endpoint().port(); }

  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
  const Answer answer;
  const Duration read_timeout;
  std::mutex mu;
  std::shared_ptr<WebsocketConnection> last;

 private:
  awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::make_strand(TestContext()), kNoThrow);
      if (ec) co_return;
      Spawn(
          sock.get_executor(), [this, s = std::move(sock)]() mutable { return Serve(std::move(s)); },
          "[test]ws");
    }
  }
  awaitable<void> Serve(tcp::socket s) {
    TLSStream tls(beast::tcp_stream(std::move(s)), *ctx_);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (hec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(tls, buf, req, kNoThrow);
    if (rec) co_return;
    auto up = co_await UpgradeWebsocket(std::move(tls), std::move(req));
    if (!up.ok()) co_return;
    auto conn = up.value();
    conn->RemoteAddr = "***.***.0.1:4444";
    conn->SetName("ws-under-test");
    conn->ReadTimeout = read_timeout;
    conn->WriteTimeout = 5s;
    std::weak_ptr<WebsocketConnection> w = conn;
    conn->handleRead = [this, w](std::span<const uint8_t> data) -> awaitable<Error> {
      ++reads;
      auto c = w.lock();
      if (answer) co_return co_await answer(c, data);
      Error err = co_await c->SyncSend(data);
      co_return err;
    };
    conn->handleClose = [this]() -> awaitable<void> {
      ++closes;
      co_return;
    };
    {
      std::lock_guard g(mu);
      last = conn;
    }
    co_await conn->StartReceiving();
  }

  std::filesystem::path dir_;
  std::shared_ptr<asio::ssl::context> ctx_;
  tcp::acceptor acc_{TestContext(), {asio::ip::make_address("127.0.0.1"), 0}};
};

// Runs the peer script tests/net/peers/<script> against the server: port, CA file, then
// `args`; what it printed.
std::string Peer(WsServer& srv, const char* script, const std::string& args = "") {
  const std::string path =
      std::string(std::getenv("KORVA_SOURCE_DIR") ? std::getenv("KORVA_SOURCE_DIR") : ".") +
      "/tests/net/peers/" + script;
  return RunCmd("/usr/bin/python3 " + path + " " + std::to_string(srv.Port()) + " " + srv.Cert() + " " +
                args);
}

std::string Client(WsServer& srv, int close_code) {
  return Peer(srv, "ws_client.py", std::to_string(close_code));
}

TEST(WebsocketConnectionTest, EchoesTextAndBinaryAsBinaryAndAnswersPing) {
  WsServer srv;
  LogCapture log;
  std::string out = Client(srv, 1000);
  EXPECT_NE(out.find("echo1 bytes b'hello text'"), std::string::npos) << out;
  EXPECT_NE(out.find("echo2 bytes b'\\x00\\x01binary'"), std::string::npos) << out;
  EXPECT_NE(out.find("pong ok"), std::string::npos) << out;
  EXPECT_NE(out.find("close_code 1000"), std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] { return srv.closes == 1; }));
  // A normal closure is logged twice, masked.
  std::string line =
      "[WebsocketConnection] startReceiving, ws-under-test, ***.***.0.1:4444 exit, error: websocket: close "
      "1000 (normal): bye";
  EXPECT_TRUE(log.WaitFor(line, 2)) << log.Text();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Count(line), 2u);
}

TEST(WebsocketConnectionTest, GoingAwayIsLoggedOnce) {
  WsServer srv;
  LogCapture log;
  std::string out = Client(srv, 1001);
  EXPECT_NE(out.find("close_code 1001"), std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] { return srv.closes == 1; }));
  std::string line = "exit, error: websocket: close 1001 (going away): bye";
  EXPECT_TRUE(log.WaitFor(line)) << log.Text();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Count(line), 1u);
}

TEST(WebsocketConnectionTest, CloseAndReadDeadlineEndTheConnectionOnce) {
  ManualTime clock;
  WsServer srv(60s);
  LogCapture log;
  // A python client that connects and stays silent.
  std::string cmd =
      "/usr/bin/python3 -c \"import asyncio,ssl,websockets,sys\n"
      "async def m():\n"
      "  ctx=ssl.create_default_context(cafile='" +
      srv.Cert() +
      "')\n"
      "  async with websockets.connect('wss://localhost:" +
      std::to_string(srv.Port()) +
      "/live/x', ssl=ctx, ping_interval=None) as ws:\n"
      "    try:\n"
      "      await asyncio.wait_for(ws.recv(), 5)\n"
      "    except websockets.ConnectionClosed as e:\n"
      "      print('closed', e.rcvd)\n"
      "asyncio.run(m())\"";
  auto client = std::async(std::launch::async, [&] { return RunCmd(cmd); });
  ASSERT_TRUE(clock.AwaitArmed(60s));  // the first read waits
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(Eventually([&] { return srv.closes > 0; }, 50ms));
  clock.AdvanceTo(60s);
  std::string out = client.get();
  EXPECT_NE(out.find("closed None"), std::string::npos) << out;  // no close message was sent
  EXPECT_TRUE(Eventually([&] { return srv.closes == 1; }));
  EXPECT_TRUE(log.WaitFor("ws-under-test, ***.***.0.1:4444 exit, error: read tcp 127.0.0.1:" +
                          std::to_string(srv.Port()) + "->***.***.0.1:4444: i/o timeout"))
      << log.Text();
  // A second Close only logs at Info; a send on the closed connection fails, masked.
  std::shared_ptr<WebsocketConnection> conn;
  {
    std::lock_guard g(srv.mu);
    conn = srv.last;
  }
  ASSERT_TRUE(conn);
  conn->Close();
  EXPECT_TRUE(
      log.WaitFor("[WebsocketConnection] Close, ws-under-test, ***.***.0.1:4444 exit, error: close tcp"));
  std::vector<uint8_t> none, one{1};
  EXPECT_FALSE(testing::RunCo(TestContext().get_executor(), [&]() { return conn->SyncSend(none); }));
  Error err = testing::RunCo(TestContext().get_executor(), [&]() { return conn->SyncSend(one); });
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text().find(conn->RealRemoteAddr()), std::string::npos) << err.text();
  EXPECT_EQ(srv.closes.load(), 1);
}

// The frames a client may send, and the ones it may not: fragments are joined (a ping
// between them answered), 64 KiB is the most a message may hold however it is cut, and a
// breach of the protocol is answered with a close before the connection ends. A client's
// close is answered with its code only when that is a code a peer may send, and one with
// a 1-byte payload or a reason that is not UTF-8 is refused (the whole table of frames is
// the codec's test).
TEST(WebsocketConnectionTest, FramesOfTheClientAreJoinedCappedAndChecked) {
  WsServer srv;
  LogCapture log;
  std::string out = Peer(srv, "ws_frames.py");
  for (const char* want :
       {"fragments echo 6 bytes", "ping_between echo 4 bytes", "at_limit echo 65536 bytes",
        "over_limit_in_fragments closed 1009", "unmasked closed 1002", "reserved_bit closed 1002",
        "long_ping closed 1002", "stray_continuation closed 1002", "close_one_byte closed 1002",
        "close_code_1005 closed 1002", "close_code_5000 closed 1002", "close_code_3000 closed 3000",
        "close_reason_not_utf8 closed 1007"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_TRUE(log.WaitFor("exit, error: websocket: close 1009 (message too big): a message over 65536 bytes"))
      << log.Text();
  EXPECT_TRUE(
      log.WaitFor("exit, error: websocket: close 1002 (protocol error): an unmasked frame from the client"));
  EXPECT_TRUE(
      log.WaitFor("exit, error: websocket: close 1002 (protocol error): close code 1005 from the client"));
  EXPECT_TRUE(log.WaitFor(
      "exit, error: websocket: close 1007 (invalid payload data): a close reason that is not UTF-8"));
}

// Messages made of several pieces, cut around the TLS record size, sent to a client that
// leaves them unread for a while: what the socket does not take waits, a pong sealed
// meanwhile goes after it, and every message arrives whole, in order, byte for byte.
TEST(WebsocketConnectionTest, MessagesOfPiecesArriveWholeThroughAFullSocket) {
  constexpr size_t kR = 16384;
  // Piece sizes per message; the frame header is 2, 4 or 10 bytes.
  const std::vector<std::vector<size_t>> table = {
      {1},
      {125},
      {2, 124},
      {kR - 4},     // header and payload: one full record
      {kR - 3},     // one byte over
      {30, kR, 7},  // a record across three pieces
      {kR * 3},     // records straight from one piece
      {10, kR * 2 - 14, 5, 3 * kR + 1},
      {8 << 20},  // more than the socket takes
      {40, (1 << 20) + 3},
      {0, 9, 0, 70000},  // empty pieces
      {65535},
      {65536},
  };
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  auto answer = [&](std::shared_ptr<WebsocketConnection> c, std::span<const uint8_t>) -> awaitable<Error> {
    // Sent from a task of its own, so the receive task answers the ping meanwhile.
    Spawn(
        c->Executor(),
        [&, c]() -> awaitable<void> {
          for (size_t i = 0; i < table.size(); ++i) {
            size_t total = 0;
            for (size_t n : table[i]) total += n;
            std::vector<uint8_t> bytes(total);
            for (size_t k = 0; k < total; ++k) bytes[k] = static_cast<uint8_t>((i * 7 + k) % 251);
            std::vector<asio::const_buffer> pieces;
            size_t at = 0;
            for (size_t n : table[i]) {
              pieces.emplace_back(bytes.data() + at, n);
              at += n;
            }
            Error err = co_await c->SyncSend(ConstBuffers(pieces));
            if (err) failed = true;
            ++sent;
          }
        },
        "[test]ws pieces");
    co_return Error();
  };
  WsServer srv(5s, answer);
  std::string out = Peer(srv, "ws_pieces.py", std::to_string(table.size()) + " 1");
  EXPECT_NE(out.find("pong ok, bad 0"), std::string::npos) << out;
  EXPECT_NE(out.find("message 12 65536"), std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] { return sent == static_cast<int>(table.size()); }));
  EXPECT_FALSE(failed);
}

// Writes without a wait on the connection's strand (the way a viewer's own thread writes
// it): a message is framed and sealed at once and taken whole; what the socket does not
// take drains by itself under the write lock, and until it has, the next message is not
// taken (busy, or 0 and SendHeld), so it goes the timed way behind the drain. Off the
// strand the TLS session is not touched. Every message arrives whole and in order, the pong after.
TEST(WebsocketConnectionTest, DirectWritesOnTheStrandKeepOrderThroughAFullSocket) {
  const std::vector<size_t> sizes = {100, 8 << 20, 70000, 5, 3 << 20, 16384, 1};
  std::atomic<int> direct{0}, held{0}, offStrand{0}, done{0};
  std::atomic<bool> failed{false};
  auto answer = [&](std::shared_ptr<WebsocketConnection> c, std::span<const uint8_t>) -> awaitable<Error> {
    AsyncMutex::Guard none;
    std::vector<uint8_t> one{1};
    const asio::const_buffer b(one.data(), one.size());
    std::thread([&] {
      if (!c->WriteNow(ConstBuffers(&b, 1), none)) ++offStrand;
    }).join();
    Spawn(
        c->Executor(),
        [&, c]() -> awaitable<void> {
          for (size_t i = 0; i < sizes.size(); ++i) {
            // Two pieces, the second from a block that is freed once the call has returned.
            std::vector<uint8_t> bytes(sizes[i]);
            for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>((i * 7 + k) % 251);
            const size_t cut = bytes.size() / 3;
            std::vector<asio::const_buffer> pieces{{bytes.data(), cut},
                                                   {bytes.data() + cut, bytes.size() - cut}};
            AsyncMutex::Guard hold;
            const std::optional<size_t> n = c->WriteNow(pieces, hold);
            if (n == bytes.size()) {
              ++direct;
              continue;
            }
            // Busy (the drain holds the lock) or not taken: the timed way, behind the drain.
            ++held;
            Error err;
            if (n) {
              if (*n != 0 || !hold.owns_lock()) failed = true;
              err = co_await c->SendHeld(pieces, std::move(hold));
            } else {
              err = co_await c->SyncSend(ConstBuffers(pieces));
            }
            if (err) failed = true;
          }
          ++done;
        },
        "[test]ws direct");
    co_return Error();
  };
  WsServer srv(5s, answer);
  std::string out = Peer(srv, "ws_pieces.py", std::to_string(sizes.size()) + " 1");
  EXPECT_NE(out.find("pong ok, bad 0"), std::string::npos) << out;
  EXPECT_NE(out.find("message 6 1"), std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] { return done == 1; }));
  EXPECT_FALSE(failed);
  EXPECT_EQ(offStrand.load(), 1);
  EXPECT_GE(direct.load(), 2);  // the first, and the 8 MiB one that filled the socket
  EXPECT_GE(held.load(), 1);    // the one after it
}

// A client that goes away in the middle of a large message: the send fails (no hang until
// the write deadline), and so does every later one, and the connection closes once. The
// large message goes the timed way, or without a wait (its drain then fails, and the
// next sends say so).
TEST(WebsocketConnectionTest, SendToAVanishedClientFails) {
  for (bool direct : {false, true}) {
    std::atomic<int> errors{0};
    std::atomic<int> done{0};
    auto answer = [&](std::shared_ptr<WebsocketConnection> c, std::span<const uint8_t>) -> awaitable<Error> {
      Spawn(
          c->Executor(),
          [&, c]() -> awaitable<void> {
            std::vector<uint8_t> big(size_t{8} << 20, 0x5a);
            for (int i = 0; i < 3; ++i) {
              if (direct && i == 0) {
                const asio::const_buffer b(big.data(), big.size());
                AsyncMutex::Guard hold;
                if (c->WriteNow(ConstBuffers(&b, 1), hold) != big.size()) ++errors;
                continue;
              }
              Error err = co_await c->SyncSend(big);
              if (err) ++errors;
            }
            ++done;
          },
          "[test]ws vanish");
      co_return Error();
    };
    WsServer srv(5s, answer);
    std::string cmd =
        "/usr/bin/python3 -c \"import asyncio,ssl,websockets,os\n"
        "async def m():\n"
        "  ctx=ssl.create_default_context(cafile='" +
        srv.Cert() +
        "')\n"
        "  ws=await websockets.connect('wss://localhost:" +
        std::to_string(srv.Port()) +
        "/live/x', ssl=ctx, ping_interval=None, max_size=None)\n"
        "  await ws.send('go')\n"
        "  ws.transport.pause_reading()\n"
        "  await asyncio.sleep(0.5)\n"
        "  os._exit(0)\n"
        "asyncio.run(m())\"";
    RunCmd(cmd);
    EXPECT_TRUE(Eventually([&] { return done == 1; })) << direct;
    EXPECT_EQ(errors.load(), direct ? 2 : 3) << direct;
    EXPECT_TRUE(Eventually([&] { return srv.closes == 1; })) << direct;
  }
}

}  // namespace
}  // namespace korva::net
