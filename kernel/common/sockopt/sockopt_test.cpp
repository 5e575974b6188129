/*
 * Checks the socket option helpers by calling them and reading the options back from the kernel
 * through GetInt, so a reported success is compared with the real socket state. The raw helpers
 * get a plain descriptor from Socket, or -1 to provoke an error. The UDP helpers get a connection
 * built over a Boost.Asio socket whose descriptor was saved beforehand. NoSocket covers the
 * remaining case, a connection with no descriptor behind it.
 */
#include "kernel/common/sockopt/sockopt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include "kernel/common/netio/socket_conn.h"

namespace zelk::sockopt {
namespace {

// Returns -1 when the read fails, a value no test here expects, so a failed read shows up as a
// mismatch.
int GetInt(int fd, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return -1;
  return v;
}

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~Socket() { ::close(fd); }
};

TEST(SockoptTest, RoutingMark) {
  Socket s;
  auto r = RawConnMark(s.fd, 0x2A);
  // Either outcome passes, because Linux grants the mark according to the privileges of the
  // process; a refusal must leave it at 0.
  if (r.has_value()) {
    EXPECT_EQ(GetInt(s.fd, SO_MARK), 0x2A);
  } else {
    EXPECT_EQ(r.error().Message(), "operation not permitted");  // no CAP_NET_ADMIN
    EXPECT_EQ(GetInt(s.fd, SO_MARK), 0);
  }
  auto bad = RawConnMark(-1, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "bad file descriptor");
}

TEST(SockoptTest, ReuseAddrAndPort) {
  Socket s;
  ASSERT_EQ(GetInt(s.fd, SO_REUSEADDR), 0);
  ASSERT_TRUE(RawConnReuseaddr(s.fd).has_value());
  EXPECT_EQ(GetInt(s.fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(s.fd, SO_REUSEPORT), 1);

  auto bad = RawConnReuseaddr(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "bad file descriptor");
}

TEST(SockoptTest, UDPReuseaddrOnKernelSocket) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock(io);
  sock.open(boost::asio::ip::udp::v4());
  // Read before the move below, which leaves sock without the descriptor.
  const int fd = sock.native_handle();
  auto pc = netio::NewUdpConn(std::move(sock));
  ASSERT_EQ(pc->NativeHandle().Get(), fd);
  ASSERT_TRUE(UDPReuseaddr(*pc).has_value());
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd, SO_REUSEPORT), 1);
  (void)pc->Close();
}

TEST(SockoptTest, UDPBuffersOnKernelSocket) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock(io);
  sock.open(boost::asio::ip::udp::v4());
  const int fd = sock.native_handle();
  auto pc = netio::NewUdpConn(std::move(sock));
  // The system caps a request at net.core.rmem_max (wmem_max) and doubles what it grants.
  const auto cap = [](const char* path) {
    int v = 0;
    std::ifstream(path) >> v;
    return v;
  };
  ASSERT_TRUE(UDPBuffers(*pc, 4 << 20).has_value());
  // With rmem_max at 212992, the 4194304 asked for is cut to 212992 and reads back as 425984.
  EXPECT_EQ(GetInt(fd, SO_RCVBUF), 2 * std::min(4 << 20, cap("/proc/sys/net/core/rmem_max")));
  EXPECT_EQ(GetInt(fd, SO_SNDBUF), 2 * std::min(4 << 20, cap("/proc/sys/net/core/wmem_max")));
  // A smaller second request must replace the first sizes: 8192 reads back as 16384.
  ASSERT_TRUE(UDPBuffers(*pc, 8192).has_value());
  EXPECT_EQ(GetInt(fd, SO_RCVBUF), 2 * 8192);
  EXPECT_EQ(GetInt(fd, SO_SNDBUF), 2 * 8192);
  (void)pc->Close();
}

// A packet connection that is not an operating-system socket.
class NoSocket : public netio::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrNetClosing()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(SockoptTest, UDPReuseaddrWithoutSocketIsNoError) {
  NoSocket pc;
  EXPECT_TRUE(UDPReuseaddr(pc).has_value());
  EXPECT_TRUE(UDPBuffers(pc, 1 << 20).has_value());
}

}  // namespace
}  // namespace zelk::sockopt
