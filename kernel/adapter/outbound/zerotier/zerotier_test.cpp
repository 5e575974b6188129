// The ZeroTier outbound against a test network behind the node interface: the lazy start and
// what it hands the node library, the state directory and its identity files, the controller's
// configuration becoming the stack (MTU, kept and replaced stacks, failures), dials and UDP
// through the network to a peer's stack, the network's name servers and their removal, the
// node's events, identity collisions, and the error paths of a start.
#include "kernel/adapter/outbound/zerotier/zerotier.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/l3_test_support.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/zerotiernode/test_network.h"
#include "kernel/api/path.h"
#include "kernel/common/net/adapters.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/dns/upstream_dialer.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::outbound {
namespace {

using outbound::testing::DatagramOnALoopThatEnds;
using outbound::testing::EchoesBack;
using outbound::testing::EchoesDatagram;
using outbound::testing::TargetAt;

namespace zt = zerotier;
namespace fs = std::filesystem;
using zelk::quic::testing::WaitUntil;
using zt::testing::P;

constexpr uint64_t kNet = 0x8056c2e21c000001;
constexpr zt::NodeAddress kPeer = 0x0a0b0c0d0e;
const std::string kKeyA(128, 'a'), kKeyB(128, 'b');

zt::NetworkConfig MemberConfig(uint32_t mtu = 2800) {
  zt::NetworkConfig c;
  c.networkID = kNet;
  c.name = "lab";
  c.mtu = mtu;
  c.addresses = {P("10.147.17.2", 24)};
  c.routes = {{P("10.147.17.0", 24), std::nullopt, 0, 0}};
  return c;
}

zt::NetworkConfig PeerConfig() {
  auto c = MemberConfig();
  c.addresses = {P("10.147.17.1", 24)};
  return c;
}

// The DNS upstreams of a network resolver go through their outbound, as the tunnel's dialer
// sends them.
class ThroughOutbound final : public dns::UpstreamDialer {
 public:
  explicit ThroughOutbound(api::ProxyAdapterPtr proxy) : proxy_(std::move(proxy)) {}
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto md = std::make_shared<api::Metadata>();
    md->Type = api::Type::Inner;
    if (auto r = md->SetRemoteAddress(address); !r) co_return Fail(r.error());
    if (network.find("tcp") != std::string::npos) {
      auto c = co_await proxy_->DialContext(ctx, md);
      if (!c) co_return Fail(c.error());
      co_return netio::ConnPtr(*c);
    }
    md->NetWork = api::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, md);
    if (!pc) co_return Fail(pc.error());
    co_return netio::ConnPtr(net::NewBindPacketConn(packet::NewEnhancePacketConn(*pc), *md->UDPAddr()));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string) override {
    co_return Fail(Error("not used"));
  }

 private:
  api::ProxyAdapterPtr proxy_;
};

