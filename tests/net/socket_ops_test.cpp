// The non-blocking socket helpers against real loopback TCP sockets.
#include "net/socket_ops.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../common/scripted_peer.h"

namespace korva::net {
namespace {

// A connected pair on loopback: the tested end `b` (a descriptor), and a scripted peer
// that writes to it.
struct Pair {
  asio::io_context io;
  test_support::LoopbackPair pair = test_support::MakeLoopbackPair(io);
  int b = pair.code.native_handle();
  void Send(const std::string& s) const { ASSERT_TRUE(pair.peer->Write(s)); }
};

std::string Take(int fd, size_t room) {
  std::vector<uint8_t> buf(room);
  const size_t n = ReceiveNow(fd, buf);
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(ReceiveNowTest, TakesWhatHasArrivedWithoutWaiting) {
  Pair p;
  EXPECT_EQ(Take(p.b, 16), "");  // nothing there: no wait
  p.Send("abcdef");              // on loopback the bytes are there once send returns
  EXPECT_EQ(Take(p.b, 4), "abcd");
  EXPECT_EQ(Take(p.b, 16), "ef");
  EXPECT_EQ(Take(p.b, 16), "");
  EXPECT_EQ(Take(-1, 16), "");
}

// The end of the stream and a reset are left for the socket's next read to report.
TEST(ReceiveNowTest, LeavesTheEndAndErrorsToTheNextRead) {
  char c;
  {
    Pair p;
    p.Send("x");
    p.pair.peer->ShutdownWrite();
    EXPECT_EQ(Take(p.b, 16), "x");
    EXPECT_EQ(Take(p.b, 16), "");
    EXPECT_EQ(::recv(p.b, &c, 1, MSG_DONTWAIT), 0);
  }
  {
    Pair p;
    p.pair.peer->Reset();
    EXPECT_EQ(Take(p.b, 16), "");
    EXPECT_EQ(::recv(p.b, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
}

}  // namespace
}  // namespace korva::net
