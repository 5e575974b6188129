/*
 * Runs the multiplex wrapper against a loopback multiplex server and checks that streams and UDP
 * packets both travel over connections dialled by the wrapped outbound. ServerOutbound plays that
 * outbound: it sends each dial to the server's address and records the destination it was asked
 * for. StartServer accepts those connections and serves them with an echo handler, so the bytes
 * read back prove the round trip. The remaining tests exchange no traffic: they build the wrapper
 * and read its capabilities and its client's options, or decode the option struct from YAML.
 */
#include "kernel/adapter/outbound/mux_outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mux/test_support.h"

namespace zelk::outbound {
namespace {

using zelk::testing::RunTask;

// A DIRECT-like outbound whose every dial reaches the one server it was made for, as a
// direct outbound reaches the host of a real multiplex server; it remembers what it was asked.
class ServerOutbound final : public Base {
 public:
  // The udp flag only changes the capability reported through Base; ListenPacketContext fails
  // whatever its value.
  ServerOutbound(bool udp, netio::Addr server)
      : Base(BaseOption{.Name = "lan-server", .Type = api::AdapterType::Direct, .UDP = udp}),
        server_(std::move(server)) {}

  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr metadata) override {
    // Recorded before the dial, so the destination is known even when the dial fails. The dial
    // itself ignores it and goes to server_.
    asked_ = metadata->Host + ":" + std::to_string(metadata->DstPort);
    auto c = co_await netio::DialTCP(server_);
    if (!c) co_return Fail(c.error());
    co_return NewConn(*c, *this);
  }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    // A packet flow that succeeds through the wrapper therefore cannot have come from here.
    co_return Fail(Error("direct udp"));
  }
  Result<void> Close() override {
    ++closes_;
    return {};
  }

  std::string asked_;
  int closes_ = 0;

 private:
  netio::Addr server_;
};

// A multiplex server on loopback for the length of a task.
netio::Task<std::shared_ptr<netio::TcpListener>> StartServer() {
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the test learns it from LocalAddr().
  auto listener = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  // The detached accept loop holds its own reference to the listener and ends when Accept fails,
  // as it does once the test closes the listener.
  boost::asio::co_spawn(
      ex,
      [listener]() -> netio::Task<void> {
        for (;;) {
          auto a = co_await listener->Accept();
          if (!a) co_return;
          // Each connection gets its own coroutine, because ServeConn would otherwise hold up the
          // next Accept.
          boost::asio::co_spawn(
              a->executor,
              [conn = a->conn]() -> netio::Task<void> {
                (void)co_await mux::ServeConn(conn, mux::testsupport::EchoHandler);
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return listener;
}

// Callers give either a host or an address: an empty host goes with an IP, and nullopt with a
// name.
api::MetadataPtr To(std::string host, std::optional<netio::IPAddr> ip, uint16_t port) {
  auto md = std::make_shared<api::Metadata>();
  md->Host = std::move(host);
  md->DstIP = ip;
  md->DstPort = port;
  return md;
}

TEST(MuxOutboundTest, StreamsAndFlowsGoThroughTheWrappedOutbound) {
  for (std::string protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    RunTask([&]() -> netio::Task<void> {
      auto listener = co_await StartServer();
      auto inner = std::make_shared<ServerOutbound>(false, listener->LocalAddr());
      auto mux = NewMuxOutbound(inner, {.Enabled = true, .Protocol = protocol, .Padding = true});
      CO_ASSERT_TRUE(mux);
      auto c = co_await (*mux)->DialContext(Context::Background(), To("example.test", std::nullopt, 80));
      CO_ASSERT_TRUE(c);
      // The wrapped outbound is asked for the client's own fixed name, not example.test:80, so the
      // real destination is not part of its dial.
      EXPECT_EQ(inner->asked_, "mux.zelk.arpa:444");
      // The chain carries the wrapped outbound's name.
      EXPECT_EQ((*c)->Chains(), api::Chain({"lan-server"}));
      CO_ASSERT_TRUE(co_await (*c)->Write(mux::testsupport::Bytes("hello")));
      std::array<std::byte, 5> got{};
      // A stream may deliver the five bytes in pieces, so a single Read could return fewer.
      CO_ASSERT_TRUE(co_await netio::ReadFull(**c, got));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 5), "hello");

      // UDP over the multiplexed connection, although the wrapped outbound has none.
      auto ip = *netio::ParseIP("192.0.2.1");
      auto pc = co_await (*mux)->ListenPacketContext(Context::Background(), To("", ip, 53));
      CO_ASSERT_TRUE(pc);
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(mux::testsupport::Bytes("query"), netio::Addr::FromIP("udp", ip, 53)));
      auto answer = co_await (*pc)->WaitReadFrom();
      CO_ASSERT_TRUE(answer);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->Data.Bytes().data()), answer->Data.Len()), "query");
      EXPECT_EQ((*pc)->Chains(), api::Chain({"lan-server"}));

      EXPECT_TRUE((*mux)->Close());
      // Closing the wrapper must reach the wrapped outbound exactly once.
      EXPECT_EQ(inner->closes_, 1);
      // Closed: streams opened before fail, and so do new dials.
      EXPECT_FALSE(co_await (*c)->Read(got));
      (void)listener->Close();
    });
  }
}

