// The non-blocking socket helpers against real loopback TCP sockets.
#include "net/socket_ops.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korva::net {
namespace {

// A connected pair of loopback TCP sockets, both blocking.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    b = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void Send(const std::string& s) const {
    ASSERT_EQ(::send(a, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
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
    ::shutdown(p.a, SHUT_WR);
    EXPECT_EQ(Take(p.b, 16), "x");
    EXPECT_EQ(Take(p.b, 16), "");
    EXPECT_EQ(::recv(p.b, &c, 1, MSG_DONTWAIT), 0);
  }
  {
    Pair p;
    linger hard{1, 0};  // close sends a reset
    ASSERT_EQ(::setsockopt(p.a, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ::close(p.a);
    p.a = -1;
    EXPECT_EQ(Take(p.b, 16), "");
    EXPECT_EQ(::recv(p.b, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
  }
}

}  // namespace
}  // namespace korva::net