// Every outbound made while it lives runs on the test network, with its files in a home of
// its own and name servers read as plain UDP ones.
struct Rig {
  Rig() : oldHome(api::Path().HomeDir()) {
    home = fs::temp_directory_path() / ("zelk_zt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(home);
    api::Path().SetHomeDir(home.string());
    zt::SetLibrary(net);
    dns::SetUpstreamDialerFactory(
        [](resolver::ResolverPtr, api::ProxyAdapterPtr proxy, const std::string&) -> dns::UpstreamDialerPtr {
          if (!proxy) return nullptr;
          return std::make_shared<ThroughOutbound>(std::move(proxy));
        });
    tunneldns::SetNameServerParser([](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
      std::vector<dns::NameServer> out;
      for (const auto& s : servers) {
        if (s.find(' ') != std::string::npos) return Fail(Error("DNS NameServer[0] format error: " + s));
        out.push_back({.Net = "udp", .Addr = s.find(':') == std::string::npos ? s + ":53" : s});
      }
      return out;
    });
  }
  ~Rig() {
    zt::SetLibrary(nullptr);
    tunneldns::SetNameServerParser(nullptr);
    dns::SetUpstreamDialerFactory({});
    api::Path().SetHomeDir(oldHome);
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  std::shared_ptr<zt::testing::TestNetwork> net = std::make_shared<zt::testing::TestNetwork>();
  fs::path home;
  std::string oldHome;
  static inline int counter = 0;
};

ZeroTierOption ZeroTierEntry(std::string network = "8056c2e21c000001") {
  ZeroTierOption o;
  o.Name = "zt";
  o.Network = std::move(network);
  o.UDP = true;
  return o;
}

netio::Task<void> Pause() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The peer at 10.147.17.1, with an echo server on port 7.
netio::Task<std::shared_ptr<zt::testing::TestPeer>> EchoPeer(Rig& rig) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto peer = rig.net->AddPeer(ex, kNet, kPeer, PeerConfig());
  peer->ServeEcho(ex, 7);
  co_return peer;
}

// A dial to the peer's echo server: empty once the bytes came back, else what went wrong.
netio::Task<std::string> EchoThroughPeer(std::shared_ptr<ZeroTier> z) {
  auto c = co_await z->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
  if (!c) co_return c.error().Message();
  co_return co_await EchoesBack(*c, "hello across the ZeroTier network") ? "" : "no echo";
}

// Closes the outbound and the peers when a test's task ends early, so that its loop ends.
struct Cleanup {
  Rig& rig;
  std::shared_ptr<ZeroTier> z;
  ~Cleanup() {
    (void)z->Close();
    rig.net->StopPeers();
  }
};

// Closes the outbound and the peers, and waits until the node has stopped.
netio::Task<void> Finish(Rig& rig, const std::shared_ptr<ZeroTier>& z) {
  (void)z->Close();
  co_await z->Stopped()->Wait();
  rig.net->StopPeers();
}

// The peer at 10.147.17.1 with a UDP echo on port 9, on a loop of its own that outlasts every
// loop of the outbound; the peers stop before that loop ends.
struct UdpEchoPeerOnItsOwnLoop {
  explicit UdpEchoPeerOnItsOwnLoop(Rig& r) : rig(r) {
    peer = rig.net->AddPeer(io.get_executor(), kNet, kPeer, PeerConfig());
    peer->ServeUDPEcho(io.get_executor(), 9);
  }
  ~UdpEchoPeerOnItsOwnLoop() {
    rig.net->StopPeers();
    work.reset();
    thread.join();
  }
  Rig& rig;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<zt::testing::TestPeer> peer;
};

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ZeroTierOutbound, StartsLazilyWithTheEntrysSettingsAndKeepsItsIdentityFiles) {
  Rig rig;
  auto o = ZeroTierEntry();
  o.PhysicalMTU = 1400;
  o.LowBandwidth = o.EncryptedHello = true;
  o.RemoteTraceTarget = "0123456789";
  o.RemoteTraceLevel = 3;
  o.PrimaryPort = 9993;
  o.SecondaryPort = -1;
  o.TCPFallbackMode = "force";
  o.Orbit = {{"000000abcdef0001", "0223456789"}};
  auto z = NewZeroTier(o);
  ASSERT_TRUE(z) << z.error().Message();
  const fs::path dir = (*z)->Settings().StateDir;
  EXPECT_EQ((*z)->Settings().TCPFallbackRelay, zt::kDefaultTCPFallbackRelay);
  {
    std::lock_guard lock(rig.net->rec->mu);
    EXPECT_TRUE(rig.net->rec->transports.empty());  // built, not started
    EXPECT_TRUE(rig.net->rec->nodes.empty());
  }
  EXPECT_FALSE(fs::exists(dir));
  rig.net->SetConfig(kNet, MemberConfig());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    // A second dial rides on the same node, the neighbour known by now.
    auto again = co_await (*z)->DialContext(Context::Background(), TargetAt("", "::ffff:10.147.17.1", 7));
    if (!again) ADD_FAILURE() << again.error().Message();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(co_await EchoesBack(*again, "hello across the ZeroTier network"));
    co_await Finish(rig, *z);
    auto after = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Message(), "ZeroTier outbound closed");
  });
  std::lock_guard lock(rig.net->rec->mu);
  const auto& rec = *rig.net->rec;
  ASSERT_EQ(rec.transports.size(), 1u);
  EXPECT_EQ(rec.transports[0].primaryPort, 9993);
  EXPECT_EQ(rec.transports[0].secondaryPort, -1);
  EXPECT_TRUE(rec.transports[0].sharedUDP);
  EXPECT_EQ(rec.transports[0].tcpFallbackMode, zt::TCPFallbackMode::Force);
  EXPECT_EQ(rec.transports[0].tcpFallbackRelay, zt::kDefaultTCPFallbackRelay);
  EXPECT_TRUE(rec.transports[0].dialer && rec.transports[0].interfaces && rec.transports[0].log);
  EXPECT_EQ(rec.physicalMTU, 1400);
  EXPECT_TRUE(rec.lowBandwidth && rec.encryptedHello);
  EXPECT_EQ(rec.traceTarget, 0x0123456789u);
  EXPECT_EQ(rec.traceLevel, 3u);
  EXPECT_FALSE(rec.planetGiven);
  EXPECT_EQ(rec.orbits, (std::vector<std::pair<uint64_t, zt::NodeAddress>>{{0x000000abcdef0001, 0x0223456789}}));
  EXPECT_EQ(rec.joins, std::vector<uint64_t>{kNet});
  ASSERT_EQ(rec.nodes.size(), 1u);
  EXPECT_FALSE(rec.identitiesGiven[0].has_value());
  EXPECT_EQ(rec.nodeCloses, 1);
  EXPECT_EQ(rec.transportCloses, 1);
  // The node made its identity in the state directory, which only its owner may enter.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "identity.secret"), 0600u);
  auto secret = zt::ParseIdentity(Slurp(dir / "identity.secret"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->address, rec.nodes[0]);
  EXPECT_TRUE(secret->HasPrivate());
  EXPECT_EQ(Slurp(dir / "identity.public"), secret->PublicText());
}

