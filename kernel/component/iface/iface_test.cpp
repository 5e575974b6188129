/*
 * Checks the interface cache, the snapshot's lookups, address picking, mask parsing and prefix
 * matching against an invented machine, and ends with one test on the real system. The cache tests
 * drive time by hand through a static clock and count how often the lister runs. The snapshot
 * tests skip the cache and hand raw interfaces straight to Build, so they need no task. Expected
 * values depend on the order and flags of the interfaces in Machine.
 */
#include "kernel/component/iface/iface.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>

#include "kernel/common/testing/run_task.h"

namespace zelk::iface {
namespace {

using boost::asio::ip::make_address;

// Stands in for the steady clock in BasicCache, so validity can run out without sleeping. The time
// is static and is not reset between tests, so a test may rely on differences only, not on
// absolute values.
struct FakeClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  static inline time_point now_{};
  static time_point now() { return now_; }
  static void Advance(std::chrono::seconds s) { now_ += s; }
};

std::vector<uint8_t> Bytes(const std::string& ip) {
  auto a = make_address(ip);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// An empty mask text gives an absent mask, the form of a bare address. The mask's length follows
// its own text, so a 16-byte address can carry a 4-byte mask.
RawAddress Addr(const std::string& ip, const std::string& mask) {
  return RawAddress{Bytes(ip), mask.empty() ? std::nullopt : std::optional(Bytes(mask))};
}

std::vector<RawInterface> Machine() {
  std::vector<RawInterface> m(4);
  m[0].Name = "eth0";
  m[0].Flags = IFF_UP;
  m[0].Addresses = std::vector<RawAddress>{Addr("169.254.1.5", "255.255.0.0"), Addr("192.168.1.10", "255.255.255.0"),
                                           Addr("10.1.0.1", "255.255.0.0")};
  m[1].Name = "wg0";
  m[1].Flags = IFF_UP;
  m[1].Addresses = std::vector<RawAddress>{Addr("fe80::1", "ffff:ffff:ffff:ffff::")};
  // Flags stay 0, so this interface is down: its name is to resolve but its addresses are not.
  m[2].Name = "down0";
  m[2].Addresses = std::vector<RawAddress>{Addr("172.16.0.1", "255.255.0.0")};
  m[3].Name = "broken0";
  m[3].Addresses = Fail(Error("no addresses"));
  return m;
}

// Runs a task to its end from plain test code. The lambda captures t by reference, which holds
// because t lives until RunTask has returned the result.
template <class T>
T Await(Task<T> t) {
  return zelk::testing::RunTask([&]() -> Task<T> { co_return co_await std::move(t); });
}

TEST(IfaceCacheTest, OneListingPerValidityAndAFlushForcesANewOne) {
  std::atomic<int> listings{0};
  BasicCache<FakeClock> cache([&] {
    ++listings;
    return Result<std::vector<RawInterface>>(Machine());
  });
  ASSERT_TRUE(Await(cache.getCache()));
  FakeClock::Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Await(cache.getCache()));
  EXPECT_EQ(listings.load(), 1);
  // Now 25 s after the first listing, past the 20 s validity; the read at 5 s did not list again.
  FakeClock::Advance(std::chrono::seconds(20));
  ASSERT_TRUE(Await(cache.getCache()));
  EXPECT_EQ(listings.load(), 2);
  // The clock has not moved since the second listing, so only the flush can explain a third.
  cache.FlushCache();
  ASSERT_TRUE(Await(cache.getCache()));
  EXPECT_EQ(listings.load(), 3);
}

// Two different queries share one failed listing: both fail, yet the lister ran once, because the
// clock stands still between them.
TEST(IfaceCacheTest, AListingFailureIsCachedToo) {
  int listings = 0;
  BasicCache<FakeClock> cache([&]() -> Result<std::vector<RawInterface>> {
    ++listings;
    return Fail(Error("netlink refused"));
  });
  auto a = Await(cache.ResolveInterface("eth0"));
  auto b = Await(cache.IsLocalIp(make_address("10.1.0.1")));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Message(), "netlink refused");
  EXPECT_EQ(listings, 1);
}

TEST(IfaceSnapshotTest, Lookups) {
  auto s = Snapshot::Build(Machine());
  EXPECT_EQ((*s->ResolveInterfaceByAddr(make_address("10.1.2.3")))->Name, "eth0");
  EXPECT_EQ((*s->ResolveInterfaceByAddr(make_address("192.168.1.10")))->Name, "eth0");
  EXPECT_EQ(s->ResolveInterfaceByAddr(make_address("172.16.0.9")).error().Message(), "interface not found");
  EXPECT_TRUE(s->IsLocalIp(make_address("::ffff:192.168.1.10")));
  EXPECT_FALSE(s->IsLocalIp(make_address("172.16.0.1")));  // down
  EXPECT_TRUE(s->ResolveInterface("down0"));
  EXPECT_EQ(s->ResolveInterface("broken0").error().Message(), "interface not found");
}

