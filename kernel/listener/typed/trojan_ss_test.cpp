// The typed Trojan inbound's Shadowsocks layer, with our Trojan outbound (ss-opts) as the
// client over TLS: the origin's answer comes back through both; a client without the layer,
// or with another layer password, gets nothing through.
#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

std::string FetchThroughTrojan(Rig& rig, const std::string& entry, int originPort, const std::string& path) {
  return FetchThroughOutbound<outbound::TrojanOption>(rig, entry, &outbound::NewTrojan, originPort, path);
}

TEST_F(TypedInboundTest, TrojanShadowsocksLayerWithOurOutbound) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format(
      "listeners:\n  - name: tss\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
      "    users: [{{password: tro-pass}}]\n    ss-option: {{enabled: true, method: aes-128-gcm, password: ss-pass}}\n"
      "    certificate: |\n{}    private-key: |\n{}",
      port, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
  ASSERT_FALSE(AddressOf("tss").empty());
  const std::string head = fmt::format(
      "{{name: t, type: trojan, server: 127.0.0.1, port: {}, password: tro-pass, skip-cert-verify: true, sni: "
      "inbound.test",
      port);
  EXPECT_EQ(FetchThroughTrojan(rig_, head + ", ss-opts: {enabled: true, method: aes-128-gcm, password: ss-pass}}",
                               origin_.Port(), "/ss-layer"),
            "origin:/ss-layer");
  EXPECT_NE(FetchThroughTrojan(rig_, head + "}", origin_.Port(), "/plain"), "origin:/plain");
  EXPECT_NE(FetchThroughTrojan(rig_, head + ", ss-opts: {enabled: true, method: aes-128-gcm, password: other}}",
                               origin_.Port(), "/other"),
            "origin:/other");
  // The layer alone allows plain text; without a password it is refused.
  auto lines = LogLinesOf([&] {
    Apply(
        "listeners: [{name: tss, type: trojan, listen: 127.0.0.1, users: [{password: p}], ss-option: {enabled: "
        "true}}]");
  });
  EXPECT_TRUE(
      std::ranges::any_of(lines, [](const std::string& l) { return l == "Listener tss listen err: empty password"; }));
  Apply(
      "listeners: [{name: tss, type: trojan, listen: 127.0.0.1, users: [{password: p}], ss-option: {enabled: true, "
      "password: x}}]");
  EXPECT_FALSE(AddressOf("tss").empty());
}

}  // namespace
}  // namespace zelk::listener::typed