TEST(ZeroTierOutbound, TheControllersMTUBecomesTheStacksWithinItsBounds) {
  struct Case {
    uint32_t controller;
    int option;
    size_t want;
  };
  for (const Case c :
       {Case{0, 0, 2800}, Case{1000, 0, 1280}, Case{12000, 0, 10000}, Case{9000, 1400, 1400}, Case{1300, 1400, 1300}}) {
    SCOPED_TRACE(c.controller);
    Rig rig;
    auto o = ZeroTierEntry();
    o.MTU = c.option;
    auto z = NewZeroTier(o);
    ASSERT_TRUE(z);
    rig.net->SetConfig(kNet, MemberConfig(c.controller));
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      Cleanup cleanup{rig, *z};
      auto m = TargetAt("", "10.147.17.1", 53);
      auto pc = co_await (*z)->ListenPacketContext(Context::Background(), m);
      if (!pc) ADD_FAILURE() << pc.error().Message();
      CO_ASSERT_TRUE(pc.has_value());
      (void)(*pc)->Close();
      EXPECT_EQ((*z)->CurrentStack()->MTU(), c.want);
      co_await Finish(rig, *z);
    });
  }
}

TEST(ZeroTierOutbound, ARouteChangeKeepsTheStackAndANewAddressReplacesIt) {
  Rig rig;
  zelk::testing::LogLines lines;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto ex = co_await boost::asio::this_coro::executor;
    auto peer = rig.net->AddPeer(ex, kNet, kPeer, PeerConfig());
    peer->ServeUDPEcho(ex, 5353);
    auto m = TargetAt("", "10.147.17.1", 5353);
    auto pc = co_await (*z)->ListenPacketContext(Context::Background(), m);
    if (!pc) ADD_FAILURE() << pc.error().Message();
    CO_ASSERT_TRUE(pc.has_value());
    const std::string hi = "a datagram across the network";
    const auto to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("10.147.17.1"), 5353);
    CO_ASSERT_TRUE((co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), to)).has_value());
    std::array<std::byte, 256> b{};
    auto back = co_await (*pc)->ReadFrom(b);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), back->n), hi);
    // A destination known only by name is refused by the socket.
    auto byName = co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)),
                                          netio::Addr{.network = "udp", .fqdn = "peer.zt.test", .port = 53});
    CO_ASSERT_FALSE(byName.has_value());
    EXPECT_EQ(byName.error().Message().rfind("invalid ZeroTier UDP destination ", 0), 0u) << byName.error().Message();
    auto outside = co_await (*z)->DialContext(Context::Background(), TargetAt("", "192.168.9.9", 80));
    CO_ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().Message(), "destination 192.168.9.9 is outside ZeroTier managed routes");

    // A new route only: the same stack, the route usable, nothing logged.
    const auto first = (*z)->CurrentStack();
    auto routed = MemberConfig();
    routed.routes.push_back({P("10.200.0.0", 16), boost::asio::ip::make_address("10.147.17.1"), 0, 1});
    rig.net->SetConfig(kNet, routed);
    bool routedOk = false;
    for (int i = 0; i < 2000 && !routedOk; ++i) {
      auto p = co_await (*z)->ListenPacketContext(Context::Background(), TargetAt("", "10.200.0.5", 53));
      routedOk = p.has_value();
      if (routedOk) (void)(*p)->Close();
      if (!routedOk) co_await Pause();
    }
    EXPECT_TRUE(routedOk);

    EXPECT_EQ((*z)->CurrentStack(), first);
    CO_ASSERT_TRUE((co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), to)).has_value());

    // A new address: a new stack, and the old socket is told so.
    auto grown = routed;
    grown.addresses.push_back(P("10.147.17.3", 24));
    rig.net->SetConfig(kNet, grown);
    EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->CurrentStack() && (*z)->CurrentStack() != first; }));
    auto stale = co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), to);
    CO_ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().Message(), "ZeroTier stack changed while packet connection was active");
    (void)(*pc)->Close();
    co_await Finish(rig, *z);
  });
  EXPECT_EQ(lines.Count(log::LogLevel::Info,
                        "[ZeroTier](zt) joined network 8056c2e21c000001 (lab), addresses=[10.147.17.2/24] "
                        "routes=[{10.147.17.0/24 <nil> 0 0}] mtu=2800"),
            1);
  EXPECT_EQ(
      lines.Count(log::LogLevel::Info,
                  "[ZeroTier](zt) updated network 8056c2e21c000001 (lab), addresses=[10.147.17.2/24 10.147.17.3/24] "
                  "routes=[{10.147.17.0/24 <nil> 0 0} {10.200.0.0/16 10.147.17.1 0 1}] mtu=2800"),
      1);
}

TEST(ZeroTierOutbound, DialsWaitForTheNetworkAndFailWithItsReason) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    // No configuration yet: a dial waits for it, or gives up with its own context.
    auto [short_, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto early = co_await (*z)->DialContext(short_, TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(early.error().Is(ErrorKind::kDeadlineExceeded)) << early.error().Message();
    using namespace boost::asio::experimental::awaitable_operators;
    auto c = co_await ((*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7)) &&
                           [&]() -> netio::Task<void> {
      rig.net->SetConfig(kNet, MemberConfig());
      co_return;
    }());
    if (!c) ADD_FAILURE() << c.error().Message();
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoesBack(*c, "hello across the ZeroTier network"));
    // A configuration without addresses is the network's failure until a good one comes.
    auto empty = MemberConfig();
    empty.addresses.clear();
    rig.net->SetConfig(kNet, empty);
    EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->NetworkError().has_value(); }));
    auto failed = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "ZeroTier controller assigned no managed addresses");
    rig.net->SetConfig(kNet, MemberConfig());
    EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->CurrentStack() != nullptr; }));
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    co_await Finish(rig, *z);
  });
}

