// The OpenVPN entry's checks, decoded from configuration text as the parser does; construction
// dials nothing.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/openvpn/openvpn.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"

namespace zelk::outbound {
namespace {

// The base entry is left without its closing brace, so `rest` has to begin with a comma and hold
// flow-style pairs; the brace appended last closes the map. Parse, decode and construction
// failures come back through the same Result, so a case that broke earlier than intended shows up
// as a different message.
Result<std::shared_ptr<OpenVPN>> BuildVpn(std::string_view rest) {
  auto v = structure::ParseYaml(
      std::string("{name: v, server: 192.0.2.1, port: 1194, username: u, ca: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n"
                  "-----END CERTIFICATE-----\\n\"") +
      std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  OpenVPNOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewOpenVPN(std::move(option));
}

TEST(OpenVPNOutboundOption, ChecksAtConstruction) {
  // For the upper bound, 9223372037 times 1,000,000,000 is 9223372037000000000, just past the
  // signed 64-bit maximum 9223372036854775807, while 9223372036 would still fit as a nanosecond
  // count.
  const std::pair<std::string, std::string> cases[] = {
      {", handshake-timeout: -1", "openvpn handshake timeout must be non-negative"},
      {", tran-window: -1", "openvpn tran-window must be non-negative"},
      {", tran-window: 9223372037", "openvpn tran-window is too large"},
      {", ip-stack: {mode: system}", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {", mtu: 100", "MTU 100 is below 576, the smallest the IP stack takes"},
      {", dev: tap", "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {", proto: udp6", "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
  };
  for (const auto& [rest, error] : cases) {
    auto r = BuildVpn(rest);
    ASSERT_FALSE(r) << rest;
    EXPECT_EQ(r.error().Message(), error) << rest;
  }
  auto ok = BuildVpn(", tran-window: 0, proto: TCP, udp: false, mtu: 1400");
  ASSERT_TRUE(ok) << ok.error().Message();
  // A window of 0 is a real setting, so a separate flag tells it from a missing key.
  EXPECT_TRUE((*ok)->Config().TransitionWindowSet);
  EXPECT_EQ((*ok)->Config().Window(), std::chrono::nanoseconds(0));
  EXPECT_EQ((*ok)->Config().Proto, "tcp");
  EXPECT_TRUE((*ok)->SupportUDP());  // UDP flows are always offered
  EXPECT_EQ((*ok)->Sessions(), 0);   // nothing dialled yet
}

}  // namespace
}  // namespace zelk::outbound
