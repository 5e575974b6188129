#include "kernel/common/netio/handle_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/test_inode.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

// Both socket kinds, made on the given executor: a leasable descriptor and a Close.
struct Socket {
  std::function<HandleLease()> lease;
  std::function<void()> close;
};
using MakeSocket = std::function<Socket(asio::any_io_executor)>;

Socket Tcp(asio::any_io_executor ex) {
  asio::ip::tcp::socket s(ex);
  s.open(asio::ip::tcp::v4());
  auto c = NewTcpConn(std::move(s));
  return {[c] { return c->NativeHandle(); }, [c] { (void)c->Close(); }};
}

Socket Udp(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex);
  s.open(asio::ip::udp::v4());
  auto c = NewUdpConn(std::move(s));
  return {[c] { return c->NativeHandle(); }, [c] { (void)c->Close(); }};
}

class HandleLeaseTest : public ::testing::TestWithParam<MakeSocket> {};

TEST_P(HandleLeaseTest, CloseReleasesTheDescriptorOnlyAfterTheLastLease) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Socket s = GetParam()(strand);
  HandleLease lease = s.lease();
  ASSERT_TRUE(lease);
  int fd = lease.Get();
  ino_t inode = Inode(fd);
  s.close();
  io.run();
  EXPECT_FALSE(s.lease());      // no new lease after Close
  EXPECT_EQ(Inode(fd), inode);  // still the socket
  lease = HandleLease();
  io.restart();
  io.run();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released with the last lease
}

// Users lease the descriptor on their threads while another thread closes the connection
// and a third keeps opening files, taking every number the system frees. A user must only
// ever see the socket behind its lease.
TEST_P(HandleLeaseTest, ConcurrentCloseNeverHandsALeasedNumberToAnotherFile) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  std::atomic<bool> stop_opening{false};
  std::thread opener([&stop_opening] {
    while (!stop_opening.load()) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  std::atomic<int> wrong{0};
  for (int round = 0; round < 30; ++round) {
    Socket s = GetParam()(asio::make_strand(io));
    ino_t inode = Inode(s.lease().Get());
    std::atomic<int> uses{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&] {
        for (;;) {
          HandleLease lease = s.lease();
          if (!lease) return;  // closed
          for (int k = 0; k < 8; ++k) {
            if (Inode(lease.Get()) != inode) wrong.fetch_add(1);
          }
          uses.fetch_add(1);
        }
      });
    }
    while (uses.load() < 20) std::this_thread::yield();
    s.close();
    for (auto& u : users) u.join();
  }
  stop_opening.store(true);
  opener.join();
  work.reset();
  io_thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, HandleLeaseTest, ::testing::Values(MakeSocket(Tcp), MakeSocket(Udp)),
                         [](const auto& info) { return info.index == 0 ? "Tcp" : "Udp"; });

}  // namespace
}  // namespace zelk::netio
