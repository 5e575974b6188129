// Port hopping's choice of port: each hop moves to another port of the list, so that a client
// on a port that leads nowhere leaves it at its next hop, and every port of the list is used.
#include "kernel/transport/hysteria2/hop_conn.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kernel/common/testing/run_task.h"

namespace zelk::hysteria2 {
namespace {

namespace asio = boost::asio;

// Takes every datagram and keeps the port it went to.
class PortRecorder final : public netio::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(Error("nothing to read", ErrorKind::kUnsupported));
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    ports.push_back(to.port);
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), 1); }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

  std::vector<uint16_t> ports;
};

TEST(HopPacketConn, EachHopMovesToAnotherPortOfTheList) {
  const std::vector<std::vector<uint16_t>> lists = {{4000, 4001}, {4000, 4001, 4002, 4003, 4004}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    auto recorder = std::make_shared<PortRecorder>();
    const auto server = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), 443);
    // No interval: every datagram to the server hops.
    auto hop = NewHopPacketConn(recorder, server, HopOptions{list, std::chrono::seconds(0), std::chrono::seconds(0)});
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      const std::byte datagram[1]{};
      for (int i = 0; i < 200; ++i) (void)co_await hop->WriteTo(datagram, server);
    });
    ASSERT_EQ(recorder->ports.size(), 200u);
    for (size_t i = 1; i < recorder->ports.size(); ++i)
      ASSERT_NE(recorder->ports[i], recorder->ports[i - 1]) << "hop " << i << " stayed";
    const std::set<uint16_t> used(recorder->ports.begin(), recorder->ports.end());
    EXPECT_EQ(used, std::set<uint16_t>(list.begin(), list.end()));
  }
}

}  // namespace
}  // namespace zelk::hysteria2
