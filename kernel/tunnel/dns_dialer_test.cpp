/*
 * Exercises DNSDialer's DialContext and ListenPacket against a tunnel built from test doubles. The
 * dialer's name picks the path: an empty one goes to the kernel dialer, RULES runs the tunnel's
 * rules, a proxy's name goes to that proxy, and a name that no proxy has becomes the interface of
 * a direct dial. The DNSDial fixture sets up the rig, suspends the tunnel and runs each coroutine
 * to its end on the loop. The tests then read what RecordingDialer, FakeProxy, the resolver and
 * the statistics manager recorded.
 */
#include "kernel/tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include "kernel/tunnel/test_doubles.h"

namespace zelk::tunnel {
namespace {

using namespace testing;

// The kernel's direct dialer: records each call and hands out an echoing pipe or session.
class RecordingDialer final : public KernelDialer {
 public:
  // One recorded call; ListenPacket fills in remote, while DialContext leaves it empty.
  struct Call {
    std::string op, network, address;
    DialOptions options;
    api::AddrPort remote;
  };
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string network, std::string address,
                                                  DialOptions options) override {
    {
      // The lock ends with this inner block, before the co_await below, so the mutex is not held
      // across a suspension.
      std::lock_guard lock(mu);
      calls.push_back({"dial", network, address, options, {}});
    }
    auto c = co_await FakeProxy::EchoDial("direct");
    if (!c) co_return Fail(c.error());
    netio::ConnPtr conn = *c;
    co_return conn;
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string network, std::string address,
                                                         api::AddrPort remote, DialOptions options) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({"listen", network, address, options, remote});
    }
    netio::PacketConnPtr pc = std::make_shared<EchoPacketConn>(api::Chain{});
    co_return pc;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

class DNSDial : public ::testing::Test {
 protected:
  DNSDial() {
    resolver->answers["dns.example"] = IP("192.0.2.53");
    rig.tunnel->SetKernelDialer(dialer);
    proxy = rig.Add("Proxy");
    rig.tunnel->OnSuspend();  // DNS upstreams do not depend on the status
  }
  // Runs before the members are destroyed, so CloseAll finds the loop and the proxies alive, also
  // when an ASSERT has ended the test early.
  ~DNSDial() override { rig.CloseAll(); }
  DNSDialerPtr Make(std::string name, api::ProxyAdapterPtr adapter = nullptr) {
    return std::make_shared<DNSDialer>(resolver, std::move(adapter), std::move(name), rig.tunnel);
  }
  Result<netio::ConnPtr> Dial(const DNSDialerPtr& d, std::string network, std::string address) {
    // Run returns the finished result, so the arguments captured by reference outlive the
    // coroutine.
    return loop.Run([&]() { return d->DialContext(Context::Background(), network, address); });
  }
  Result<netio::PacketConnPtr> Listen(const DNSDialerPtr& d, std::string address) {
    return loop.Run([&]() { return d->ListenPacket(Context::Background(), "udp", address); });
  }
  std::string RoundTrip(const netio::ConnPtr& c, std::string data) {
    // A failed write or read yields an empty string, which differs from the texts the tests
    // expect. The lambda object holds the captures, so it has to live until Run returns.
    return loop.Run([&]() -> netio::Task<std::string> {
      if (!co_await c->Write(Bytes(data))) co_return std::string();
      std::vector<std::byte> b(256);
      auto n = co_await c->Read(b);
      co_return n ? Text(std::span(b).first(*n)) : std::string();
    });
  }

  Rig rig;
  Loop loop;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<RecordingDialer> dialer = std::make_shared<RecordingDialer>();
  std::shared_ptr<FakeProxy> proxy;
};

TEST_F(DNSDial, DirectUDPResolvesFirstAndTCPPassesTheResolver) {
  auto d = Make("");
  auto udp = Dial(d, "udp", "dns.example:53");
  ASSERT_TRUE(udp.has_value()) << udp.error().Message();
  auto tcp = Dial(d, "tcp", "dns.example:853");
  ASSERT_TRUE(tcp.has_value());
  ASSERT_EQ(dialer->calls.size(), 2u);
  EXPECT_EQ(dialer->calls[0].network, "udp");
  EXPECT_EQ(dialer->calls[0].address, "192.0.2.53:53");
  EXPECT_EQ(dialer->calls[1].network, "tcp");
  EXPECT_EQ(dialer->calls[1].address, "dns.example:853");  // the name, with the resolver
  EXPECT_EQ(dialer->calls[1].options.Resolver, resolver);
  // Only the UDP dial asked; for TCP the recording dialer is given the resolver and does not use
  // it.
  EXPECT_EQ(resolver->Asked(), 1u);
  (void)(*udp)->Close();
  (void)(*tcp)->Close();

  auto bad = Dial(d, "tcp", "no-port");
  ASSERT_FALSE(bad.has_value());
  auto unknown = Dial(d, "udp", "unknown.example:53");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "couldn't find ip");
}

