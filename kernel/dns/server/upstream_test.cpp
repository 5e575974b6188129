// The local DNS server in front of the kernel's resolver, with dnsmasq as the upstreams and
// dig as the client.
#include <gtest/gtest.h>

#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/component/trie/domain_trie.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/server/server.h"
#include "kernel/dns/server/service.h"
#include "kernel/dns/server/test_listen_config.h"
#include "kernel/dns/server/test_peer.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_dnsmasq.h"

namespace zelk::dns::server {
namespace {

using testing::Dig;

IPAddr UpstreamIP(const std::string& s) { return boost::asio::ip::make_address(s); }

// Serves as the fallback's IP filter: an address inside the prefix makes the resolver reject the
// main answer. The text must be a valid prefix, as the result of Parse is dereferenced.
struct CIDR final : api::IpMatcher {
  explicit CIDR(const char* p) : prefix(*fakeip::Prefix::Parse(p)) {}
  bool MatchIp(const netio::IPAddr& ip) const override { return prefix.Contains(ip); }
  fakeip::Prefix prefix;
};

// A pattern that can't be inserted fails the test and is printed. The trie only serves to build
// the set, which outlives it.
std::shared_ptr<const api::DomainMatcher> Patterns(std::vector<std::string> patterns) {
  trie::DomainTrie<bool> t;
  for (const auto& p : patterns) EXPECT_TRUE(t.Insert(p, true).has_value()) << p;
  return t.NewDomainSet();
}

class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  void SetUp() override {
    // After a skip the test body is not run but TearDown still is, then with an empty strand_ and
    // a runtime that was not started.
    if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    if (!testing::HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    ASSERT_TRUE(main_.Running() && other_.Running());
    rt_.Start();
    strand_ = rt_.MakeStrand();
    port_ = static_cast<uint16_t>(dns::testing::FreePort());
  }
  void TearDown() override {
    // The server goes first, while the runtime behind its strand still runs. The hosts are global,
    // so they are cleared for the next test.
    ReCreateServer(strand_, "", nullptr, nullptr);
    resolver::DefaultHosts.Store(nullptr);
    rt_.Stop();
  }
  static NameServer Udp(const dns::testing::Dnsmasq& s) { return NameServer{.Addr = s.Addr()}; }

