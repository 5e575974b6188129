#include "kernel/component/loopback/detector.h"

#include <gtest/gtest.h>


namespace zelk::loopback {
namespace {

netio::IPAddr IP(const char* s) { return boost::asio::ip::make_address(s); }

// A stream whose local address is fixed; nothing else is used.
class FixedConn final : public constant::Conn {
 public:
  explicit FixedConn(netio::Addr local) : local_(std::move(local)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  int closes = 0;

 private:
  netio::Addr local_;
};

constant::Metadata From(const char* ip, uint16_t port) {
  constant::Metadata m;
  m.SrcIP = IP(ip);
  m.SrcPort = port;
  m.DstIP = IP("192.0.2.80");
  m.DstPort = 80;
  return m;
}

TEST(DetectorTest, MatchesTheExactStreamAddressUntilClosed) {
  Detector d;
  auto inner = std::make_shared<FixedConn>(netio::Addr::FromIP("tcp", IP("192.0.2.5"), 40000));
  auto c = d.NewConn(inner);
  EXPECT_NE(c, inner);
  auto refused = d.CheckConn(From("192.0.2.5", 40000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "reject loopback connection to: 192.0.2.80:80");
  EXPECT_TRUE(IsReject(refused.error()));
  EXPECT_FALSE(d.CheckConn(From("::ffff:192.0.2.5", 40000)));
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 40000))) << "same port, another address";
  EXPECT_TRUE(d.CheckConn(From("192.0.2.5", 40001)));
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(d.CheckConn(From("192.0.2.5", 40000)));
}

TEST(DetectorTest, StreamsWithoutAnIpAreNotTracked) {
  Detector d;
  auto inner = std::make_shared<FixedConn>(netio::Addr{});
  EXPECT_EQ(d.NewConn(inner), inner);
  EXPECT_TRUE(d.CheckConn(constant::Metadata()));
}

}  // namespace
}  // namespace zelk::loopback
