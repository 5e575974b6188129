// Each stack on a real TUN device in a namespace of its own, with a handler that echoes: TCP
// (a bulk transfer, checked byte for byte) and UDP reach the handler and its answers come
// back from the address the client asked; bad packets written onto the device (truncated,
// wrong checksums, fragments, lengths beyond the bytes) are dropped and the stack carries on.
#include "kernel/tun/userspace/stacks.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loop.h"
#include "kernel/common/testing/netns.h"
#include "kernel/tun/device.h"
#include "kernel/tun/device_settings_test_support.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::userspace {
namespace {

constexpr const char* kPeer = "198.19.0.9";  // any address of the device's prefix but its own

class EchoHandler final : public Handler {
 public:
  netio::Task<void> NewConnection(netio::ConnPtr conn, netio::Addr, netio::Addr) override {
    std::array<std::byte, 16384> b;
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (!co_await conn->Write(std::span(b).first(*n))) break;
    }
    (void)conn->Close();
  }
  void NewPacket(Datagram d) override {
    size_t seen = largestDatagramBuffer.load();
    while (seen < d.buffer.Cap() && !largestDatagramBuffer.compare_exchange_weak(seen, d.buffer.Cap())) {
    }
    (void)d.writer->WritePacket(d.buffer.Bytes(), d.destination);
  }
  bool AnswerPing(const netio::IPAddr&, const netio::IPAddr&) override { return true; }
  std::atomic<size_t> largestDatagramBuffer{0};  // the capacity of the largest datagram's buffer
};

sockaddr_in PeerAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kPeer, &a.sin_addr);
  return a;
}

