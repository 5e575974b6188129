/*
 * Tests the upstream clients, their wrappers, the group exchange and the log texts. The
 * DnsmasqClients tests talk to a real dnsmasq on loopback and are skipped where it is not
 * installed; the others use FakeClient or pure functions and need no server. Coroutines are driven
 * to their result by RunTask, so each test body reads as plain sequential code. GarbagePeer adds a
 * UDP server that sends an undecodable reply.
 */
#include "kernel/dns/clients.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using testing::FakeClient;
using testing::Question;

class DnsmasqClients : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite: the plain clients need the direct dialer in
  // place before they can reach the loopback server.
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  void SetUp() override {
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  }
  static Result<Msg> Ask(const ClientPtr& c, Msg q) {
    return zelk::testing::RunTask([&]() { return c->ExchangeContext(Context(), q); });
  }
};

TEST_F(DnsmasqClients, UdpAndTcpExchanges) {
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(server.Running());
  for (const std::string net : {"udp", "tcp"}) {
    auto clients = transform({NameServer{.Net = net, .Addr = server.Addr()}}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]->Address(), net + "://" + server.Addr());
    auto reply = Ask(clients[0], Question("www.example.test."));
    ASSERT_TRUE(reply) << net << ": " << reply.error().Message();
    EXPECT_EQ(reply->header.id, 7);
    ASSERT_EQ(msgToIP(*reply).size(), 1u);
    EXPECT_EQ(msgToIP(*reply)[0].to_string(), "10.1.2.3");
  }
}

// Twelve strings of 60 bytes make 720 bytes of text alone, more than the 512 bytes a UDP reply may
// hold when the query carries no EDNS. All twelve records with the truncated flag clear therefore
// show that the TCP retry took place.
TEST_F(DnsmasqClients, TruncatedUdpReplyIsFetchedAgainOverTcp) {
  std::vector<std::string> args;
  for (int i = 0; i < 12; ++i) {
    args.push_back("--txt-record=big.example.test,\"" + std::string(60, static_cast<char>('a' + i)) + "\"");
  }
  testing::Dnsmasq server(args);
  ASSERT_TRUE(server.Running());
  // Net is left empty, which means plain UDP.
  auto udp = transform({NameServer{.Addr = server.Addr()}}, nullptr);
  ASSERT_EQ(udp.size(), 1u);
  auto reply = Ask(udp[0], Question("big.example.test.", message::type::TXT));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_FALSE(reply->header.truncated);
  EXPECT_EQ(reply->answer.size(), 12u);
}

