/*
 * Checks the flow handler's decisions without a TUN device. The first two tests build a handler
 * from config text and ask it directly which destinations count as DNS to hijack and which pings
 * the stack answers. The third sends datagrams through NewPacket into a fake tunnel and compares
 * the metadata records that arrive there.
 */
#include "kernel/listener/sing_tun/handler.h"

#include <gtest/gtest.h>

#include "kernel/listener/testing/fake_tunnel.h"

namespace zelk::listener::sing_tun {
namespace {

// Every entry must parse, because the result is dereferenced unchecked. No tunnel or executor is
// set, so this handler can answer questions about addresses but cannot carry traffic.
std::shared_ptr<ListenerHandler> WithEntries(std::vector<std::string> entries) {
  ListenerHandler::Options o;
  o.dnsAddrPorts = *config::ParseDNSHijack(entries);
  o.inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
  return std::make_shared<ListenerHandler>(std::move(o));
}

TEST(TunFlowHandler, HijackEntriesMatchAsConfigured) {
  struct Case {
    std::vector<std::string> entries;
    const char* ip;
    uint16_t port;
    bool hijacked;
  } cases[] = {
      {{"0.0.0.0:53"}, "8.8.8.8", 53, true},
      {{"0.0.0.0:53"}, "2001:db8::1", 53, true},
      {{"0.0.0.0:53"}, "8.8.8.8", 5353, false},
      {{"0.0.0.0:5353"}, "1.1.1.1", 53, true},
      {{"0.0.0.0:5353"}, "0.0.0.0", 5353, true},
      {{"0.0.0.0:5353"}, "1.1.1.1", 5353, false},
      {{"10.0.0.1:53"}, "10.0.0.1", 53, true},
      {{"10.0.0.1:53"}, "10.0.0.2", 53, false},
      {{}, "198.18.0.2", 53, false},  // the built-in address is added by the listener
  };
  for (const auto& c : cases) {
    auto h = WithEntries(c.entries);
    EXPECT_EQ(h->ShouldHijackDns(*netio::ParseIP(c.ip), c.port), c.hijacked)
        << (c.entries.empty() ? "" : c.entries[0]) << " " << c.ip << ":" << c.port;
  }
}

TEST(TunFlowHandler, PingsToTheDevicePrefixAreAnsweredAndTheCopyKeepsTheRules) {
  auto h = WithEntries({"10.0.0.1:53"});
  EXPECT_TRUE(h->AnswerPing(*netio::ParseIP("198.18.0.1"), *netio::ParseIP("198.18.0.2")));
  EXPECT_FALSE(h->AnswerPing(*netio::ParseIP("198.18.0.1"), *netio::ParseIP("9.9.9.9")));
  auto redir = h->TypeMutation(api::Type::Redir);
  EXPECT_TRUE(redir->ShouldHijackDns(*netio::ParseIP("10.0.0.1"), 53));
  EXPECT_TRUE(redir->skipPingForwardingByAddr(*netio::ParseIP("198.18.0.3")));
}

// Datagrams of one flow in a row share the record built for the first; a datagram of
// another flow, or of the same flow through another handler, gets a record of its own with
// its own addresses and kind; every datagram reaches the tunnel, in order.
TEST(TunFlowHandler, AFlowsDatagramsInARowShareOneRecord) {
  testing::Loop loop;
  auto tunnel = std::make_shared<testing::FakeTunnel>(loop.Executor());
  tunnel->SetEchoUDP(false);
  ListenerHandler::Options o;
  o.tunnel = tunnel;
  o.type = api::Type::Tun;
  o.inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
  auto h = std::make_shared<ListenerHandler>(o);
  auto other = h->TypeMutation(api::Type::Redir);
  // Steps 0 to 2 are one flow, step 3 changes the destination, step 4 returns to the first one,
  // and step 5 repeats step 4 through the other handler. The raw pointers stay valid because h and
  // other live to the end of the test.
  struct Step {
    ListenerHandler* handler;
    const char* to;
  } steps[] = {{h.get(), "1.1.1.1:9000"}, {h.get(), "1.1.1.1:9000"}, {h.get(), "1.1.1.1:9000"},
               {h.get(), "1.1.1.2:9000"}, {h.get(), "1.1.1.1:9000"}, {other.get(), "1.1.1.1:9000"}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    tun::Datagram d;
    d.buffer = buf::Buffer::New(16);
    // The step's index is the payload, so a lost or reordered datagram shows up as a wrong number.
    const std::string payload = std::to_string(i);
    d.buffer.Write(std::as_bytes(std::span(payload)));
    d.source = *netio::ParseAddrPort("udp", "198.18.0.2:5000");
    d.destination = *netio::ParseAddrPort("udp", steps[i].to);
    steps[i].handler->NewPacket(std::move(d));
  }
  auto got = tunnel->UDPPackets();
  ASSERT_EQ(got.size(), std::size(steps));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].payload, std::to_string(i));
    const auto& m = *got[i].metadata;
    EXPECT_EQ(m.UDPAddr()->String(), steps[i].to) << i;
    EXPECT_EQ(m.SourceAddress(), "198.18.0.2:5000") << i;
    EXPECT_EQ(m.Type, steps[i].handler == h.get() ? api::Type::Tun : api::Type::Redir) << i;
  }
  EXPECT_EQ(got[1].metadata, got[0].metadata);
  EXPECT_EQ(got[2].metadata, got[0].metadata);
  EXPECT_NE(got[3].metadata, got[0].metadata);
  // Step 4 is compared with its predecessor only, so the test leaves open whether it gets the
  // record of step 0 again.
  EXPECT_NE(got[4].metadata, got[3].metadata);
  EXPECT_NE(got[5].metadata, got[4].metadata);
  for (auto& u : got) u.packet->Drop();
}

}  // namespace
}  // namespace zelk::listener::sing_tun