TEST(ZeroTierOutbound, NamesResolveThroughTheNetworksServersWhileItIsUsable) {
  Rig rig;
  auto o = ZeroTierEntry();
  o.RemoteDnsResolve = true;
  auto z = NewZeroTier(o);
  ASSERT_TRUE(z);
  auto config = MemberConfig();
  config.dns = {{boost::asio::ip::make_address("10.147.17.1"), 0}};  // port 0: plain DNS on 53
  rig.net->SetConfig(kNet, config);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    auto ex = co_await boost::asio::this_coro::executor;
    peer->ServeDNS(ex, 53, {{"web.zt.test", "10.147.17.1"}});
    auto c = co_await (*z)->DialContext(Context::Background(), TargetAt("web.zt.test", nullptr, 7));
    if (!c) ADD_FAILURE() << c.error().Message();
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoesBack(*c, "hello across the ZeroTier network"));
    EXPECT_TRUE((*z)->NetworkResolver());
    // With a network resolver a name is asked there even when the kernel resolved it.
    const int before = peer->dnsQueries->load();
    auto again = co_await (*z)->DialContext(Context::Background(), TargetAt("web.zt.test", "192.0.2.1", 7));
    if (!again) ADD_FAILURE() << again.error().Message();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(co_await EchoesBack(*again, "hello across the ZeroTier network"));
    EXPECT_GT(peer->dnsQueries->load(), before);
    auto m = TargetAt("web.zt.test", "192.0.2.1", 7);
    CO_ASSERT_TRUE((co_await (*z)->ResolveUDP(Context::Background(), m)).has_value());
    EXPECT_EQ(m->DstIP->to_string(), "10.147.17.1");
    auto missing = co_await (*z)->DialContext(Context::Background(), TargetAt("nowhere.zt.test", nullptr, 7));
    EXPECT_FALSE(missing.has_value());

    // Access denied: the stack and its name servers go, and dials say why.
    rig.net->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    EXPECT_TRUE(co_await WaitUntil([&] { return !(*z)->NetworkResolver() && !(*z)->CurrentStack(); }));
    auto denied = co_await (*z)->DialContext(Context::Background(), TargetAt("web.zt.test", nullptr, 7));
    CO_ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Message(), "ZeroTier network access denied");
    // Authorised again: the next use refreshes the network and the names resolve again.
    rig.net->SetConfig(kNet, config);
    EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->NetworkResolver() != nullptr; }));
    auto restored = co_await (*z)->DialContext(Context::Background(), TargetAt("web.zt.test", nullptr, 7));
    if (!restored) ADD_FAILURE() << restored.error().Message();
    CO_ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(co_await EchoesBack(*restored, "hello across the ZeroTier network"));
    // Without pushed servers there is no network resolver (the kernel's resolves).
    config.dns.clear();
    rig.net->SetConfig(kNet, config);
    EXPECT_TRUE(co_await WaitUntil([&] { return !(*z)->NetworkResolver() && (*z)->CurrentStack(); }));
    co_await Finish(rig, *z);
  });
}

