/*
 * Tests the local DNS server over real sockets on loopback, mostly with dig as the client. The
 * fixture starts a runtime, opens the server on a free port in fake-IP mode over a fake upstream,
 * and waits until both transports answer. Hosts under real. and big. skip the fake addresses, so a
 * test picks the path of a query by its name. The server is global to the process, so each test
 * has to stop it before its runtime stops.
 */
#include "kernel/dns/server/server.h"

#include <gtest/gtest.h>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/dns/relay/test_service.h"
#include "kernel/dns/server/service.h"
#include "kernel/dns/server/test_listen_config.h"
#include "kernel/dns/server/test_peer.h"
#include "kernel/dns/server/test_resolver.h"
#include "kernel/dns/testing_dnsmasq.h"

namespace zelk::dns::server {
namespace {

using testing::Dig;

IPAddr AddrOf(const char* s) { return boost::asio::ip::make_address(s); }

// The local server on a free port, over a fake upstream, in fake-IP mode.
struct ServerFixture : ::testing::Test {
  void SetUp() override {
    if (!testing::HaveProgram("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
    rt.Start();
    strand = rt.MakeStrand();
    lc = std::make_shared<testing::PlainListenConfig>(strand);
    port = static_cast<uint16_t>(dns::testing::FreePort());
    addr = "127.0.0.1:" + std::to_string(port);
    upstream->answers["real.example."] = {AddrOf("10.20.30.40")};
    std::vector<IPAddr> many;
    // An A record takes at least 16 bytes, so these 60 need 960 or more: too many for a plain
    // 512-byte reply, but well within 4096.
    for (int i = 0; i < 60; ++i) many.push_back(AddrOf(("10.0.1." + std::to_string(i)).c_str()));
    upstream->answers["big.example."] = many;
    enhancer =
        NewEnhancer({false, api::DNSMode::FakeIP, *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false),
                     nullptr, std::make_shared<RealSkipper>(), 30, false});
    ReCreateServer(strand, addr, lc, NewService(newHandler(upstream, *enhancer)));
    WaitListening();
  }
  // This also runs when SetUp skipped the test. The strand is then still empty, but the call
  // returns at the empty address before it uses the executor.
  void TearDown() override {
    ReCreateServer(strand, "", nullptr, nullptr);
    rt.Stop();
  }
  // Hosts under real. and big. get real answers.
  struct RealSkipper : fakeip::Skipper {
    RealSkipper() {
      struct M : api::DomainMatcher {
        bool MatchDomain(const std::string& h) const override {
          return h.starts_with("real.") || h.starts_with("big.");
        }
      };
      Host.push_back(std::make_shared<M>());
    }
  };
  // The UDP and TCP tasks open their sockets independently, so both must answer before a test may
  // start. The probes take a fake address, which is why the tests expect only the prefix 198.18.
  // and no fixed address.
  void WaitListening() {
    for (int i = 0; i < 100; ++i) {
      if (Dig(port, "+short +tcp probe.example A").find("198.18.") != std::string::npos &&
          Dig(port, "+short probe.example A").find("198.18.") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the DNS server did not come up on " << addr;
  }

  // Declared first and so destroyed last, after the strand and the listen configuration that
  // depend on it.
  Runtime rt{2};
  boost::asio::any_io_executor strand;
  std::shared_ptr<testing::PlainListenConfig> lc;
  uint16_t port = 0;
  std::string addr;
  std::shared_ptr<testing::FakeResolver> upstream = std::make_shared<testing::FakeResolver>();
  ResolverEnhancerPtr enhancer;
};

TEST_F(ServerFixture, AnswersFakeAddressesOverUDPAndTCPAndMapsThemBack) {
  const std::string udp = Dig(port, "+short www.example.org A");
  const std::string tcp = Dig(port, "+short +tcp www.example.org A");
  ASSERT_EQ(udp.substr(0, 7), "198.18.") << udp;
  // Both transports share one service and one pool, so the same host gets the same address on
  // either.
  EXPECT_EQ(udp, tcp);
  auto ip = AddrOf(udp.substr(0, udp.find('\n')).c_str());
  EXPECT_EQ(enhancer->FindHostByIP(ip), "www.example.org");
  EXPECT_TRUE(enhancer->IsExistFakeIP(ip));
  // The fake-IP TTL and the authoritative flag.
  const std::string full = Dig(port, "+noall +answer +comments www.example.org A");
  EXPECT_NE(full.find("flags: qr aa rd ra"), std::string::npos) << full;
  // The TTL of 30 is the one given to the enhancer in SetUp.
  EXPECT_NE(full.find("www.example.org.\t30\tIN\tA\t" + ip.to_string()), std::string::npos) << full;
}

// A host that the skipper matches goes past the fake-IP stage, and its real address is then
// recorded by the mapping stage.
TEST_F(ServerFixture, SkippedHostsAreResolvedAndMapped) {
  EXPECT_EQ(Dig(port, "+short real.example A"), "10.20.30.40\n");
  EXPECT_EQ(enhancer->FindHostByIP(AddrOf("10.20.30.40")), "real.example");
  EXPECT_FALSE(enhancer->IsFakeIP(AddrOf("10.20.30.40")));
}

TEST_F(ServerFixture, FailingUpstreamGivesServfail) {
  zelk::testing::LogWatch watch;
  // The line about the failed exchange is logged at debug level, so the level is raised for the
  // query and put back afterwards.
  log::SetLevel(log::LogLevel::Debug);
  // MX is asked because the fake-IP stage would answer an A query itself and the upstream would
  // never fail.
  const std::string out = Dig(port, "+noall +comments fail. MX");
  log::SetLevel(log::LogLevel::Info);
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
  EXPECT_TRUE(watch.Saw(log::LogLevel::Debug, "[DNS Server] Exchange ;fail.\tIN\t MX failed: upstream down"));
}

TEST_F(ServerFixture, UDPRepliesAreTruncatedToTheRequestersSize) {
  // Without EDNS the limit is 512 bytes. The option +ignore keeps dig from repeating a truncated
  // query over TCP, which would hide the flag.
  const std::string plain = Dig(port, "+noedns +ignore +noall +comments +answer big.example A");
  EXPECT_NE(plain.find(" tc "), std::string::npos) << plain;
  const std::string edns = Dig(port, "+bufsize=4096 +ignore +noall +comments +answer big.example A");
  EXPECT_EQ(edns.find(" tc "), std::string::npos) << edns;
  EXPECT_NE(edns.find("10.0.1.59"), std::string::npos);
  const std::string tcp = Dig(port, "+tcp +noedns +short big.example A");
  EXPECT_NE(tcp.find("10.0.1.59"), std::string::npos);
}

TEST_F(ServerFixture, HostileMessagesAreDroppedOneByOne) {
  zelk::testing::LogWatch watch;
  log::SetLevel(log::LogLevel::Debug);
  std::string garbage = "\x12\x34 this is not a DNS message at all";
  std::string truncatedHeader = "\x12\x34\x01";
  // A bare 12-byte header that announces five questions and holds none. The length is given
  // because the string contains zero bytes.
  std::string claimsQuestions = std::string("\x12\x34\x01\x00\x00\x05\x00\x00\x00\x00\x00\x00", 12);
  std::string oversized(65000, '\xff');
  std::string response = claimsQuestions;
  // Sets the response bit and, below, brings the question count to zero, so this message is
  // refused for being a response and not for missing questions.
  response[2] = '\x81';
  response[5] = '\x00';
  for (const auto* m : {&garbage, &truncatedHeader, &claimsQuestions, &oversized, &response}) {
    // An empty result means that no reply came within 100 ms; the server must stay silent and not
    // answer with an error.
    EXPECT_TRUE(testing::SendDatagram(port, *m, std::chrono::milliseconds(100)).empty());
    EXPECT_TRUE(watch.Saw(log::LogLevel::Debug, "[DNS Server] drop invalid message from 127.0.0.1:"));
  }
  // Over TCP a garbage frame is dropped and the query framed after it is answered.
  std::string garbageFrame = std::string("\x00\x05", 2) + "junk!";
  auto query = relay::testing::Framed(relay::testing::Query(0x4321, "tcp.example."));
  const std::string answer =
      testing::TcpExchange(port, garbageFrame + std::string(reinterpret_cast<const char*>(query.data()), query.size()),
                           std::chrono::milliseconds(500));
  EXPECT_TRUE(watch.Saw(log::LogLevel::Debug, "[DNS Server] drop invalid message from 127.0.0.1:"));
  log::SetLevel(log::LogLevel::Info);
  ASSERT_GT(answer.size(), 2u);
  // The first two bytes are the length prefix of the TCP frame, not part of the message.
  auto reply = message::Parse(std::as_bytes(std::span(answer)).subspan(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.id, 0x4321);
  EXPECT_EQ(reply->answer.size(), 1u);
  // The server still answers after all of the bad input.
  EXPECT_EQ(Dig(port, "+short after.example A").substr(0, 7), "198.18.");
}

TEST_F(ServerFixture, SameAddressKeepsTheSocketsAndSwapsTheService) {
  auto other = std::make_shared<testing::FakeResolver>();
  other->answers["swap.example."] = {AddrOf("10.7.7.7")};
  auto normal = NewEnhancer({false, api::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false});
  // Another routing mark on the same address: the old sockets stay.
  auto marked = std::make_shared<testing::PlainListenConfig>(strand);
  ReCreateServer(strand, addr, marked, NewService(newHandler(other, *normal)));
  EXPECT_EQ(Dig(port, "+short swap.example A"), "10.7.7.7\n");
  EXPECT_EQ(Dig(port, "+short +tcp swap.example A"), "10.7.7.7\n");
  EXPECT_EQ(ServedAddress(), addr);
}

TEST(ServerAddress, BadAddressesListenNowhere) {
  zelk::testing::LogWatch watch;
  Runtime rt{1};
  rt.Start();
  auto lc = std::make_shared<testing::PlainListenConfig>(rt.Executor());
  // The service has no resolver but is not null; a null one would stop the server before its
  // address is looked at.
  auto service = NewService(withResolver(nullptr, false));
  ReCreateServer(rt.Executor(), "127.0.0.1", lc, service);
  EXPECT_TRUE(watch.SawError("Start DNS server error: "));
  EXPECT_EQ(ServedAddress(), "");
  // Port 0 and an empty port listen nowhere, and no error is expected for them, unlike the missing
  // port above.
  ReCreateServer(rt.Executor(), "127.0.0.1:0", lc, service);
  EXPECT_EQ(ServedAddress(), "");
  ReCreateServer(rt.Executor(), "127.0.0.1:", lc, service);
  EXPECT_EQ(ServedAddress(), "");
  // A port that cannot be opened: both failures logged, the address stays served.
  // The two tasks race, so each line has a watch of its own.
  zelk::testing::LogWatch tcpWatch;
  // This address is from a range reserved for documentation, so no local interface should have it
  // and opening the sockets fails.
  ReCreateServer(rt.Executor(), "192.0.2.1:53", lc, service);
  EXPECT_TRUE(watch.SawError("Start DNS server(UDP) error: "));
  EXPECT_TRUE(tcpWatch.SawError("Start DNS server(TCP) error: "));
  EXPECT_EQ(ServedAddress(), "192.0.2.1:53");
  // Clears the global server while the runtime is still running, so nothing of this test is left
  // for the next one.
  ReCreateServer(rt.Executor(), "", nullptr, nullptr);
  EXPECT_EQ(ServedAddress(), "");
  rt.Stop();
}

}  // namespace
}  // namespace zelk::dns::server
