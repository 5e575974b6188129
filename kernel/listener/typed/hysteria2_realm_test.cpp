/*
 * Tests a realm inbound in two ways: applied from a YAML document and driven by curl over TLS, and
 * built straight from an option record whose broken name pattern has to be reported by Listen.
 */
#include "kernel/listener/typed/hysteria2_realm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

TEST_F(TypedInboundTest, Hysteria2RealmServesItsAPIOverTLS) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair) << pair.error().Message();
  // The PEM lines are indented by six spaces because a YAML block scalar must sit deeper than its
  // key, here at four.
  Apply(
      "listeners:\n  - name: rv\n    type: hysteria2-realm\n    listen: 127.0.0.1\n    token: shared-token\n"
      "    max-realms-per-ip: 1\n    certificate: |\n" +
      Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6));
  ASSERT_EQ(listener::InboundListeners().size(), 1u);
  const std::string url = "https://" + AddressOf("rv");
  const std::string post =
      "-k -X POST -H 'Authorization: Bearer shared-token' --data-binary "
      "'{\"addresses\":[\"192.0.2.1:443\"]}' ";
  // This registration uses up the single realm allowed per address, so the order matters: the next
  // one comes from the same loopback address and is refused.
  auto reg = Curl(post + url + "/v1/first");
  ASSERT_EQ(reg.status, 0) << reg.out;
  auto body = nlohmann::json::parse(reg.out, nullptr, false);
  EXPECT_EQ(body.value("ttl", 0), 60) << reg.out;
  EXPECT_EQ(body.value("session_id", "").size(), 32u) << reg.out;
  // The configured per-IP limit holds.
  EXPECT_EQ(Curl(post + url + "/v1/second").out,
            "{\"error\":\"ip_limit_reached\",\"message\":\"per-ip realm limit reached\"}\n");
  // Plain HTTP gets no answer from a TLS listener.
  EXPECT_NE(Curl(post + "http://" + AddressOf("rv") + "/v1/third").status, 0);
}

TEST_F(TypedInboundTest, Hysteria2RealmRefusesABadNamePattern) {
  Hysteria2RealmOption o;
  o.NameStr = "bad";
  o.Listen = "127.0.0.1";
  o.Token = "t";
  // The group is never closed. Construction still succeeds, and the error appears once Listen
  // runs.
  o.RealmNamePattern = "(x";
  auto parsed = NewHysteria2Realm(o);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto r = (*parsed)->Listen(rig_.Tunnel());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid realm name pattern \"(x\": ")) << r.error().Message();
}

}  // namespace
}  // namespace zelk::listener::typed