TEST(ZeroTierOutbound, NodeEventsAreLoggedOnceAndMoveTheNetwork) {
  Rig rig;
  log::SetLevel(log::LogLevel::Debug);
  zelk::testing::LogLines lines;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  std::string node;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    auto c = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    if (!c) ADD_FAILURE() << c.error().Message();
    CO_ASSERT_TRUE(c.has_value());
    (void)(*c)->Close();
    auto n = rig.net->Current();
    node = zt::AddressText(n->Address());
    // Denied twice: one warning; accepted again, then denied: a second one.
    rig.net->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    rig.net->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    rig.net->SetConfig(kNet, MemberConfig());
    rig.net->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    // An event that no longer matches the network's state changes nothing.
    n->Emit({.kind = static_cast<int>(zt::EventKind::NetworkNotFound), .node = n->Address(), .networkID = kNet});
    EXPECT_EQ((*z)->NetworkError()->Message(), "ZeroTier network access denied");
    // A login URL: logged once, and dials wait instead of failing.
    zt::AuthInfo login{.version = 0, .authenticationURL = "https://login.example.test/zt?state=1"};
    rig.net->SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, login);
    rig.net->SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, login);
    auto [short_, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto waiting = co_await (*z)->DialContext(short_, TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().Is(ErrorKind::kDeadlineExceeded)) << waiting.error().Message();
    // SSO version 1 cannot be completed: dials fail with the refusal.
    rig.net->SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, zt::AuthInfo{.version = 1});
    auto refused = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "ZeroTier network authentication required: ZeroTier SSO v1 OIDC authentication is unsupported");
    rig.net->Leave(kNet);
    n->Emit({.kind = 99, .node = n->Address()});
    n->Emit({.kind = static_cast<int>(zt::EventKind::PeerRouteChanged),
             .peer = kPeer,
             .route = zt::PeerRoute::Direct,
             .endpoint = {boost::asio::ip::make_address("2001:db8::7"), 9993}});
    n->Emit({.kind = static_cast<int>(zt::EventKind::PeerPathLearned),
             .peer = 0x778cde7190,
             .role = zt::PeerRole::Planet,
             .endpoint = {boost::asio::ip::make_address("203.0.113.9"), 9993}});
    n->Emit({.kind = static_cast<int>(zt::EventKind::LocalSurfaceChanged),
             .reporter = 0x778cde7190,
             .reporterRole = zt::PeerRole::Planet,
             .endpoint = {boost::asio::ip::make_address("198.51.100.2"), 41000},
             .previous = {boost::asio::ip::make_address("198.51.100.2"), 40000},
             .pathCount = 2});
    co_await Finish(rig, *z);
  });
  log::SetLevel(log::LogLevel::Info);
  using L = log::LogLevel;
  EXPECT_EQ(lines.Count(L::Info,
                        "[ZeroTier](zt) node " + node + " initialized; authorize this ID on network 8056c2e21c000001"),
            1);
  EXPECT_EQ(lines.Count(L::Info, "[ZeroTier](zt) node " + node + " is online via 192.0.2.7:9993"), 1);
  EXPECT_EQ(lines.Count(L::Warning, "[ZeroTier](zt) network 8056c2e21c000001 access denied"), 2);
  EXPECT_EQ(lines.Count(L::Info, "[ZeroTier](zt) network 8056c2e21c000001 controller configuration accepted"), 2);
  EXPECT_EQ(lines.Count(L::Info,
                        "[ZeroTier](zt) network 8056c2e21c000001 authentication required; complete login at "
                        "https://login.example.test/zt?state=1"),
            1);
  EXPECT_EQ(
      lines.Count(L::Warning,
                  "[ZeroTier](zt) network 8056c2e21c000001: ZeroTier network authentication required: ZeroTier SSO v1 "
                  "OIDC authentication is unsupported"),
      1);
  EXPECT_EQ(lines.Count(L::Warning, "[ZeroTier](zt) network 8056c2e21c000001 was left"), 1);
  EXPECT_EQ(lines.Count(L::Debug, "[ZeroTier](zt) ignored unknown node event 99"), 1);
  EXPECT_EQ(lines.Count(L::Debug, "[ZeroTier](zt) peer 0a0b0c0d0e selected direct route via [2001:db8::7]:9993"), 1);
  EXPECT_EQ(lines.Count(L::Debug, "[ZeroTier](zt) planet root 778cde7190 authenticated path 203.0.113.9:9993"), 1);
  EXPECT_EQ(lines.Count(L::Debug,
                        "[ZeroTier](zt) external surface changed 198.51.100.2:40000 -> 198.51.100.2:41000 after report "
                        "from planet root 778cde7190; revalidating 2 paths"),
            1);
  EXPECT_EQ(lines.Count(L::Debug, "[ZeroTier](zt) node " + node + " shut down"), 1);
}

TEST(ZeroTierOutbound, AnAdHocNetworkAsksForNoAuthorisation) {
  Rig rig;
  zelk::testing::LogLines lines;
  auto z = NewZeroTier(ZeroTierEntry("ff12345600000000"));
  ASSERT_TRUE(z);
  std::string node;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto [short_, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    (void)co_await (*z)->DialContext(short_, TargetAt("", "10.147.17.1", 7));
    node = zt::AddressText(rig.net->Current()->Address());
    co_await Finish(rig, *z);
  });
  EXPECT_EQ(lines.Count(log::LogLevel::Info, "[ZeroTier](zt) node " + node + " initialized"), 1);
}

TEST(ZeroTierOutbound, ACollisionRotatesAStoredIdentityAndRestarts) {
  Rig rig;
  zelk::testing::LogLines lines;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  const fs::path dir = (*z)->Settings().StateDir;
  rig.net->SetConfig(kNet, MemberConfig());
  zt::NodeAddress first = 0, second = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    auto n = rig.net->Current();
    first = n->Address();
    // A collision of another address is not this node's.
    n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = first + 1});
    n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = first});
    EXPECT_TRUE(co_await WaitUntil([&] {
      size_t nodes = 0;
      {
        std::lock_guard lock(rig.net->rec->mu);
        nodes = rig.net->rec->nodes.size();
      }
      return nodes == 2 && (*z)->CurrentStack() != nullptr;
    }));
    second = rig.net->Current()->Address();
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    co_await Finish(rig, *z);
  });
  EXPECT_NE(first, second);
  auto saved = zt::ParseIdentity(Slurp(dir / "identity.secret.saved_after_collision"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->address, first);
  auto now = zt::ParseIdentity(Slurp(dir / "identity.secret"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->address, second);
  EXPECT_EQ(lines.Count(log::LogLevel::Warning, "[ZeroTier](zt) node " + zt::AddressText(first) +
                                                    " has an identity collision; generating a new identity"),
            1);
  EXPECT_EQ(lines.Count(log::LogLevel::Warning, "[ZeroTier](zt) unable to rotate collided identity",
                        std::chrono::milliseconds(1)),
            0);
}

TEST(ZeroTierOutbound, ACollisionOfAConfiguredIdentityWaitsBeforeTheNextStart) {
  Rig rig;
  zelk::testing::LogLines lines;
  auto o = ZeroTierEntry();
  o.IdentitySecret = "0123456789:0:" + kKeyA + ":" + kKeyB;
  auto z = NewZeroTier(o);
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto m = TargetAt("", "10.147.17.1", 53);
    auto pc = co_await (*z)->ListenPacketContext(Context::Background(), m);
    if (!pc) ADD_FAILURE() << pc.error().Message();
    CO_ASSERT_TRUE(pc.has_value());
    (void)(*pc)->Close();
    auto n = rig.net->Current();
    EXPECT_EQ(n->Address(), 0x0123456789u);
    n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = n->Address()});
    EXPECT_TRUE(co_await WaitUntil([&] { return n->Closed(); }));
    auto c = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(),
              "configured ZeroTier identity 0123456789 can retry in 30s: ZeroTier identity collision");
    co_await Finish(rig, *z);
  });
  std::lock_guard lock(rig.net->rec->mu);
  EXPECT_EQ(rig.net->rec->nodes.size(), 1u);
  ASSERT_TRUE(rig.net->rec->identitiesGiven[0].has_value());
  EXPECT_EQ(rig.net->rec->identitiesGiven[0]->address, 0x0123456789u);
  EXPECT_EQ(
      lines.Count(log::LogLevel::Warning,
                  "[ZeroTier](zt) configured ZeroTier identity 0123456789: ZeroTier identity collision; the next use "
                  "can retry in 30s"),
      1);
}

