// Batched datagrams between two loopback UDP sockets: a run sent with one call arrives in
// order and is taken back in batches of at most 16 with each sender, a datagram longer than a
// slot is dropped, a connected socket sends without a destination, and nothing waiting gives
// an empty batch at once.
#include "kernel/common/netio/datagram_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"

namespace zelk::netio {
namespace {

struct Udp {
  int port = 0;
  int fd = testing::BindLoopback(SOCK_DGRAM, &port);
  ~Udp() { ::close(fd); }
  Addr Address() const {
    return Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  }
  // Waits up to 10 s for a datagram to arrive.
  bool Readable() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
};

std::vector<std::byte> Datagram(size_t n, uint8_t fill) { return std::vector<std::byte>(n, std::byte{fill}); }

TEST(DatagramBatch, ARunArrivesInOrderAndIsTakenInBatches) {
  Udp from, to;
  std::vector<std::vector<std::byte>> sent;
  std::vector<std::span<const std::byte>> views;
  for (uint8_t i = 0; i < 20; ++i) sent.push_back(Datagram(100 + i, i));
  for (const auto& d : sent) views.emplace_back(d);
  const Addr dest = to.Address();
  auto n = SendDatagrams(from.fd, views, &dest);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 20u);

  WaitingDatagrams waiting(1024);
  std::vector<std::vector<std::byte>> got;
  while (got.size() < 20 && to.Readable()) {
    auto batch = waiting.Take(to.fd, 64, true);
    EXPECT_LE(batch.size(), WaitingDatagrams::kMax);
    for (const auto& d : batch) {
      EXPECT_EQ(d.from.port, from.port);
      got.emplace_back(d.bytes.begin(), d.bytes.end());
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(waiting.Take(to.fd, 16, true).empty());  // nothing waits: at once, empty
}

TEST(DatagramBatch, ALongDatagramIsDroppedAndAConnectedSocketNeedsNoDestination) {
  Udp from, to;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(to.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(from.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto small = Datagram(10, 1), large = Datagram(300, 2), last = Datagram(20, 3);
  const std::span<const std::byte> views[] = {small, large, last};
  ASSERT_EQ(SendDatagrams(from.fd, views, nullptr).value_or(0), 3u);
  WaitingDatagrams waiting(64);
  std::vector<size_t> sizes;
  while (sizes.size() < 2 && to.Readable())
    for (const auto& d : waiting.Take(to.fd, 16, false)) sizes.push_back(d.bytes.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 20}));
  EXPECT_FALSE(SendDatagrams(-1, views, nullptr));
}

}  // namespace
}  // namespace zelk::netio
