#include "kernel/common/testing/loopback_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelk::testing {
namespace {

TEST(BindLoopback, HoldsThePortItReportsForStreamsAndDatagrams) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int port = 0;
    const int fd = BindLoopback(type, &port);
    ASSERT_GE(fd, 0) << type;
    EXPECT_GT(port, 0);
    // The port is bound: a second socket cannot have it.
    const int other = ::socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << type;
    ::close(other);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd, 1), 0);
      EXPECT_TRUE(LoopbackAccepts(port));
    }
    ::close(fd);
  }
}

TEST(LoopbackUdpBound, SeesADatagramSocketOnlyWhileItIsBound) {
  int port = 0;
  const int stream = BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(stream, 0);
  ASSERT_EQ(::listen(stream, 1), 0);
  EXPECT_FALSE(LoopbackUdpBound(port)) << "a TCP listener is no UDP socket";
  const int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_TRUE(LoopbackUdpBound(port));
  ::close(dgram);
  EXPECT_FALSE(LoopbackUdpBound(port));
  ::close(stream);
}

}  // namespace
}  // namespace zelk::testing