// Every node the test network made has been closed, and the transports never outlive them.
void ExpectEveryNodeClosed(zt::testing::TestNetwork& net, size_t made) {
  std::lock_guard lock(net.rec->mu);
  EXPECT_EQ(net.rec->nodes.size(), made);
  EXPECT_EQ(net.rec->nodeCloses, static_cast<int>(made));
  EXPECT_EQ(net.rec->transportCloses, static_cast<int>(net.rec->transports.size()));
}

TEST(ZeroTierOutbound, ACloseWhileTheNodeIsMadeStopsItBeforeStopped) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  ZeroTier* raw = z->get();
  rig.net->onNewNode = [raw] { (void)raw->Close(); };
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto c = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "ZeroTier outbound closed");
    co_await (*z)->Stopped()->Wait();
    ExpectEveryNodeClosed(*rig.net, 1);
    std::lock_guard lock(rig.net->rec->mu);
    EXPECT_EQ(rig.net->rec->transportStarts, 0);
    EXPECT_TRUE(rig.net->rec->joins.empty());
  });
}

TEST(ZeroTierOutbound, ACloseDuringTheRestartAfterACollisionStopsTheNewNodeBeforeStopped) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    ZeroTier* raw = z->get();
    rig.net->onNewNode = [raw] { (void)raw->Close(); };
    auto n = rig.net->Current();
    n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = n->Address()});
    co_await (*z)->Stopped()->Wait();
    ExpectEveryNodeClosed(*rig.net, 2);
    std::lock_guard lock(rig.net->rec->mu);
    EXPECT_EQ(rig.net->rec->transportStarts, 1);
    rig.net->StopPeers();
  });
}

TEST(ZeroTierOutbound, StoppedWaitsForANodeTheCollisionRecoveryIsStopping) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  auto held = notify::Signal::Make();
  rig.net->holdTransportStop = held;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    struct Release {
      std::shared_ptr<notify::Signal> held;
      ~Release() { held->Close(); }
    } release{held};
    Cleanup cleanup{rig, *z};
    auto peer = co_await EchoPeer(rig);
    EXPECT_EQ(co_await EchoThroughPeer(*z), "");
    auto n = rig.net->Current();
    n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = n->Address()});
    // The recovery has taken the runtime and waits for its transport to stop.
    CO_ASSERT_TRUE(co_await WaitUntil([&] {
      std::lock_guard lock(rig.net->rec->mu);
      return rig.net->rec->transportCloses == 1;
    }));
    (void)(*z)->Close();
    EXPECT_FALSE((*z)->Stopped()->Closed());
    EXPECT_FALSE(n->Closed());
    held->Close();
    co_await (*z)->Stopped()->Wait();
    EXPECT_TRUE(n->Closed());
    ExpectEveryNodeClosed(*rig.net, 1);
    rig.net->StopPeers();
  });
}