TEST_F(DNSDial, RulesChooseLikeForAnyConnection) {
  LogCapture logs;
  auto rule = HostIs("dns.example", "Proxy");
  rig.Rules({rule});
  auto c = Dial(Make("RULES"), "tcp", "dns.example:853");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_EQ(proxy->DialCount(), 1u);
  const auto& md = proxy->dials[0];
  // resolveMetadata starts no process search for a connection of type Inner.
  EXPECT_EQ(md.Type, api::Type::Inner);
  EXPECT_FALSE(md.SrcIP.has_value());
  EXPECT_EQ(api::IPString(md.DstIP), "192.0.2.53");  // resolved before matching
  EXPECT_TRUE(dialer->calls.empty());
  EXPECT_EQ(rule->calls.load(), 1);
  EXPECT_TRUE(logs.WaitFor("--> dns.example:853 match Domain(dns.example) using Proxy"));

  // Tracked and announced, not counted.
  auto snap = rig.manager->Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(RoundTrip(*c, "query"), "query");
  // The snapshot was taken before the write but points at the live tracker, so the 5 bytes of
  // "query" show up here.
  EXPECT_EQ(snap.Connections[0]->UploadTotal.Load(), 5);
  EXPECT_EQ(rig.manager->Total(), (std::pair<int64_t, int64_t>{0, 0}));
  (void)(*c)->Close();
  EXPECT_TRUE(rig.manager->Snapshot().Connections.empty());
}

TEST_F(DNSDial, NamedProxyOrInterface) {
  LogCapture logs;
  auto c = Dial(Make("Proxy"), "tcp", "dns.example:853");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(proxy->DialCount(), 1u);
  EXPECT_EQ(proxy->dials[0].SpecialProxy, "Proxy");
  EXPECT_TRUE(logs.WaitFor("--> dns.example:853 using Proxy"));

  // No proxy is called eth9, so the name is taken as an interface.
  auto viaIface = Make("eth9");
  auto bound = Dial(viaIface, "udp", "dns.example:53");
  ASSERT_TRUE(bound.has_value());
  (void)(*bound)->Close();
  ASSERT_TRUE(Listen(viaIface, "dns.example:53").has_value());
  // Both calls come from eth9; the dial through Proxy did not reach the kernel dialer.
  ASSERT_EQ(dialer->calls.size(), 2u);
  EXPECT_EQ(dialer->calls[0].options.Interface, "eth9");
  EXPECT_EQ(dialer->calls[1].op, "listen");
  EXPECT_EQ(dialer->calls[1].options.Interface, "eth9");
  EXPECT_EQ(dialer->calls[1].address, "");
  EXPECT_EQ(dialer->calls[1].remote, (api::AddrPort{IP("192.0.2.53"), 53}));
  (void)(*c)->Close();
}

TEST_F(DNSDial, ProxiesWithoutUDPAreRefused) {
  auto noUDP = rig.Add("NoUDP");
  noUDP->udp = false;
  auto d = Make("NoUDP");
  auto dial = Dial(d, "udp", "dns.example:53");
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().Message(), "proxy adapter [NoUDP] UDP is not supported");
  auto listen = Listen(d, "dns.example:53");
  ASSERT_FALSE(listen.has_value());
  EXPECT_EQ(listen.error().Message(), "proxy adapter [NoUDP] UDP is not supported");
  // An adapter handed in directly is used as it is.
  auto direct = Make("", noUDP);
  // The refusal holds for this path as well, though there is no name to look up.
  EXPECT_FALSE(Dial(direct, "udp", "dns.example:53").has_value());
}

TEST_F(DNSDial, UDPThroughAProxyIsAStreamBoundToTheServer) {
  auto c = Dial(Make("Proxy"), "udp", "dns.example:53");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // The fake session answers a datagram with "re:" before the payload, so one byte out brings the
  // four bytes back that DownloadTotal shows below.
  EXPECT_EQ(RoundTrip(*c, "q"), "re:q");
  ASSERT_EQ(proxy->packetConns.size(), 1u);
  EXPECT_EQ(proxy->packetConns[0]->Sent()[0].second, "192.0.2.53:53");
  auto snap = rig.manager->Snapshot();
  ASSERT_EQ(snap.Connections.size(), 1u);
  EXPECT_EQ(snap.Connections[0]->DownloadTotal.Load(), 4);
  EXPECT_EQ(rig.manager->Total(), (std::pair<int64_t, int64_t>{0, 0}));

  auto pc = Listen(Make("RULES"), "dns.example:53");  // no rules: DIRECT outbound
  ASSERT_TRUE(pc.has_value());
  // An empty rule list makes match fall back to the proxy named DIRECT, which is one of the rig's
  // proxies and not the kernel dialer.
  EXPECT_EQ(rig.proxies["DIRECT"]->ListenCount(), 1u);
}

TEST_F(DNSDial, IPLevelProxiesGetTheAddress) {
  // With l3 set the proxy gets the address alone, so the name has to be resolved before the dial
  // and Host left empty.
  proxy->l3 = true;
  auto c = Dial(Make("Proxy"), "tcp", "dns.example:853");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(proxy->DialCount(), 1u);
  EXPECT_EQ(proxy->dials[0].Host, "");
  EXPECT_EQ(api::IPString(proxy->dials[0].DstIP), "192.0.2.53");
  (void)(*c)->Close();
}

TEST_F(DNSDial, FailedProxyDialIsLoggedOnce) {
  LogCapture logs;
  proxy->dial = [](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> {
    co_return Fail(Error("connect: connection refused"));
  };
  auto c = Dial(Make("Proxy"), "tcp", "dns.example:853");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "connect: connection refused");
  // The start of the line that logMetadataErr writes: network, then the proxy's name.
  EXPECT_TRUE(logs.WaitFor("[TCP] dial Proxy "));
  EXPECT_EQ(proxy->DialCount(), 1u);  // the DNS client decides about retries
}

}  // namespace
}  // namespace zelk::tunnel
