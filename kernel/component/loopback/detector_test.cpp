#include "kernel/component/loopback/detector.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::loopback {
namespace {

netio::IPAddr IP(const char* s) { return boost::asio::ip::make_address(s); }

// A stream whose local address is fixed; nothing else is used.
class FixedConn final : public api::Conn {
 public:
  FixedConn(netio::Addr local, netio::Addr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  netio::Addr LocalAddr() const override {
    ++local_asked;
    return local_;
  }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void AppendToChains(const api::ProxyAdapter&) override {}
  api::Chain Chains() const override { return {}; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  int closes = 0;
  mutable std::atomic<int> local_asked{0};  // streams to one remote are asked from any thread

 private:
  netio::Addr local_;
  netio::Addr remote_;
};

// An inbound stream from ip:port that reached the listener at in:inPort.
api::Metadata From(const char* ip, uint16_t port, const char* in = "192.0.2.7", uint16_t inPort = 7890) {
  api::Metadata m;
  m.SrcIP = IP(ip);
  m.SrcPort = port;
  m.InIP = IP(in);
  m.InPort = inPort;
  m.DstIP = IP("192.0.2.80");
  m.DstPort = 80;
  return m;
}

netio::Addr At(const char* ip, uint16_t port) { return netio::Addr::FromIP("tcp", IP(ip), port); }

TEST(DetectorTest, MatchesBothEndsOfAnOpenStreamUntilClosed) {
  Detector d;
  auto inner = std::make_shared<FixedConn>(At("192.0.2.5", 40000), At("192.0.2.7", 7890));
  auto c = d.NewConn(inner);
  EXPECT_NE(c, inner);
  auto refused = d.CheckConn(From("192.0.2.5", 40000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "reject loopback connection to: 192.0.2.80:80");
  EXPECT_TRUE(IsReject(refused.error()));
  EXPECT_FALSE(d.CheckConn(From("::ffff:192.0.2.5", 40000)));
  EXPECT_FALSE(d.CheckConn(From("192.0.2.5", 40000, "::ffff:192.0.2.7")));
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 40000))) << "same port, another address";
  EXPECT_TRUE(d.CheckConn(From("192.0.2.5", 40001)));
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(d.CheckConn(From("192.0.2.5", 40000)));
}

// Linux gives connect() sockets one ephemeral port for different destinations: a client that
// shares its source with a DIRECT stream to somewhere else is not that stream coming back.
TEST(DetectorTest, SameSourceToAnotherDestinationIsAnotherClient) {
  Detector d;
  auto toOrigin = d.NewConn(std::make_shared<FixedConn>(At("127.0.0.1", 40000), At("127.0.0.1", 8080)));
  struct Case {
    const char* in;
    uint16_t inPort;
    bool refused;
  };
  for (const Case& k :
       {Case{"127.0.0.1", 7890, false}, Case{"127.0.0.1", 8080, true}, Case{"127.0.0.2", 8080, false}}) {
    EXPECT_EQ(!d.CheckConn(From("127.0.0.1", 40000, k.in, k.inPort)), k.refused) << k.in << ":" << k.inPort;
  }
  // Without an inbound address nothing can be matched.
  auto bare = From("127.0.0.1", 40000);
  bare.InIP.reset();
  EXPECT_TRUE(d.CheckConn(bare));
  // A raw destination (TUN, redirects) is where the stream went, before the listener's address.
  auto tun = From("127.0.0.1", 40000, "198.18.0.1", 0);
  tun.RawDstAddr = At("127.0.0.1", 8080);
  EXPECT_FALSE(d.CheckConn(tun));
  (void)toOrigin->Close();
}

// A dialled socket learns its own address from the system only when asked: the detector asks
// a stream only when an inbound reaches where that stream went.
TEST(DetectorTest, AsksAStreamsLocalEndOnlyForAnInboundToItsRemote) {
  Detector d;
  auto inner = std::make_shared<FixedConn>(At("127.0.0.1", 40000), At("127.0.0.1", 8080));
  auto c = d.NewConn(inner);
  EXPECT_EQ(inner->local_asked.load(), 0);
  for (uint16_t port = 30000; port < 30100; ++port) EXPECT_TRUE(d.CheckConn(From("127.0.0.1", port, "127.0.0.1")));
  EXPECT_EQ(inner->local_asked.load(), 0) << "clients of the listener, not of the stream's remote";
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 40001, "127.0.0.1", 8080)));
  EXPECT_EQ(inner->local_asked.load(), 1);
  EXPECT_FALSE(d.CheckConn(From("127.0.0.1", 40000, "127.0.0.1", 8080)));
  EXPECT_EQ(inner->local_asked.load(), 1) << "asked once in its life";
  (void)c->Close();
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 40000, "127.0.0.1", 8080)));
  EXPECT_EQ(inner->local_asked.load(), 1) << "a closed stream is not asked";
}