// The recovery stops the collided node on the loop that ran it, and that loop may end while
// the node's transport still takes its time: the node must close all the same, with its
// identity rotated, and the next use on a loop of its own starts a node with a new one.
// Before, the recovery's wait for the transport held its task outside the loop, aimed at the
// freed loop, and the node was never closed.
TEST(ZeroTierOutbound, ANodeTheCollisionRecoveryStopsClosesThoughItsLoopEnds) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  const fs::path dir = (*z)->Settings().StateDir;
  rig.net->SetConfig(kNet, MemberConfig());
  rig.net->holdTransportStop = notify::Signal::Make();
  std::optional<UdpEchoPeerOnItsOwnLoop> peer(std::in_place, rig);
  auto record = [&] {
    std::lock_guard lock(rig.net->rec->mu);
    return std::tuple(rig.net->rec->nodes, rig.net->rec->nodeCloses, rig.net->rec->transportCloses);
  };

  std::string first = "the task did not end";
  zt::NodeAddress collided = 0;
  {
    auto loop = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(
        *loop,
        [&]() -> netio::Task<void> {
          first = co_await EchoesDatagram(**z, "10.147.17.1", 9, "before the collision", std::chrono::seconds(10));
          auto n = rig.net->Current();
          collided = n->Address();
          n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = collided});
          // The recovery has taken the node and waits for its transport to stop.
          EXPECT_TRUE(co_await WaitUntil([&] { return std::get<2>(record()) == 1; }));
        },
        [&](std::exception_ptr) { loop->stop(); });
    loop->run();
  }
  EXPECT_EQ(first, "");
  rig.net->holdTransportStop->Close();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    EXPECT_TRUE(co_await WaitUntil([&] { return std::get<1>(record()) == 1; })) << "the collided node never closed";
  });
  EXPECT_EQ(DatagramOnALoopThatEnds(**z, "10.147.17.1", 9, "after the collision"), "");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    (void)(*z)->Close();
    EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->Stopped()->Closed(); })) << "Stopped() never came";
  });
  peer.reset();
  auto [nodes, closes, transportCloses] = record();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], collided);
  EXPECT_NE(nodes[1], collided) << "the next node kept the collided identity";
  EXPECT_EQ(closes, 2);
  auto saved = zt::ParseIdentity(Slurp(dir / "identity.secret.saved_after_collision"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->address, collided);
}

TEST(ZeroTierOutbound, AFullFrameQueueWarnsOnceWithinTheIntervalAndTheNodesEndTellsTheRest) {
  Rig rig;
  zelk::testing::LogLines lines;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto pc = co_await (*z)->ListenPacketContext(Context::Background(), TargetAt("", "10.147.17.1", 53));
    if (!pc) ADD_FAILURE() << pc.error().Message();
    CO_ASSERT_TRUE(pc.has_value());
    (void)(*pc)->Close();
    // The inbound task shares this thread, so it takes nothing while the node delivers.
    auto node = rig.net->Current();
    const std::vector<std::byte> payload(20);
    for (int i = 0; i < 2048 + 40; ++i)
      node->Receive(zt::Frame{kNet, 0x02aabbccddee, 0, 0x0800, buf::Buffer::Copy(payload)});
    co_await Finish(rig, *z);
  });
  EXPECT_EQ(
      lines.Count(log::LogLevel::Warning, "[ZeroTier](zt) dropped 1 inbound frames because the bridge queue is full"),
      1);
  // The other 39 came within the interval: the node's end tells of them.
  const auto last =
      lines.Starting(log::LogLevel::Warning, "[ZeroTier](zt) dropped 39 more inbound frames in the last ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].ends_with(" s before the node stopped")) << last[0];
}

TEST(ZeroTierOutbound, ADialerProxyTakesTheTransportsOwnSocketsAndAPlanetReachesTheNode) {
  Rig rig;
  const fs::path planet = rig.home / "planet.bin";
  std::ofstream(planet) << "a planet of the test";
  auto o = ZeroTierEntry();
  o.DialerProxy = "relay";
  o.Planet = planet.string();
  auto z = NewZeroTier(o);
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ((*z)->ProxyInfo().DialerProxy, "relay");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    auto [short_, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    (void)co_await (*z)->DialContext(short_, TargetAt("", "10.147.17.1", 7));
    co_await Finish(rig, *z);
  });
  std::lock_guard lock(rig.net->rec->mu);
  ASSERT_EQ(rig.net->rec->transports.size(), 1u);
  EXPECT_FALSE(rig.net->rec->transports[0].sharedUDP);
  EXPECT_TRUE(rig.net->rec->planetGiven);
}

TEST(ZeroTierOutbound, AFailedStartLeavesNoNodeAndTheNextUseTriesAgain) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Cleanup cleanup{rig, *z};
    rig.net->nodeError = Error("node refused");
    auto c = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "node refused");
    rig.net->nodeError.reset();
    rig.net->joinError = Error("join refused");
    auto j = co_await (*z)->DialContext(Context::Background(), TargetAt("", "10.147.17.1", 7));
    CO_ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), "join refused");
    EXPECT_TRUE(co_await WaitUntil([&] {
      std::lock_guard lock(rig.net->rec->mu);
      return rig.net->rec->nodeCloses == 1;
    }));
    rig.net->joinError.reset();
    rig.net->SetConfig(kNet, MemberConfig());
    auto pc = co_await (*z)->ListenPacketContext(Context::Background(), TargetAt("", "10.147.17.1", 53));
    if (!pc) ADD_FAILURE() << pc.error().Message();
    CO_ASSERT_TRUE(pc.has_value());
    (void)(*pc)->Close();
    co_await Finish(rig, *z);
  });
  std::lock_guard lock(rig.net->rec->mu);
  EXPECT_EQ(rig.net->rec->transports.size(), 3u);
  EXPECT_EQ(rig.net->rec->transportCloses, 3);
  EXPECT_EQ(rig.net->rec->nodes.size(), 2u);
}

// One datagram to the peer's UDP echo on port 9 and its echo back within 5 s.
netio::Task<std::string> EchoesFromPeer(ZeroTier& z, std::string text) {
  co_return co_await EchoesDatagram(z, "10.147.17.1", 9, std::move(text), std::chrono::seconds(5));
}