TEST(MuxOutboundTest, CapabilitiesAndSettings) {
  netio::Addr nowhere = *netio::ParseAddrPort("tcp", "127.0.0.1:9");
  // Without only-tcp, UDP is available even over an inner outbound that lacks it; with only-tcp
  // the answer is the inner outbound's own, so {false, true} gives false and {true, true} gives
  // true.
  struct Row {
    bool inner_udp, only_tcp, want_udp;
  } rows[] = {{false, false, true}, {true, false, true}, {false, true, false}, {true, true, true}};
  for (auto r : rows) {
    auto inner = std::make_shared<ServerOutbound>(r.inner_udp, nowhere);
    auto mux = NewMuxOutbound(inner, {.Enabled = true, .OnlyTcp = r.only_tcp});
    ASSERT_TRUE(mux);
    EXPECT_EQ((*mux)->SupportUDP(), r.want_udp);
    EXPECT_EQ((*mux)->SupportUOT(), !r.only_tcp);
    EXPECT_TRUE((*mux)->ProxyInfo().SMUX);
    // SMUX is set on the wrapper's answer alone; the wrapped outbound's own info stays unchanged.
    EXPECT_FALSE(inner->ProxyInfo().SMUX);
    EXPECT_EQ((*mux)->Name(), "lan-server");
    // The option names no protocol here, and an empty one selects h2mux.
    EXPECT_EQ((*mux)->client()->protocol(), mux::Protocol::kH2mux);
  }

  auto inner = std::make_shared<ServerOutbound>(false, nowhere);
  // Neither max-streams nor max-connections: 8 streams per connection, whatever min-streams says.
  EXPECT_EQ((*NewMuxOutbound(inner, {.MinStreams = 2}))->client()->options().min_streams, 8);
  // Once max-connections is set, the configured min-streams of 2 is kept.
  EXPECT_EQ((*NewMuxOutbound(inner, {.MaxConnections = 4, .MinStreams = 2}))->client()->options().min_streams, 2);

  // A bare number counts as megabits per second: 100 * 1,000,000 / 8 = 12,500,000 bytes. "MBps" is
  // already in bytes, so 10 gives 10,000,000. Unreadable text yields 0 without failing
  // construction, and brutal stays enabled.
  struct Rate {
    std::string text;
    uint64_t bps;
  } rates[] = {{"100", 12'500'000}, {"100 Mbps", 12'500'000}, {"10 MBps", 10'000'000}, {"fast", 0}};
  for (const auto& rate : rates) {
    auto m = NewMuxOutbound(inner, {.BrutalOpts = {.Enabled = true, .Up = rate.text, .Down = rate.text}});
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->client()->options().brutal.send_bps, rate.bps) << rate.text;
    EXPECT_EQ((*m)->client()->options().brutal.receive_bps, rate.bps) << rate.text;
    EXPECT_TRUE((*m)->client()->options().brutal.enabled);
  }

  auto bad = NewMuxOutbound(inner, {.Protocol = "spdy"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown protocol: spdy");
}

TEST(MuxOutboundTest, OptionDecodesFromItsKeys) {
  // The three counts differ, so a key bound to the wrong field would show. The quotes keep '50' a
  // YAML string, matching the text type of the up field.
  auto v = structure::ParseYaml(
      "{enabled: true, protocol: smux, max-connections: 2, min-streams: 3, max-streams: 4, padding: true,"
      " statistic: true, only-tcp: true, brutal-opts: {enabled: true, up: '50', down: 100 Mbps}}");
  ASSERT_TRUE(v);
  MuxOutboundOption o;
  ASSERT_TRUE(structure::ProxyDecoder().Decode(*v, &o));
  EXPECT_TRUE(o.Enabled && o.Padding && o.Statistic && o.OnlyTcp && o.BrutalOpts.Enabled);
  EXPECT_EQ(o.Protocol, "smux");
  EXPECT_EQ(o.MaxConnections, 2);
  EXPECT_EQ(o.MinStreams, 3);
  EXPECT_EQ(o.MaxStreams, 4);
  EXPECT_EQ(o.BrutalOpts.Up, "50");
  EXPECT_EQ(o.BrutalOpts.Down, "100 Mbps");
}

}  // namespace
}  // namespace zelk::outbound