// Sends `size` bytes over TCP to the peer and reads the echo back; "" when it matched.
std::string TcpEcho(size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = PeerAddr(7);
  const auto start = std::chrono::steady_clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const auto connected = std::chrono::steady_clock::now();
  std::vector<unsigned char> out(size), in(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  std::thread writer([&] {
    for (size_t off = 0; off < size;) {
      ssize_t n = ::send(fd, out.data() + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  // How the receive ended: the end of the stream (a close by the stack), an error, or the
  // time-out; with the times it tells a stalled path from a slow start.
  std::string ending = "the end of the stream";
  while (got < size) {
    ssize_t n = ::recv(fd, in.data() + got, size - got, 0);
    if (n < 0) ending = std::strerror(errno);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const auto ended = std::chrono::steady_clock::now();
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  if (got != size) {
    using Ms = std::chrono::milliseconds;
    return fmt::format("echoed {} of {} bytes: {} after {} ms (the connect took {} ms)", got, size, ending,
                       std::chrono::duration_cast<Ms>(ended - connected).count(),
                       std::chrono::duration_cast<Ms>(connected - start).count());
  }
  return in == out ? "" : "echo differs";
}

std::string UdpEcho() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto to = PeerAddr(9);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::send(fd, "datagram", 8, 0) == 8) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 3000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A UDP packet to the peer with valid checksums, as bytes.
std::vector<std::byte> GoodUdp() {
  IP src = IP::From(*netio::ParseIP("198.19.0.1")), dst = IP::From(*netio::ParseIP(kPeer));
  std::vector<std::byte> b(UDPHeadroom(false) + 4);
  auto pkt = BuildUDP(b, 4, src, 5000, dst, 9);
  b.resize(pkt.size());
  return b;
}

void FixIPChecksum(std::vector<std::byte>& b) {
  b[10] = b[11] = std::byte{0};
  const uint16_t ck = static_cast<uint16_t>(~Fold(Sum(std::span(b).first(20))));
  b[10] = std::byte(ck >> 8);
  b[11] = std::byte(ck & 0xff);
}

// Bad packets, each written onto the device as if a local program had sent it.
size_t InjectBadPackets(int ifindex) {
  struct Case {
    std::function<void(std::vector<std::byte>&)> spoil;
  } cases[] = {
      {[](auto& b) { b.resize(12); }},  // truncated IP header
      {[](auto& b) {
        b.resize(24);
        FixIPChecksum(b);
      }},                                              // truncated UDP header
      {[](auto& b) { b[8] = std::byte{1}; }},          // IP header checksum
      {[](auto& b) { b.back() ^= std::byte{0x40}; }},  // UDP checksum
      {[](auto& b) {
        b[6] = std::byte{0x20};
        FixIPChecksum(b);
      }},  // first fragment
      {[](auto& b) {
        b[7] = std::byte{0x08};
        FixIPChecksum(b);
      }},  // later fragment
      {[](auto& b) {
        b[2] = std::byte{0x0f};
        FixIPChecksum(b);
      }},                                          // total length beyond the bytes
      {[](auto& b) { b[25] = std::byte{0x40}; }},  // UDP length beyond the bytes
      {[](auto& b) {
        b[9] = std::byte{99};
        FixIPChecksum(b);
      }},  // a transport nobody serves
      {[](auto& b) {
        b[0] = std::byte{0x4f};
        FixIPChecksum(b);
      }},  // header length beyond the bytes
  };
  int s = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (s < 0) return 0;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = ifindex;
  size_t sent = 0;
  for (const auto& c : cases) {
    auto b = GoodUdp();
    c.spoil(b);
    if (::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(b.size()))
      ++sent;
  }
  ::close(s);
  return sent;
}

// A device on 198.19.0.0/24 opened the way the named stack asks, and that stack started on
// it with the echoing handler.
struct Running {
  std::shared_ptr<Device> device;
  StackOptions options;
  std::unique_ptr<Stack> stack;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  // "" once running, else what failed.
  // With `queues`, the device gets that many instead of the stack's choice.
  std::string Start(const std::string& name, bool gso, const std::string& deviceName, zelk::testing::Loop& loop,
                    int queues = 0) {
    DeviceOptions o;
    o.Name = deviceName;
    o.Inet4Address = {{*netio::ParseIP("198.19.0.1"), 24}};
    o.MTU = 9000;
    o.GSO = gso;
    PrepareDevice(name, o);
    if (queues > 0) o.Queues = queues;
    auto dev = Device::Open(o);
    if (!dev) return "device: " + dev.error().Message();
    device = *dev;
    options.executor = loop.Executor();
    options.device = device;
    options.handler = handler;
    auto s = NewStack(name, options);
    if (!s) return "stack: " + s.error().Message();
    stack = std::move(*s);
    if (auto started = stack->Start(); !started) return "start: " + started.error().Message();
    return "";
  }
};

class Stacks : public ::testing::TestWithParam<const char*> {};

TEST_P(Stacks, EchoTcpAndUdpAndDropBadPackets) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  const std::string name = GetParam();
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [&](const zelk::testing::Runner&) -> std::string {
        zelk::testing::Loop loop;
        Running run;
        if (auto e = run.Start(name, name != "gvisor", "zt_stack", loop); !e.empty()) return e;
        auto& dev = run.device;
        auto& stack = run.stack;

        const size_t bad = InjectBadPackets(dev->Index());
        if (bad == 0) return "SKIP:no packet socket";
        std::string err = TcpEcho(4 << 20);
        if (err.empty() && UdpEcho() != "datagram") err = "no UDP echo";
        // A datagram keeps a buffer of its own size, not the super-packet's it was read into.
        if (err.empty() && run.handler->largestDatagramBuffer.load() > 4096)
          err = fmt::format("a datagram held {} bytes", run.handler->largestDatagramBuffer.load());
        if (err.empty() && TcpEcho(1000) != "") err = "second connection failed";
        const auto dropped = stack->Counters().dropped;
        if (err.empty() && dropped < bad)
          err = "dropped " + std::to_string(dropped) + " of " + std::to_string(bad) + " bad packets";
        (void)stack->Close();
        (void)dev->Close();
        return err;
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// What each stack asks of its device is what the kernel then runs: every stack with the
// virtio-net header and TCP segmentation offload (whatever `GSO` says), the system and mixed
// stacks on a multi-queue device, the user-space stack on one queue.
TEST(Stacks, DeviceSettingsFollowTheStack) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  const int perCore = QueuesPerCore();
  struct Case {
    const char* stack;
    bool gso;
    testing::DeviceSettings want;
  };
  const Case cases[] = {
      {"system", false, {true, true, perCore > 1, perCore, true, true}},
      {"system", true, {true, true, perCore > 1, perCore, true, true}},
      {"mixed", false, {true, true, perCore > 1, perCore, true, true}},
      {"gvisor", false, {true, true, false, 1, true, true}},
      {"gvisor", true, {true, true, false, 1, true, true}},
  };
  EXPECT_GE(perCore, 1);
  EXPECT_LE(perCore, 8);
  for (const Case& c : cases) {
    auto r = zelk::testing::RunInNetns({"ip link set lo up"},
                                       [&](const zelk::testing::Runner&) -> std::string {
                                         zelk::testing::Loop loop;
                                         Running run;
                                         if (auto e = run.Start(c.stack, c.gso, "zt_settings", loop); !e.empty())
                                           return e;
                                         if (run.device->Queues() != c.want.queues)
                                           return fmt::format("{} queues opened", run.device->Queues());
                                         const auto got = testing::SettingsOf("zt_settings");
                                         (void)run.stack->Close();
                                         (void)run.device->Close();
                                         if (got != c.want)
                                           return "kernel has " + got.String() + ", want " + c.want.String();
                                         return "";
                                       },
                                       {});
    if (r.skipped) GTEST_SKIP() << r.error;
    EXPECT_EQ(r.error, "") << c.stack << (c.gso ? " with gso" : "");
  }
}

// One connection is carried by two threads: what the client sends comes by one queue and
// what the listener sends back by the other, so both queues read a large share of an echo.
TEST(Stacks, TheSystemStackReadsAConnectionsTwoDirectionsOnTwoQueues) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto r = zelk::testing::RunInNetns({"ip link set lo up"},
                                     [&](const zelk::testing::Runner&) -> std::string {
                                       zelk::testing::Loop loop;
                                       Running run;
                                       if (auto e = run.Start("system", true, "zt_pairs", loop, 2); !e.empty())
                                         return e;
                                       std::string err = TcpEcho(8 << 20);
                                       const auto c = run.stack->Counters();
                                       (void)run.stack->Close();
                                       (void)run.device->Close();
                                       if (!err.empty()) return err;
                                       if (c.packetsByQueue.size() != 2)
                                         return fmt::format("{} queues counted", c.packetsByQueue.size());
                                       for (uint64_t n : c.packetsByQueue)
                                         if (n * 5 < c.packets)
                                           return fmt::format("queues read {} and {} packets", c.packetsByQueue[0],
                                                              c.packetsByQueue[1]);
                                       return "";
                                     },
                                     {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(Stacks, AnUnknownNameFails) {
  StackOptions so;
  auto s = NewStack("unknown", so);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unknown stack: unknown");
}

INSTANTIATE_TEST_SUITE_P(ByName, Stacks, ::testing::Values("system", "gvisor", "mixed"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zelk::tun::userspace