  // Serves the chain of the enhancer over the resolvers of the configuration.
  void Start(const Config& c, const ResolverEnhancerPtr& enhancer) {
    auto rs = NewResolver(c);
    auto addr = "127.0.0.1:" + std::to_string(port_);
    ReCreateServer(strand_, addr, std::make_shared<testing::PlainListenConfig>(strand_),
                   NewService(newHandler(rs, *enhancer)));
    // Up to 100 rounds, 20 ms apart. Neither transport may time out, and the probe name is one
    // whose queries no test counts.
    for (int i = 0; i < 100; ++i) {
      if (Dig(port_, "+short +tcp probe.invalid TXT").find("timed out") == std::string::npos &&
          Dig(port_, "+short probe.invalid TXT").find("timed out") == std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the DNS server did not come up";
  }

  dns::testing::Dnsmasq main_{{"--address=/example.test/10.1.2.3", "--address=/alias-target.test/10.4.4.4",
                               "--address=/lan.test/192.168.7.7", "--address=/bad.test/10.66.0.1",
                               "--address=/only.test/10.1.1.1", "--local-ttl=60"}};
  dns::testing::Dnsmasq other_{
      {"--address=/example.test/10.7.7.7", "--address=/bad.test/10.9.9.9", "--address=/only.test/10.9.9.1"}};
  Runtime rt_{2};
  boost::asio::any_io_executor strand_;
  uint16_t port_ = 0;
};

TEST_F(UpstreamTest, HostsThenFakeIPThenTheFilteredRealAnswers) {
  auto hosts = resolver::ParseHosts({{"router.home", {"10.0.0.1"}}, {"alias.home", {"alias-target.test"}}},
                                    [] { return Result<std::vector<std::string>>{}; });
  resolver::DefaultHosts.Store(*hosts);
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Host = {Patterns({"+.lan.test"})};
  auto enhancer =
      NewEnhancer({false, api::DNSMode::FakeIP, *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false),
                   nullptr, skipper, 1, true});
  Start(Config{.Main = {Udp(main_)}}, enhancer);

  EXPECT_EQ(Dig(port_, "+short router.home A"), "10.0.0.1\n");
  // The alias target goes on through the chain, so in fake-IP mode it gets a fake address.
  EXPECT_EQ(Dig(port_, "+short alias.home A"), "alias-target.test.\n198.18.0.4\n");
  // Fake addresses are given out in order of first use, .4 here and .5 for the next name, so the
  // order of these queries matters.
  EXPECT_EQ(enhancer->FindHostByIP(UpstreamIP("198.18.0.4")), "alias-target.test");
  EXPECT_EQ(Dig(port_, "+short +tcp www.example.test A"), "198.18.0.5\n");
  EXPECT_EQ(enhancer->FindHostByIP(UpstreamIP("198.18.0.5")), "www.example.test");
  EXPECT_EQ(main_.Queries("www.example.test"), 0);
  // The filter's hosts get the upstream's answer, which is then mapped back too.
  EXPECT_EQ(Dig(port_, "+short nas.lan.test A"), "192.168.7.7\n");
  EXPECT_EQ(enhancer->FindHostByIP(UpstreamIP("192.168.7.7")), "nas.lan.test");
  EXPECT_FALSE(enhancer->IsFakeIP(UpstreamIP("192.168.7.7")));
}

TEST_F(UpstreamTest, PoliciesAndFallbackWithItsFilters) {
  Config c{.Main = {Udp(main_)}, .Fallback = {Udp(other_)}};
  c.NameServerPolicy = {Policy{.Matcher = Patterns({"+.policy.example.test"}), .NameServers = {Udp(other_)}}};
  c.FallbackIPFilter = {std::make_shared<CIDR>("10.66.0.0/16")};
  c.FallbackDomainFilter = {Patterns({"only.test"})};
  auto enhancer = NewEnhancer({false, api::DNSMode::RedirHost, nullptr, nullptr, nullptr, 1, false});
  Start(c, enhancer);
  EXPECT_EQ(Dig(port_, "+short a.example.test A"), "10.1.2.3\n");
  EXPECT_EQ(Dig(port_, "+short www.policy.example.test A"), "10.7.7.7\n");
  EXPECT_EQ(main_.Queries("www.policy.example.test"), 0);
  // The main answer lies in the filtered range: the fallback's answer is taken.
  EXPECT_EQ(Dig(port_, "+short bad.test A"), "10.9.9.9\n");
  // The filtered domain asks the fallback only.
  EXPECT_EQ(Dig(port_, "+short +tcp only.test A"), "10.9.9.1\n");
  EXPECT_EQ(main_.Queries("only.test"), 0);
  EXPECT_EQ(enhancer->FindHostByIP(UpstreamIP("10.9.9.9")), "bad.test");
}

TEST_F(UpstreamTest, CacheAndMergedConcurrentQueries) {
  auto enhancer = NewEnhancer({false, api::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false});
  Start(Config{.Main = {Udp(main_)}}, enhancer);
  EXPECT_EQ(Dig(port_, "+short cached.example.test A"), "10.1.2.3\n");
  EXPECT_EQ(Dig(port_, "+short +tcp cached.example.test A"), "10.1.2.3\n");
  // The second query, over TCP, is served from the entry the UDP one left.
  EXPECT_EQ(main_.Queries("cached.example.test"), 1);
  // Eight clients at once, over both transports: one upstream question.
  std::string cmd;
  for (int i = 0; i < 8; ++i) {
    // Odd turns use TCP, so four clients run on each transport; the trailing & puts each in the
    // background.
    cmd += "dig @127.0.0.1 -p " + std::to_string(port_) + (i % 2 ? " +tcp" : "") +
           " +tries=1 +time=3 +short merged.example.test A & ";
  }
  // The shell's wait holds the pipe open until all eight have printed.
  const std::string out = testing::Run("{ " + cmd + "wait; } 2>&1");
  size_t answers = 0;
  for (size_t at = out.find("10.1.2.3"); at != std::string::npos; at = out.find("10.1.2.3", at + 1)) ++answers;
  EXPECT_EQ(answers, 8u) << out;
  // A query that comes after the first answer finds it in the cache, so the count is one whatever
  // the timing.
  EXPECT_EQ(main_.Queries("merged.example.test"), 1);
}

}  // namespace
}  // namespace zelk::dns::server