// A UDP peer that answers every datagram with bytes that are no DNS message.
class GarbagePeer {
 public:
  GarbagePeer() {
    // The socket is bound before the thread starts, so the thread has a valid descriptor and Addr
    // can give the port at once.
    fd_ = zelk::testing::BindLoopback(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      // The thread reads a single datagram and then ends; later queries to this peer get no reply.
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 2) {
        // The first two bytes repeat the query's id, so the reply cannot be dismissed as belonging
        // to another query. Five bytes are less than the 12 of a DNS header, so decoding has to
        // fail.
        char junk[5] = {buf[0], buf[1], '\x81', '\x80', '\x00'};  // a header cut short
        ::sendto(fd_, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  // The shutdown comes before the join so that a thread still blocked in recvfrom can return, and
  // the close comes last so that the descriptor stays valid while the thread uses it.
  ~GarbagePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(DnsmasqClients, GarbageReplyFailsOnlyThatExchange) {
  GarbagePeer peer;
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(server.Running());
  auto clients = transform({NameServer{.Addr = peer.Addr()}, NameServer{.Addr = server.Addr()}}, nullptr);
  ASSERT_EQ(clients.size(), 2u);
  // This uses up the one reply of the garbage peer, so in the group exchange below its attempt
  // stays unanswered and the other upstream has to win.
  EXPECT_FALSE(Ask(clients[0], Question("example.test.")));
  // The group still answers from the sound upstream.
  auto got = zelk::testing::RunTask([&] { return batchExchange(Context(), clients, Question("example.test.")); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(msgToIP(got->first).at(0).to_string(), "10.1.2.3");
}

// Only addresses are compared, so nothing is sent. A Net that merely begins with "tcp", such as
// "tcp-tls-not", falls through to the plain client over TCP. The dhcp client's address is empty
// because it joins those of its learned upstreams and none has been learned yet.
TEST(TransformTest, KindsAndRefusedKinds) {
  auto clients =
      transform({NameServer{.Net = "rcode", .Addr = "refused"}, NameServer{.Net = "tls", .Addr = "127.0.0.1:853"},
                 NameServer{.Net = "https", .Addr = "https://127.0.0.1/dns-query"},
                 NameServer{.Net = "quic", .Addr = "127.0.0.1:853"}, NameServer{.Net = "dhcp", .Addr = "eth0"},
                 NameServer{.Net = "tailscale", .Addr = "ts0"},
                 NameServer{.Net = "tcp-tls-not", .Addr = "127.0.0.1:53"}, NameServer{.Net = "system"}},
                nullptr);
  std::vector<std::string> addrs;
  for (auto& c : clients) addrs.push_back(c->Address());
  EXPECT_EQ(addrs,
            (std::vector<std::string>{"rcode://refused", "tls://127.0.0.1:853", "https://127.0.0.1/dns-query",
                                      "127.0.0.1:853", "", "tailscale://ts0", "tcp://127.0.0.1:53", "system()"}));
  EXPECT_EQ(newRCodeClient("teapot").error().Message(), "unsupported RCode type: teapot");
}

// Params such as ecs and disable-qtype-65 are read by wrappers only, so records differing in them
// are unequal but may share a connection. A difference in skip-cert-verify, even present against
// absent, forbids sharing.
TEST(NameServerTest, EqualAndTransportEqual) {
  struct Case {
    std::map<std::string, std::string> a, b;
    bool equal, transport;
  };
  const Case cases[] = {
      {{{"ecs", "1.2.3.0/24"}}, {{"ecs", "5.6.7.0/24"}}, false, true},
      {{{"disable-qtype-65", "true"}}, {}, false, true},
      {{{"skip-cert-verify", "true"}}, {{"skip-cert-verify", "false"}}, false, false},
      {{{"skip-cert-verify", "true"}}, {}, false, false},
      {{{"h3", "true"}, {"ecs", "1.1.1.1"}}, {{"h3", "true"}}, false, true},
      {{}, {}, true, true},
  };
  for (const auto& c : cases) {
    NameServer a{.Net = "udp", .Addr = "1.1.1.1:53", .Params = c.a};
    NameServer b{.Net = "udp", .Addr = "1.1.1.1:53", .Params = c.b};
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(a.transportEqual(b), c.transport);
    // Checked in both directions, because a param may be present on one side only.
    EXPECT_EQ(b.transportEqual(a), c.transport);
  }
  NameServer other{.Net = "udp", .Addr = "1.1.1.1:53", .ProxyName = "proxy"};
  EXPECT_FALSE(other.transportEqual(NameServer{.Net = "udp", .Addr = "1.1.1.1:53"}));
}

TEST(WrapperTest, SuppressedTypesAnswerEmptyWithoutTheUpstream) {
  auto fake = std::make_shared<FakeClient>("a", message::rcode::Success,
                                           std::vector<message::RR>{testing::ARecord("x.test.", {1, 2, 3, 4})});
  // Type 65 is HTTPS, the type asked for below.
  auto wrapped = rewrapClient(fake, {{"disable-qtype-65", "true"}});
  ASSERT_NE(wrapped, fake);
  auto https = zelk::testing::RunTask(
      [&] { return wrapped->ExchangeContext(Context(), Question("x.test.", message::type::HTTPS)); });
  ASSERT_TRUE(https);
  EXPECT_EQ(fake->calls, 0);
  EXPECT_TRUE(https->answer.empty());
  EXPECT_EQ(https->Rcode(), message::rcode::Success);
  // The wrapper makes this reply itself, so the header flags are its own work too.
  EXPECT_TRUE(https->header.authoritative && https->header.recursion_available);
  // Letters after the prefix and a value other than "true" suppress nothing.
  EXPECT_EQ(rewrapClient(fake, {{"disable-qtype-abc", "true"}, {"disable-ipv6", "1"}}), fake);
  // A reply loses the records of a suppressed type.
  auto noA =
      rewrapClient(fake, {{"disable-qtype-1", "false"}, {"disable-ipv4", "false"}, {"disable-qtype-16", "true"}});
  // Only type 16 (TXT) is suppressed here, as the other two params say "false"; the A query
  // reaches the upstream and its record is kept.
  auto a = zelk::testing::RunTask([&] { return noA->ExchangeContext(Context(), Question("x.test.")); });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answer.size(), 1u);
}

TEST(WrapperTest, ClientSubnet) {
  IPPrefix p{*netio::ParseIP("1.2.3.200"), 20};
  // Added to an existing OPT record, address cut to what the prefix covers.
  Msg q = Question("x.test.");
  q.edns = message::Edns0{};
  q.additional.push_back(testing::ARecord("y.test.", {9, 9, 9, 9}));
  ASSERT_TRUE(setEdns0Subnet(q, p, false));
  ASSERT_EQ(q.edns->options.size(), 1u);
  const std::vector<std::byte> want{std::byte{0}, std::byte{1}, std::byte{20}, std::byte{0},
                                    std::byte{1}, std::byte{2}, std::byte{0}};
  EXPECT_EQ(q.edns->options[0].code, 8);
  EXPECT_EQ(q.edns->options[0].data, want);
  // The OPT data lives in the edns field, so the additional records stay untouched.
  EXPECT_EQ(q.additional.size(), 1u);
  // An existing subnet stays unless overridden.
  IPPrefix other{*netio::ParseIP("2001:db8::1"), 128};
  EXPECT_FALSE(setEdns0Subnet(q, other, false));
  EXPECT_EQ(q.edns->options[0].data, want);
  EXPECT_TRUE(setEdns0Subnet(q, other, true));
  // Four fixed bytes plus a whole IPv6 address, as the prefix is 128 bits long.
  EXPECT_EQ(q.edns->options[0].data.size(), 4u + 16u);
  // The wrapper works on a copy; an invalid param gives the bare client.
  auto fake = std::make_shared<FakeClient>("a", 0, std::vector<message::RR>{});
  EXPECT_EQ(rewrapClient(fake, {{"ecs", "not-an-ip"}}), fake);
  auto wrapped = rewrapClient(fake, {{"ecs", "10.0.0.1"}});
  Msg plain = Question("x.test.");
  ASSERT_TRUE(zelk::testing::RunTask([&] { return wrapped->ExchangeContext(Context(), plain); }));
  EXPECT_FALSE(plain.edns);
  ASSERT_TRUE(fake->last.edns);
  // An address without a prefix length counts in full: four fixed bytes plus all four of 10.0.0.1.
  EXPECT_EQ(fake->last.edns->options.at(0).data.size(), 8u);
}

TEST(BatchExchangeTest, GroupRules) {
  using namespace std::chrono_literals;
  auto nx = std::make_shared<FakeClient>("nx", message::rcode::NameError, std::vector<message::RR>{});
  auto slow = std::make_shared<FakeClient>("slow", 0,
                                           std::vector<message::RR>{testing::ARecord("x.test.", {1, 1, 1, 1})}, 300ms);
  auto servfail = std::make_shared<FakeClient>("sf", message::rcode::ServerFailure, std::vector<message::RR>{});
  auto run = [](std::vector<ClientPtr> cs) {
    return zelk::testing::RunTask([&] { return batchExchange(Context(), cs, Question("x.test.")); });
  };
  // The slow client is listed first but needs 300 ms, so the reply that arrives first wins, not
  // the first in the list. NXDOMAIN is a valid, cacheable answer.
  auto first = run({slow, nx});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.Rcode(), message::rcode::NameError);
  EXPECT_TRUE(first->second);

  auto none = run({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "all DNS requests failed");

  auto failed = run({servfail});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");

  auto bare = *newRCodeClient("server_failure");
  // The fixed-code client comes first, so its answer returns before the slow client is even
  // started, and it is marked as not cacheable.
  auto fixed = run({bare, slow});
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(fixed->second);
  EXPECT_EQ(fixed->first.Rcode(), message::rcode::ServerFailure);
  // Behind a wrapper it is asked like any upstream, and its SERVFAIL is a failure.
  auto wrapped = rewrapClient(bare, {{"disable-qtype-65", "true"}});
  auto asUpstream = run({wrapped, nx});
  ASSERT_TRUE(asUpstream);
  EXPECT_TRUE(asUpstream->second);
  EXPECT_EQ(asUpstream->first.Rcode(), message::rcode::NameError);
}

TEST(UtilTest, LogTexts) {
  Msg r = Question("x.test.");
  r.answer.push_back(testing::ARecord("x.test.", {192, 0, 2, 1}));
  r.answer.push_back(testing::ARecord("x.test.", {192, 0, 2, 2}));
  EXPECT_EQ(msgToLogString(r), "[192.0.2.1 192.0.2.2] A");
  // Both trailing dots are removed, not just one.
  EXPECT_EQ(msgToDomain(Question("x.test..")), "x.test");
  // An HTTPS record with alpn h2,h3 and an IPv4 hint.
  Msg h = Question("x.test.", message::type::HTTPS);
  std::vector<std::byte> rdata;
  for (int b : {0, 1, 0, 0, 1, 0, 6, 2, int{'h'}, int{'2'}, 2, int{'h'}, int{'3'}, 0, 4, 0, 4, 1, 2, 3, 4}) {
    rdata.push_back(static_cast<std::byte>(b));
  }
  // The record is held as raw bytes, so the log text has to be parsed out of them.
  h.answer.push_back(message::RR{"x.test.", message::type::HTTPS, message::kClassINET, 60, message::RawData{rdata}});
  // The alpn values are printed, while the address hint appears by its key name only.
  EXPECT_EQ(msgToLogString(h), "[alpn:h2,h3;ipv4hint] HTTPS");
}

}  // namespace
}  // namespace zelk::dns
