// The settings a "trusttunnel" entry turns into and the refusals of the record.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trusttunnel/trusttunnel.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound {
namespace {

// The text in rest is pasted inside the braces, so it must be empty or begin with a comma, as in
// ", quic: true". The required keys are already present, which leaves each test to state what
// differs.
Result<std::shared_ptr<TrustTunnel>> BuildTrustTunnel(std::string_view rest) {
  auto v = structure::ParseYaml("{name: t, server: tt.example, port: 443, username: u, password: pw" +
                                std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  TrustTunnelOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewTrustTunnel(std::move(option));
}

TEST(TrustTunnelOutboundOption, Defaults) {
  auto t = BuildTrustTunnel("");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->TLS().Host, "tt.example");
  EXPECT_EQ((*t)->TLS().NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*t)->Pool().MaxConnections(), 8);
  EXPECT_EQ((*t)->Pool().MinStreams(), 5);
  EXPECT_FALSE((*t)->SupportUDP());
  EXPECT_TRUE((*t)->SupportUOT());
}

TEST(TrustTunnelOutboundOption, Refusals) {
  EXPECT_EQ(BuildTrustTunnel(", alpn: [http/1.1]").error().Message(), "require alpn h2");
  EXPECT_EQ(BuildTrustTunnel(", quic: true, alpn: [h2]").error().Message(), "require alpn h3");
  // The same entry without "alpn" passes, because an empty list is filled with h3 under QUIC.
  auto h3 = BuildTrustTunnel(", quic: true");
  ASSERT_TRUE(h3) << h3.error().Message();
  EXPECT_EQ((*h3)->TLS().NextProtos, std::vector<std::string>{"h3"});
  auto t = BuildTrustTunnel(", sni: front.example, udp: true, max-connections: 2");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->TLS().Host, "front.example");
  EXPECT_TRUE((*t)->SupportUDP());
  EXPECT_EQ((*t)->Pool().MaxConnections(), 2);
  // Setting max-connections alone switches off the default minimum of 5 seen in Defaults; it does
  // not keep it beside the new limit.
  EXPECT_EQ((*t)->Pool().MinStreams(), 0);
}

}  // namespace
}  // namespace zelk::outbound
