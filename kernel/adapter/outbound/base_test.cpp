/*
 * Checks what a plain Base reports, refuses and resolves, then the address helpers and the choice
 * of dialer in BasicOption. Dial options are judged by applying them to a dialer record and
 * comparing its fields, not by inspecting the options. Lookups run against a CountingResolver with
 * fixed answers, whose counter shows whether a lookup took place at all. Coroutines are driven to
 * completion by RunTask, so each test reads as straight-line code.
 */
#include "kernel/adapter/outbound/base.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/proxydialer/proxydialer.h"

namespace zelk::outbound {
namespace {

using testing::CountingResolver;
using testing::ResolverSlots;
using zelk::testing::RunTask;

// make_address throws on malformed text, so a mistyped literal fails the test instead of yielding
// an empty address.
netio::IPAddr IP(const char* s) { return boost::asio::ip::make_address(s); }

// Leaves MPTCP and Prefer at their defaults; tests that need them set them on the copy they get.
BaseOption Options() {
  BaseOption o;
  o.Name = "hk-01";
  o.Addr = "[2001:db8::1]:443";
  o.Type = api::AdapterType::Shadowsocks;
  o.ProviderName = "sub";
  o.UDP = true;
  o.XUDP = true;
  o.TFO = true;
  o.Interface = "eth0";
  o.RoutingMark = 42;
  return o;
}

TEST(BaseTest, ReportsItsOptions) {
  auto b = NewBase(Options());
  EXPECT_EQ(b->Name(), "hk-01");
  EXPECT_EQ(b->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(b->Type(), api::AdapterType::Shadowsocks);
  EXPECT_TRUE(b->SupportUDP());
  EXPECT_FALSE(b->SupportUOT());
  EXPECT_FALSE(b->IsL3Protocol(api::Metadata()));
  EXPECT_EQ(b->Unwrap(api::Metadata(), true), nullptr);
  // MPTCP is not set in want because Options() leaves it off, and the comparison covers the whole
  // record.
  api::ProxyInfo want;
  want.XUDP = true;
  want.TFO = true;
  want.Interface = "eth0";
  want.RoutingMark = 42;
  want.ProviderName = "sub";
  EXPECT_EQ(b->ProxyInfo(), want);
  EXPECT_TRUE(b->Close());
}

// Options() sets UDP to true and the packet dial still fails: the flag is only what the adapter
// reports, and Base does not consult it when dialling.
TEST(BaseTest, DialsAreNotSupported) {
  auto b = NewBase(Options());
  auto md = std::make_shared<api::Metadata>();
  auto c = RunTask([&]() { return b->DialContext(Context::Background(), md); });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "no support");
  auto pc = RunTask([&]() { return b->ListenPacketContext(Context::Background(), md); });
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "no support");
}

TEST(BaseTest, JsonHoldsOnlyTypeAndAStableId) {
  auto a = NewBase(Options());
  auto b = NewBase(Options());
  auto ja = nlohmann::json::parse(*a->MarshalJSON());
  EXPECT_EQ(ja.size(), 2u);
  EXPECT_EQ(ja["type"], "Shadowsocks");
  EXPECT_EQ(ja["id"], a->Id());
  EXPECT_EQ(*a->MarshalJSON(), *a->MarshalJSON());
  // Equal options still give different ids, since each Base draws its own; the 36 characters are
  // 32 hex digits and 4 hyphens.
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(a->Id().size(), 36u);
}

// The dialer record the options of a base give.
dialer::option Applied(const BaseOption& o) { return dialer::applyOptions(NewBase(o)->DialOptions()); }

TEST(BaseTest, DialOptionsFollowTheBase) {
  BaseOption none;
  dialer::option empty = Applied(none);
  EXPECT_TRUE(empty.interfaceName.empty());
  EXPECT_EQ(empty.routingMark, 0);
  EXPECT_EQ(empty.network, 0);
  EXPECT_EQ(empty.prefer, 0);
  EXPECT_FALSE(empty.tfo);
  // Checked apart from the record above, since an option that merely wrote a default value would
  // leave the record looking empty.
  EXPECT_EQ(NewBase(none)->DialOptions().size(), 0u);

  BaseOption all = Options();
  all.MPTCP = true;
  all.Prefer = api::DNSPrefer::IPv6Prefer;
  dialer::option o = Applied(all);
  EXPECT_EQ(o.interfaceName, "eth0");
  EXPECT_EQ(o.routingMark, 42);
  // A preference shows up in prefer, here 6 for IPv6Prefer; the "only" settings show up in network
  // instead, as the next test has it.
  EXPECT_EQ(o.prefer, 6);
  EXPECT_TRUE(o.tfo);
  EXPECT_TRUE(o.mpTcp);
}

// Follows the text of the key through the decoder into a Base and on to the dialer record. "IPv6"
// beside "ipv4" shows that capitals are accepted, and "both" ends with 0 in both fields because
// DualStack adds no option.
TEST(BaseTest, IpVersionKeyPicksTheFamilyOption) {
  struct Case {
    const char* text;
    int network;
    int prefer;
  } cases[] = {{"IPv6", 6, 0}, {"ipv4", 4, 0}, {"ipv4-prefer", 0, 4}, {"both", 0, 0}};
  for (const auto& c : cases) {
    structure::Map m;
    m.Set(structure::Value("ip-version"), structure::Value(std::string(c.text)));
    BasicOption opt;
    ASSERT_TRUE(structure::ProxyDecoder().Decode(m, &opt)) << c.text;
    BaseOption b;
    b.Prefer = opt.IPVersion;
    dialer::option o = Applied(b);
    EXPECT_EQ(o.network, c.network) << c.text;
    EXPECT_EQ(o.prefer, c.prefer) << c.text;
  }
}

TEST(BaseTest, ResolveUDPKeepsAnIpAndResolvesAHost) {
  auto r = std::make_shared<CountingResolver>(std::vector{IP("192.0.2.7"), IP("2001:db8::7")});
  ResolverSlots slots(r, nullptr);
  auto b = NewBase(Options());

  auto md = std::make_shared<api::Metadata>();
  md->Host = "example.com";
  md->DstIP = IP("198.51.100.1");
  ASSERT_TRUE(RunTask([&]() { return b->ResolveUDP(Context::Background(), md); }));
  EXPECT_EQ(r->lookups, 0);
  EXPECT_EQ(*md->DstIP, IP("198.51.100.1"));

  md->DstIP.reset();
  ASSERT_TRUE(RunTask([&]() { return b->ResolveUDP(Context::Background(), md); }));
  EXPECT_EQ(r->lookups, 1);
  EXPECT_EQ(*md->DstIP, IP("192.0.2.7"));
}

TEST(BaseTest, ResolveUDPFailureWrapsTheCause) {
  // A resolver with no addresses to give makes the lookup fail.
  ResolverSlots slots(std::make_shared<CountingResolver>(std::vector<netio::IPAddr>{}), nullptr);
  BaseOption o = Options();
  o.Prefer = api::DNSPrefer::IPv4Only;
  auto b = NewBase(o);
  auto md = std::make_shared<api::Metadata>();
  md->Host = "nowhere.example";
  auto r = RunTask([&]() { return b->ResolveUDP(Context::Background(), md); });
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(r.error().Message().rfind("can't resolve ip: ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(md->DstIP);
}

// Each expected value is a type byte, the address and the port in big-endian order: 443 is 1 * 256
// + 187, hence 1, 187. Type 3 is a length-prefixed name, 1 is IPv4 and 4 is IPv6. A host wins over
// an IP when both are set, an IPv4-mapped address shrinks to its four bytes, and with neither the
// result is a name of length 0.
TEST(UtilTest, SocksAddressForms) {
  struct Case {
    const char* host;
    const char* ip;
    uint16_t port;
    std::vector<uint8_t> want;
  } cases[] = {
      {"", nullptr, 443, {3, 0, 1, 187}},
      {"ab.c", "1.2.3.4", 80, {3, 4, 'a', 'b', '.', 'c', 0, 80}},
      {"", "::ffff:1.2.3.4", 53, {1, 1, 2, 3, 4, 0, 53}},
      {"", "2001:db8::1", 1, {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    api::Metadata m;
    m.Host = c.host;
    // A null ip leaves DstIP unset, which is not the same as an all-zero address.
    if (c.ip) m.DstIP = IP(c.ip);
    m.DstPort = c.port;
    auto got = serializesSocksAddr(m);
    std::vector<uint8_t> bytes;
    for (auto b : got) bytes.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(bytes, c.want) << c.host << " " << (c.ip ? c.ip : "");
  }
}

TEST(UtilTest, ResolveUDPAddrUsesTheProxyServerResolver) {
  auto r = std::make_shared<CountingResolver>(std::vector{IP("2001:db8::9"), IP("192.0.2.9")});
  resolver::ProxyServerResolverHook.Store(r);
  auto a = RunTask(
      [&]() { return resolveUDPAddr(Context::Background(), "udp", "server.example:8443", api::DNSPrefer::IPv6Only); });
  auto bad = RunTask(
      [&]() { return resolveUDPAddr(Context::Background(), "udp", "server.example", api::DNSPrefer::DualStack); });
  // The hook is global, so it is emptied before the assertions: a failing ASSERT returns at once
  // and would otherwise leave r in place for later tests.
  resolver::ProxyServerResolverHook.Store(nullptr);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->String(), "[2001:db8::9]:8443");
  // Still 1 after both calls: the address without a port was refused before any lookup.
  EXPECT_EQ(r->lookups, 1);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace zelk::outbound

namespace zelk::outbound {
namespace {

// The same option object gains one setting at a time and keeps the earlier ones, so each step
// shows that the newly set source of a dialer takes precedence over those before it.
TEST(BasicOptionTest, NewDialerPicksTheApiDialerThenTheProxyThenThePlainOne) {
  BasicOption o;
  o.Interface = "eth0";
  auto plain = o.NewDialer({dialer::WithInterface("eth0")});
  auto* d = dynamic_cast<dialer::Dialer*>(plain.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Opt.interfaceName, "eth0");

  o.DialerProxy = "upstream";
  auto chained = o.NewDialer({dialer::WithInterface("eth0")});
  EXPECT_NE(dynamic_cast<proxydialer::byNameProxyDialer*>(chained.get()), nullptr)
      << "with dialer-proxy the socket options do not reach a dialer";

  o.DialerForAPI = plain;
  // Compares pointers: the dialer given for the API comes back as the same object, not a copy,
  // even though DialerProxy is still set.
  EXPECT_EQ(o.NewDialer({}), plain);
  EXPECT_EQ(o.NewTunnel(), nullptr);
}

}  // namespace
}  // namespace zelk::outbound
