// Batched datagrams between two loopback UDP sockets: a run sent with one call arrives in
// order and is taken back in batches of at most 16 with each sender, a datagram longer than a
// slot is dropped, a connected socket sends without a destination, and nothing waiting gives
// an empty batch at once. Runs of one size leave segmented (a receiver with UDP_GRO takes a
// run whole), arrive as they were sent, and go one by one where the socket cannot segment.
#include "kernel/common/netio/datagram_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// Datagrams of several sizes: runs of one size, a shorter one that ends a run, a longer one
// that starts the next, an empty one.
std::vector<std::vector<std::byte>> MixedRuns() {
  std::vector<std::vector<std::byte>> d;
  for (int i = 0; i < 30; ++i) d.push_back(Datagram(1000, static_cast<uint8_t>(i)));
  d.push_back(Datagram(500, 30));
  for (int i = 0; i < 3; ++i) d.push_back(Datagram(800, static_cast<uint8_t>(31 + i)));
  d.push_back(Datagram(1200, 34));
  d.push_back(Datagram(0, 0));
  for (int i = 0; i < 3; ++i) d.push_back(Datagram(1200, static_cast<uint8_t>(35 + i)));
  return d;
}

std::vector<std::vector<std::byte>> Receive(const Udp& to, size_t count) {
  WaitingDatagrams waiting(2048);
  std::vector<std::vector<std::byte>> got;
  while (got.size() < count && to.Readable())
    for (const auto& d : waiting.Take(to.fd, 16, false)) got.emplace_back(d.bytes.begin(), d.bytes.end());
  return got;
}

TEST(DatagramBatch, RunsOfOneSizeLeaveSegmentedAndArriveAsTheyWereSent) {
  const auto sent = MixedRuns();
  std::vector<std::span<const std::byte>> views(sent.begin(), sent.end());
  {
    Udp from, to;
    const Addr dest = to.Address();
    bool segment = true;
    ASSERT_EQ(SendDatagrams(from.fd, views, &dest, &segment).value_or(0), sent.size());
    EXPECT_TRUE(segment);
    EXPECT_EQ(Receive(to, sent.size()), sent);
  }
  // A receiver that takes segmented datagrams whole gets the first run as one: 30 of 1,000
  // bytes and the 500 that ends it.
  Udp from, to;
  const int on = 1;
  ASSERT_EQ(::setsockopt(to.fd, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  const Addr dest = to.Address();
  bool segment = true;
  ASSERT_EQ(SendDatagrams(from.fd, std::span(views).first(31), &dest, &segment).value_or(0), 31u);
  ASSERT_TRUE(to.Readable());
  std::vector<std::byte> run(65536);
  iovec iov{run.data(), run.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  EXPECT_EQ(::recvmsg(to.fd, &msg, MSG_DONTWAIT), 30 * 1000 + 500);
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_type, UDP_GRO);
  int size = 0;
  std::memcpy(&size, CMSG_DATA(c), sizeof size);
  EXPECT_EQ(size, 1000);
}

TEST(DatagramBatch, ASocketThatCannotSegmentSendsEachDatagramByItself) {
  Udp from, to;
  // Without UDP checksums the kernel refuses to segment.
  const int off = 1;
  ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &off, sizeof off), 0);
  const auto sent = MixedRuns();
  std::vector<std::span<const std::byte>> views(sent.begin(), sent.end());
  const Addr dest = to.Address();
  bool segment = true;
  ASSERT_EQ(SendDatagrams(from.fd, views, &dest, &segment).value_or(0), sent.size());
  EXPECT_FALSE(segment);
  EXPECT_EQ(Receive(to, sent.size()), sent);
  // Once refused, the socket's next batch goes one datagram a message at once.
  ASSERT_EQ(SendDatagrams(from.fd, views, &dest, &segment).value_or(0), sent.size());
  EXPECT_EQ(Receive(to, sent.size()), sent);
}

// A kernel before 4.18 knows no UDP_SEGMENT option: asked for it, it answers ENOPROTOOPT (as
// any kernel does for a TCP socket), and the socket then sends no segmented runs.
int OldKernelGetSockOpt(int, int level, int name, void*, socklen_t*) {
  errno = level == SOL_UDP && name == UDP_SEGMENT ? ENOPROTOOPT : EINVAL;
  return -1;
}

TEST(DatagramBatch, ASocketSegmentsOnlyWhereTheKernelKnowsTheOption) {
  Udp udp;
  int tcpPort = 0;
  const int tcp = testing::BindLoopback(SOCK_STREAM, &tcpPort);
  struct Case {
    const char* what;
    int fd;
    GetSockOpt getsockopt;
    bool segments;
  } cases[] = {
      {"a UDP socket", udp.fd, ::getsockopt, true},
      {"a TCP socket", tcp, ::getsockopt, false},
      {"an older kernel", udp.fd, OldKernelGetSockOpt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SegmentingSupported(c.fd, c.getsockopt), c.segments) << c.what;
  ::close(tcp);
}

// The configuration's switch keeps the sockets that decide while it is set from segmenting.
TEST(DatagramBatch, TheProcessSwitchKeepsSocketsFromSegmenting) {
  Udp udp;
  SetSegmentingDisabled(true);
  EXPECT_FALSE(SegmentingWanted(udp.fd));
  SetSegmentingDisabled(false);
  EXPECT_TRUE(SegmentingWanted(udp.fd));
}

}  // namespace
}  // namespace zelk::netio
