/*
 * Runs NewPacketAdapter and FlowKey against a fake datagram. The fake counts its calls and records
 * the last reply address, so the first test can show that the source is asked for at construction
 * and not again when the key is read, and that data, drops and replies reach the wrapped packet.
 * The second test compares keys pairwise over addresses that differ in one respect or in kind.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/common/testing/run_task.h"
// The interface headers must stand alone.
#include "kernel/api/listener.h"
#include "kernel/api/rule.h"
#include "kernel/api/tunnel.h"

namespace zelk::api {
namespace {

// Takes valid literals alone, as the parse result is dereferenced without a check.
netio::IPAddr ParsedIP(const char* text) { return *netio::ParseIP(text); }

// A datagram that counts how often its source is asked for.
class FakePacket : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { ++drops; }
  netio::Addr LocalAddr() const override {
    // Counted inside a const method, hence the mutable field.
    ++localAddrCalls;
    return netio::Addr::FromIP("udp", ParsedIP("192.0.2.7"), 53000);
  }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    lastReplyFrom = addr;
    co_return b.size();
  }

  mutable int localAddrCalls = 0;
  int drops = 0;
  netio::Addr lastReplyFrom;
  std::array<std::byte, 3> data_{std::byte{1}, std::byte{2}, std::byte{3}};
};

TEST(PacketAdapterTest, KeyIsTakenOnceAndCallsPassThrough) {
  auto packet = std::make_shared<FakePacket>();
  auto metadata = std::make_shared<Metadata>();
  auto adapter = NewPacketAdapter(packet, metadata);
  EXPECT_EQ(packet->localAddrCalls, 1);
  const auto key = FlowKey(netio::Addr::FromIP("udp", ParsedIP("192.0.2.7"), 53000));
  EXPECT_EQ(adapter->Key(), key);
  // Equal addresses show that Key() hands out the stored string, not a new one per call.
  EXPECT_EQ(&adapter->Key(), &adapter->Key());
  EXPECT_EQ(packet->localAddrCalls, 1);
  EXPECT_EQ(adapter->Metadata(), metadata);
  EXPECT_EQ(adapter->Data().size(), 3u);
  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);

  auto from = netio::Addr::FromIP("udp", ParsedIP("8.8.8.8"), 53);
  std::array<std::byte, 5> reply{};
  auto n =
      testing::RunTask([&]() -> netio::Task<Result<size_t>> { co_return co_await adapter->WriteBack(reply, from); });
  ASSERT_TRUE(n.has_value());
  // The fake returns the length it was given, so 5 means the whole reply went through.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(packet->lastReplyFrom, from);
}

// A flow is one client address: the key tells apart what the address's text tells apart and
// nothing more.
TEST(PacketAdapterTest, FlowKeysAreEqualExactlyForTheSameClientAddress) {
  const auto udp = [](const char* ip, uint16_t port) { return netio::Addr::FromIP("udp", ParsedIP(ip), port); };
  auto scoped = udp("fe80::1", 53);
  scoped.zone = "eth0";
  // Covers a changed port, a changed last byte, an IPv4-mapped IPv6 address against the plain IPv4
  // one, the same link-local address with and without a zone, the all-zero address, and a name
  // instead of an IP.
  const std::vector<netio::Addr> distinct = {udp("192.0.2.7", 53000),
                                             udp("192.0.2.7", 53001),
                                             udp("192.0.2.8", 53000),
                                             udp("::ffff:192.0.2.7", 53000),
                                             udp("2001:db8::7", 53000),
                                             udp("fe80::1", 53),
                                             scoped,
                                             udp("0.0.0.0", 0),
                                             netio::Addr::FromFqdn("udp", "client.example", 53000)};
  for (size_t i = 0; i < distinct.size(); ++i) {
    const auto& a = distinct[i];
    EXPECT_EQ(FlowKey(a), FlowKey(netio::Addr(a))) << a.String();
    // Starting at i + 1 compares each pair once: nine entries make 36 pairs.
    for (size_t j = i + 1; j < distinct.size(); ++j) {
      EXPECT_NE(FlowKey(a), FlowKey(distinct[j])) << a.String() << " vs " << distinct[j].String();
    }
  }
  // The network's name is not part of the flow.
  EXPECT_EQ(FlowKey(udp("192.0.2.7", 1)), FlowKey(netio::Addr::FromIP("udp4", ParsedIP("192.0.2.7"), 1)));
}

}  // namespace
}  // namespace zelk::api
