#include <gtest/gtest.h>

#include <array>

#include "kernel/common/testing/run_task.h"
// The interface headers must stand alone.
#include "kernel/api/listener.h"
#include "kernel/api/rule.h"
#include "kernel/api/tunnel.h"

namespace zelk::api {
namespace {

netio::IPAddr ParsedIP(const char* text) { return *netio::ParseIP(text); }

// A datagram that counts how often its source is asked for.
class FakePacket : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { ++drops; }
  netio::Addr LocalAddr() const override {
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
  EXPECT_EQ(adapter->Key(), "192.0.2.7:53000");
  EXPECT_EQ(adapter->Key(), "192.0.2.7:53000");
  EXPECT_EQ(packet->localAddrCalls, 1);
  EXPECT_EQ(adapter->Metadata(), metadata);
  EXPECT_EQ(adapter->Data().size(), 3u);
  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);

  auto from = netio::Addr::FromIP("udp", ParsedIP("8.8.8.8"), 53);
  std::array<std::byte, 5> reply{};
  auto n = testing::RunTask([&]() -> netio::Task<Result<size_t>> {
    co_return co_await adapter->WriteBack(reply, from);
  });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(packet->lastReplyFrom, from);
}

}  // namespace
}  // namespace zelk::api
