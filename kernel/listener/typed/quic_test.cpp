// The typed "tuic" and "hysteria2" kinds: the defaults an entry is stored with, the relay size
// the TUIC server takes, the refusals of Listen, and the UDP sockets Address reports.
#include "kernel/listener/tuic/tuic.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/parse.h"
#include "kernel/listener/typed/quic.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

TEST(QuicKindsTest, TuicEntryDefaults) {
  auto l = ParseListener(structure::ParseYaml("{name: t, type: tuic, certificate: '', private-key: ''}")->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  const auto& o = dynamic_cast<const OptionConfig<TuicOption>&>(*(*l)->Config()).option();
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(o.MaxIdleTime, 15000);
  EXPECT_EQ(o.AuthenticationTimeout, 1000);
  EXPECT_EQ(o.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(o.CongestionController, "bbr");
}

TEST(QuicKindsTest, TuicRelaySizeFitsTheDatagramFrame) {
  struct Case {
    std::vector<std::string> token;
    int64_t relay, frame, size;
  } cases[] = {
      {{}, 0, 1400, 1400 - 29},       // version 5 header with an IPv6 target
      {{"t"}, 0, 1400, 1400 - 27},    // version 4
      {{}, 1000, 1029, 1000},         // small enough: kept
      {{}, 1371, 1400, 1371},         // exactly at the cap
  };
  for (const auto& c : cases) {
    config::TuicServer s;
    s.Token = c.token;
    s.MaxUdpRelayPacketSize = c.relay;
    auto done = tuic::Completed(s);
    EXPECT_EQ(done.MaxDatagramFrameSize, c.frame) << c.relay;
    EXPECT_EQ(done.MaxUdpRelayPacketSize, c.size) << c.relay;
    EXPECT_EQ(done.MaxIdleTime, 15000);
    EXPECT_EQ(done.AuthenticationTimeout, 1000);
    EXPECT_EQ(done.CWND, 32);
  }
}

TEST_F(TypedInboundTest, QuicKindsRefuseWhatTheyCannotServe) {
  const std::string hy = "listeners:\n  - {name: x, type: hysteria2, listen: 127.0.0.1, certificate: '', private-key: ''";
  struct Case {
    std::string entry, error;
  } cases[] = {
      {hy + ", obfs: salamander}", "missing obfs password"},
      {hy + ", obfs: Salamander, obfs-password: p}", "unknown obfs type: Salamander"},
      {hy + ", masquerade: 'ftp://example.test/'}", "unknown masquerade URL scheme: ftp"},
      {hy + ", masquerade: 'http://[::1'}", "parse masquerade URL"},
      {hy + ", masquerade: 'https://example.test/'}", "masquerade https is unavailable in this kernel's hysteria2 inbound"},
      {hy + ", realm-opts: {enable: true, server-url: 'https://r.test'}}",
       "realm-opts is unavailable in this kernel's hysteria2 inbound"},
      {hy + ", client-auth-type: require-any}", "client-auth is unavailable in this kernel's QUIC server"},
      {"listeners:\n  - {name: x, type: tuic, listen: 127.0.0.1, certificate: nope, private-key: nope}",
       "parse certificate failed"},
  };
  for (const auto& c : cases) {
    auto lines = LogLinesOf([&] { Apply(c.entry); });
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with("Listener x listen err: " + c.error);
    })) << c.error;
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

TEST_F(TypedInboundTest, QuicKindsReportTheirUdpSockets) {
  Apply("listeners:\n"
        "  - {name: h, type: hysteria2, listen: 127.0.0.1, port: 0, certificate: '', private-key: ''}\n"
        "  - {name: t, type: tuic, listen: 127.0.0.1, port: 0, token: [x], certificate: '', private-key: ''}\n");
  for (const char* name : {"h", "t"}) {
    const std::string addr = AddressOf(name);
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << name << " " << addr;
    EXPECT_NE(addr, "127.0.0.1:0") << name;
  }
}

}  // namespace
}  // namespace zelk::listener::typed
