// The typed "shadowquic" kind: the defaults an entry is stored with, the record's completed
// values, the refusals of Listen and the UDP socket Address reports.
#include "kernel/listener/shadowquic/shadowquic.h"
#include "kernel/listener/typed/parse.h"
#include "kernel/listener/typed/shadowquic.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

// The entry gives jls-upstream and its addr but no other setting of this kind, so the values
// checked come from the option's initialisers.
TEST(ShadowQuicKindTest, EntryDefaults) {
  auto l = ParseListener(
      structure::ParseYaml("{name: s, type: shadowquic, jls-upstream: {addr: 'site.test:443'}}")->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  const auto& o = dynamic_cast<const OptionConfig<ShadowQuicOption>&>(*(*l)->Config()).option();
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h3"});
  EXPECT_TRUE(o.ZeroRTT);
  EXPECT_EQ(o.CongestionController, "bbr");
  EXPECT_EQ(o.MaxIdleTime, 30000);
  EXPECT_EQ(o.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(o.JLSUpstream.Addr, "site.test:443");
}

// An empty record stands for explicit zeros. The first two results equal the option's own
// defaults, while 32 for CWND comes from completion alone, as the option's default there is 0.
TEST(ShadowQuicKindTest, TheServerCompletesZeroValues) {
  auto c = shadowquic::Completed({});
  EXPECT_EQ(c.MaxIdleTime, 30000);
  EXPECT_EQ(c.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(c.CWND, 32);
}

// The refusals come first and leave nothing listening under the name s. Two blanks as addr show
// that whitespace does not count as an address.
TEST_F(TypedInboundTest, ShadowQuicListensOrSaysWhyNot) {
  EXPECT_EQ(ListenError("  - {name: x, type: shadowquic, listen: 127.0.0.1, jls-upstream: {addr: '  '}}", "x"),
            "shadowquic: jls-upstream.addr is required");
  EXPECT_EQ(ListenError("  - {name: x, type: shadowquic, listen: 127.0.0.1, jls-upstream: {addr: 'a:1'}, "
                        "quic-versions: [v3]}",
                        "x"),
            "unsupported QUIC version \"v3\" (supported: v1, v2)");
  // Nothing has to answer at the upstream address: the inbound binds its own socket without it.
  Apply(
      "listeners:\n  - {name: s, type: shadowquic, listen: 127.0.0.1, port: 0, "
      "users: [{username: u, password: p}], jls-upstream: {addr: '127.0.0.1:9'}}\n");
  // Only the host is checked, since port 0 lets the system choose the port.
  EXPECT_TRUE(AddressOf("s").starts_with("127.0.0.1:")) << AddressOf("s");
}

}  // namespace
}  // namespace zelk::listener::typed