TEST(IfaceSnapshotTest, PickAddr) {
  auto s = Snapshot::Build(Machine());
  // The reference outlives the temporary result because the snapshot s keeps its own shared
  // pointer to the interface.
  const Interface& eth0 = **s->ResolveInterface("eth0");
  EXPECT_EQ(eth0.PickIPv4Addr(std::nullopt)->String(), "192.168.1.10/24");
  EXPECT_EQ(eth0.PickIPv4Addr(make_address("169.254.9.9"))->String(), "169.254.1.5/16");
  EXPECT_EQ(eth0.PickIPv4Addr(make_address("8.8.8.8"))->String(), "192.168.1.10/24");
  EXPECT_EQ(eth0.PickIPv6Addr(std::nullopt).error().Message(), "addr not found");
  const Interface& wg0 = **s->ResolveInterface("wg0");
  // wg0 has only fe80::1, and the fallback does not accept a link-local address.
  EXPECT_EQ(wg0.PickIPv6Addr(std::nullopt).error().Message(), "addr not found");
}

TEST(IfaceSnapshotTest, MasksAndBareAddresses) {
  std::vector<RawInterface> m(1);
  m[0].Name = "x0";
  m[0].Flags = IFF_UP;
  m[0].Addresses = std::vector<RawAddress>{
      Addr("10.0.0.1", "255.0.255.0"),  // not a run of leading ones: length 0
      Addr("10.0.0.2", ""),             // bare: full length
      Addr("::ffff:10.0.0.3", "255.255.255.0"),
      Addr("2001:db8::1", "ffff:ffff::"),
  };
  auto s = Snapshot::Build(m);
  std::vector<std::string> got;
  for (const auto& p : (*s->ResolveInterface("x0"))->Addresses) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1/0", "10.0.0.2/32", "10.0.0.3/24", "2001:db8::1/32"}));
}

// A prefix holds an address when their leading bits agree; the prefix's own host bits, a
// candidate's zone and its IPv4-mapped form do not matter, and the families never mix.
TEST(IfacePrefixTest, ContainsComparesTheLeadingBitsOnly) {
  struct Case {
    const char* prefix;
    int bits;
    const char* ip;
    bool contained;
  };
  // Lengths off a byte boundary test the partial byte. With /7, 10 (00001010) and 11 (00001011)
  // share seven bits while 12 (00001100) does not; with /33 the deciding bit is the top one of the
  // third group, clear in 7fff and set in 8000.
  const Case cases[] = {
      {"10.0.0.0", 8, "10.255.1.2", true},
      {"10.0.0.0", 8, "11.0.0.1", false},
      {"10.1.2.3", 8, "10.9.9.9", true},  // host bits of the prefix are ignored
      {"10.0.0.0", 7, "11.200.0.1", true},
      {"10.0.0.0", 7, "12.0.0.1", false},
      {"192.168.1.4", 31, "192.168.1.5", true},
      {"192.168.1.4", 31, "192.168.1.6", false},
      {"192.168.1.4", 32, "192.168.1.4", true},
      {"192.168.1.4", 32, "192.168.1.5", false},
      {"0.0.0.0", 0, "203.0.113.9", true},
      {"0.0.0.0", 0, "2001:db8::1", false},
      {"10.0.0.0", 8, "::ffff:10.1.2.3", true},
      {"10.0.0.0", 8, "::ffff:11.1.2.3", false},
      {"2001:db8::", 32, "2001:db8:ffff::1", true},
      {"2001:db8::", 32, "2001:db9::1", false},
      {"2001:db8::", 33, "2001:db8:7fff::1", true},
      {"2001:db8::", 33, "2001:db8:8000::1", false},
      {"fe80::", 10, "fe80::1%1", true},
      {"fe80::", 10, "fec0::1", false},
      {"::", 0, "2001:db8::1", true},
      {"::", 0, "10.0.0.1", false},
      {"2001:db8::1", 128, "2001:db8::1", true},
      {"2001:db8::1", 128, "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    const Prefix p{make_address(c.prefix), c.bits};
    EXPECT_EQ(p.Contains(make_address(c.ip)), c.contained) << c.prefix << "/" << c.bits << " " << c.ip;
  }
}

// Goes through the process-wide cache and the real listing, so it needs a system whose loopback
// interface is named "lo" and is up with 127.0.0.1.
TEST(IfaceSystemTest, LoopbackIsListed) {
  auto lo = Await(ResolveInterface("lo"));
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  auto local = Await(IsLocalIp(make_address("127.0.0.1")));
  ASSERT_TRUE(local);
  EXPECT_TRUE(*local);
}

}  // namespace
}  // namespace zelk::iface