// Each stack has one reader, and a stack that leaves the outbound is closed, which ends its
// reader: none lingers to take the first packet of the stack that follows, whether a new
// address or a new node replaced it. Each round would leave one more stale reader.
TEST(ZeroTierOutbound, TheFirstDatagramAfterAReplacedStackReachesTheNewOne) {
  struct Case {
    std::string name;
    // Replaces the stack in round i; the test then waits for a new one.
    std::function<void(Rig&, int)> replace;
  };
  const std::vector<Case> cases = {
      {"a new address",
       [](Rig& rig, int i) {
         auto c = MemberConfig();
         c.addresses.push_back(P(("10.147.17." + std::to_string(10 + i)).c_str(), 24));
         rig.net->SetConfig(kNet, c);
       }},
      {"a new node after a collision",
       [](Rig& rig, int) {
         auto n = rig.net->Current();
         n->Emit({.kind = static_cast<int>(zt::EventKind::IdentityCollision), .node = n->Address()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto z = NewZeroTier(ZeroTierEntry());
    ASSERT_TRUE(z);
    rig.net->SetConfig(kNet, MemberConfig());
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      Cleanup cleanup{rig, *z};
      auto ex = co_await boost::asio::this_coro::executor;
      auto peer = rig.net->AddPeer(ex, kNet, kPeer, PeerConfig());
      peer->ServeUDPEcho(ex, 9);
      EXPECT_EQ(co_await EchoesFromPeer(**z, "before"), "");
      for (int round = 0; round < 3; ++round) {
        const auto before = (*z)->CurrentStack();
        c.replace(rig, round);
        EXPECT_TRUE(co_await WaitUntil([&] { return (*z)->CurrentStack() && (*z)->CurrentStack() != before; }));
        EXPECT_EQ(co_await EchoesFromPeer(**z, "round " + std::to_string(round)), "") << "round " << round;
      }
      co_await Finish(rig, *z);
    });
  }
}

// The node, its packet paths and its stack run on the loop of the use that started them; a
// loop destroyed first must take them along, since their waits on the stack and on the
// node's queues would keep them past it, and the next frame or the outbound's close would
// post into the freed loop. Each loop's first datagram then goes through a node of its own.
TEST(ZeroTierOutbound, TheNodeGoesWithTheEventLoopThatRanIt) {
  Rig rig;
  auto z = NewZeroTier(ZeroTierEntry());
  ASSERT_TRUE(z);
  rig.net->SetConfig(kNet, MemberConfig());
  std::optional<UdpEchoPeerOnItsOwnLoop> peer(std::in_place, rig);
  constexpr int kLoops = 3;
  for (int i = 0; i < kLoops; ++i)
    EXPECT_EQ(DatagramOnALoopThatEnds(**z, "10.147.17.1", 9, "loop " + std::to_string(i)), "") << "loop " << i;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    (void)(*z)->Close();
    co_await (*z)->Stopped()->Wait();
  });
  peer.reset();
  std::lock_guard lock(rig.net->rec->mu);
  EXPECT_EQ(rig.net->rec->nodes.size(), static_cast<size_t>(kLoops));
  EXPECT_EQ(rig.net->rec->nodeCloses, kLoops);
}

// A node whose loop ends closes only once its transport has stopped calling into it, though
// the loop's end does not wait for that; a Close that comes between still waits for it before
// Stopped(). And a Close that comes as the loop has stopped, just before the loop is destroyed,
// finishes its stop without that loop: before, it posted its stop to the loop, which never ran
// it, and Stopped() never came.
TEST(ZeroTierOutbound, ANodeStopsWhenItsLoopEndsAroundItsClose) {
  struct Case {
    std::string name;
    bool closeBeforeTheEnd;  // else after it, while the transport still stops
  };
  for (const Case& c : {Case{"a Close just before the loop ends", true},
                        Case{"a loop that ends while the transport takes its time", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto z = NewZeroTier(ZeroTierEntry());
    ASSERT_TRUE(z);
    rig.net->SetConfig(kNet, MemberConfig());
    rig.net->holdTransportStop = notify::Signal::Make();
    UdpEchoPeerOnItsOwnLoop peer(rig);
    auto nodeCloses = [&] {
      std::lock_guard lock(rig.net->rec->mu);
      return rig.net->rec->nodeCloses;
    };
    EXPECT_EQ(DatagramOnALoopThatEnds(**z, "10.147.17.1", 9, "through the node",
                                      [&] {
                                        if (c.closeBeforeTheEnd) (void)(*z)->Close();
                                      }),
              "");
    if (!c.closeBeforeTheEnd) (void)(*z)->Close();
    auto stopped = (*z)->Stopped();
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      co_await Pause();
      co_await Pause();
      EXPECT_EQ(nodeCloses(), 0) << "the node closed while its transport still ran";
      EXPECT_FALSE(stopped->Closed()) << "stopped before the node did";
      rig.net->holdTransportStop->Close();
      EXPECT_TRUE(co_await WaitUntil([&] { return stopped->Closed(); })) << "Stopped() never came";
      EXPECT_EQ(nodeCloses(), 1);
    });
  }
}

}  // namespace
}  // namespace zelk::outbound
