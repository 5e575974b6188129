// The request's destination and the packet-address datagrams.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/vless/packet_addr.h"
#include "kernel/adapter/outbound/vless/request.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::outbound::vless {
namespace {

// std::byte takes no implicit int, so the values come in as int and are converted one by one; this
// lets a table mix numbers such as 0x20 with character literals.
std::vector<std::byte> RequestBytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// The rows cover the choice of address form. A host wins over an IP and is written with its length
// first, so "a.test" becomes 6 and its six characters. An IPv4-mapped IPv6 address shrinks to the
// four IPv4 bytes, and with neither host nor IP the result is a domain of length 0.
TEST(VlessRequest, DestinationFollowsTheMetadata) {
  struct Case {
    std::string host;
    std::optional<netio::IPAddr> ip;
    api::NetWork net;
    bool mux;
    uint8_t type;
    std::vector<std::byte> addr;
    // The expected flags, apart from the requested mux: the first row asks for mux over TCP and
    // must get false, the third asks for it over UDP and must get true.
    bool udp, muxed;
  } cases[] = {
      {"a.test", netio::ParseIP("1.2.3.4"), api::NetWork::TCP, true, zelk::vless::AtypDomainName,
       RequestBytes({6, 'a', '.', 't', 'e', 's', 't'}), false, false},
      {"", netio::ParseIP("1.2.3.4"), api::NetWork::UDP, false, zelk::vless::AtypIPv4, RequestBytes({1, 2, 3, 4}), true,
       false},
      {"", netio::ParseIP("::ffff:1.2.3.4"), api::NetWork::UDP, true, zelk::vless::AtypIPv4, RequestBytes({1, 2, 3, 4}),
       true, true},
      {"", netio::ParseIP("2001:db8::1"), api::NetWork::TCP, false, zelk::vless::AtypIPv6,
       RequestBytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
      {"", std::nullopt, api::NetWork::TCP, false, zelk::vless::AtypDomainName, RequestBytes({0}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.ip ? c.ip->to_string() : ""));
    api::Metadata md;
    md.Host = c.host;
    md.DstIP = c.ip;
    md.DstPort = 853;
    md.NetWork = c.net;
    auto d = parseVlessAddr(md, c.mux);
    EXPECT_EQ(d.AddrType, c.type);
    EXPECT_EQ(d.Addr, c.addr);
    EXPECT_EQ(d.Port, 853);
    EXPECT_EQ(d.UDP, c.udp);
    EXPECT_EQ(d.Mux, c.muxed);
  }
}

// A datagram connection that records what was written and hands out queued datagrams.
class ScriptedDatagrams final : public packet::EnhancePacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(Error("unused")); }
  // The address argument is dropped and only the bytes are kept, so the test can find the peer
  // only inside the payload.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    written.emplace_back(p.begin(), p.end());
    co_return p.size();
  }
  // An empty queue ends in EOF instead of waiting, so one read too many fails at once and does not
  // hang the test.
  netio::Task<Result<Datagram>> WaitReadFrom() override {
    if (queued.empty()) co_return Fail(ErrEOF());
    auto d = std::move(queued.front());
    queued.erase(queued.begin());
    // The sender is a default address, so a correct peer seen by the test must have been decoded
    // from the datagram's own header.
    co_return Datagram{buf::Buffer::Copy(d), netio::Addr()};
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

  std::vector<std::vector<std::byte>> written, queued;
};

// The wire form checked here is the port in two bytes, high byte first, a family byte (1 for IPv4,
// 2 for IPv6), the address, then the payload. Port 256 is thus written 1, 0 and port 53 is 0, 53.
TEST(VlessPacketAddr, EveryDatagramCarriesItsPeer) {
  auto inner = std::make_shared<ScriptedDatagrams>();
  auto bound = *netio::ParseAddrPort("udp", "10.0.0.1:53");
  PacketAddrConn pc(inner, bound);
  EXPECT_EQ(pc.LocalAddr(), bound);
  inner->queued.push_back(RequestBytes({0, 53, 1, 9, 9, 9, 9, 'o', 'k'}));
  inner->queued.push_back(
      RequestBytes({1, 0, 2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'v', '6'}));
  // Family byte 7 is neither 1 nor 2, so this third datagram must be refused with an error.
  inner->queued.push_back(RequestBytes({0, 53, 7, 1}));
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::string_view q = "q";
    CO_ASSERT_TRUE(co_await pc.WriteTo(std::as_bytes(std::span(q)), *netio::ParseAddrPort("udp", "9.9.9.9:53")));
    CO_ASSERT_TRUE(co_await pc.WriteTo(std::as_bytes(std::span(q)), *netio::ParseAddrPort("udp", "[2001:db8::2]:256")));

    auto d4 = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(d4);
    EXPECT_EQ(d4->from, *netio::ParseAddrPort("udp", "9.9.9.9:53"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d4->data.Bytes().data()), d4->data.Len()), "ok");
    // Eight bytes are enough although the queued datagram has 21: its 19 header bytes are stripped
    // first and only the payload "v6" has to fit.
    std::array<std::byte, 8> small;
    auto d6 = co_await pc.ReadFrom(small);
    CO_ASSERT_TRUE(d6);
    EXPECT_EQ(d6->from, *netio::ParseAddrPort("udp", "[2001:db8::2]:256"));
    EXPECT_EQ(d6->n, 2u);
    auto bad = co_await pc.WaitReadFrom();
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "packetaddr: invalid datagram");
  });
  ASSERT_EQ(inner->written.size(), 2u);
  EXPECT_EQ(inner->written[0], RequestBytes({0, 53, 1, 9, 9, 9, 9, 'q'}));
  EXPECT_EQ(inner->written[1],
            RequestBytes({1, 0, 2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'q'}));
}

}  // namespace
}  // namespace zelk::outbound::vless