// TUN and redirect inbounds reach the very remote their own DIRECT streams go to: a burst of
// connections to one server asks each stream once, not every stream at every new connection,
// and still finds the one that came back.
TEST(DetectorTest, ABurstToOneRemoteAsksEachStreamOnce) {
  Detector d;
  std::vector<std::shared_ptr<FixedConn>> inner;
  std::vector<api::ConnPtr> open;
  for (uint16_t port = 40000; port < 42000; ++port) {
    EXPECT_TRUE(d.CheckConn(From("10.0.0.2", port, "198.18.0.1", 443)));
    inner.push_back(std::make_shared<FixedConn>(At("192.0.2.5", port), At("198.18.0.1", 443)));
    open.push_back(d.NewConn(inner.back()));
  }
  EXPECT_FALSE(d.CheckConn(From("192.0.2.5", 41234, "198.18.0.1", 443)));
  (void)open[1234]->Close();
  EXPECT_TRUE(d.CheckConn(From("192.0.2.5", 41234, "198.18.0.1", 443)));
  EXPECT_FALSE(d.CheckConn(From("192.0.2.5", 41235, "198.18.0.1", 443)));
  for (const auto& c : inner) ASSERT_LE(c->local_asked.load(), 1);
  for (auto& c : open) (void)c->Close();
}

// Many open streams to one remote, opened and closed in any order: only an open one's own pair
// is refused.
TEST(DetectorTest, ManyStreamsToOneRemoteAreEachForgottenAtTheirClose) {
  Detector d;
  std::vector<api::ConnPtr> open;
  for (uint16_t port = 40000; port < 40200; ++port) {
    open.push_back(d.NewConn(std::make_shared<FixedConn>(At("127.0.0.1", port), At("127.0.0.1", 8080))));
  }
  for (size_t i = 0; i < open.size(); i += 2) (void)open[i]->Close();
  for (uint16_t port = 40000; port < 40200; ++port) {
    const bool closed = (port - 40000) % 2 == 0;
    EXPECT_EQ(bool(d.CheckConn(From("127.0.0.1", port, "127.0.0.1", 8080))), closed) << port;
  }
  open.clear();  // dropped without a close: nothing is left to match
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 40001, "127.0.0.1", 8080)));
}

// A relay may close the stream under the wrapper and drop the wrapper unclosed: the
// detector keeps nothing of it then, whether its local end was asked or not.
TEST(DetectorTest, StreamsDroppedWithoutACloseAreForgotten) {
  Detector d;
  std::vector<api::ConnPtr> open;
  for (uint16_t port = 40000; port < 40100; ++port) {
    open.push_back(d.NewConn(std::make_shared<FixedConn>(At("127.0.0.1", port), At("127.0.0.1", 8080))));
  }
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1", 9, "127.0.0.1", 8080)));  // asks each for its local end
  for (uint16_t port = 40100; port < 40200; ++port) {
    open.push_back(d.NewConn(std::make_shared<FixedConn>(At("127.0.0.1", port), At("127.0.0.1", 8081))));
  }
  EXPECT_EQ(d.RememberedStreams(), 200u);
  (void)open.front()->Close();
  open.erase(open.begin());
  EXPECT_EQ(d.RememberedStreams(), 199u);
  open.clear();
  EXPECT_EQ(d.RememberedStreams(), 0u);
}

// Tasks on several threads open, check and close streams to one remote at once: each finds its
// own open stream and none finds a closed one.
TEST(DetectorTest, StreamsToOneRemoteFromSeveralThreadsAreEachFound) {
  Detector d;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint16_t t = 0; t < 4; ++t) {
    threads.emplace_back([&d, &wrong, t] {
      for (uint16_t i = 0; i < 300; ++i) {
        const uint16_t port = 20000 + t * 1000 + i;
        auto c = d.NewConn(std::make_shared<FixedConn>(At("192.0.2.5", port), At("198.18.0.1", 443)));
        if (d.CheckConn(From("192.0.2.5", port, "198.18.0.1", 443))) ++wrong;
        if (!d.CheckConn(From("192.0.2.6", port, "198.18.0.1", 443))) ++wrong;
        (void)c->Close();
        if (!d.CheckConn(From("192.0.2.5", port, "198.18.0.1", 443))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DetectorTest, StreamsWithoutAnIpAreNotTracked) {
  Detector d;
  auto inner = std::make_shared<FixedConn>(netio::Addr{}, netio::Addr{});
  EXPECT_EQ(d.NewConn(inner), inner);
  EXPECT_TRUE(d.CheckConn(api::Metadata()));
}

}  // namespace
}  // namespace zelk::loopback
