// What the Hysteria outbound settles from its entry: rates from up/down or the Mbit/s keys,
// the protocol, the authentication bytes, windows and the refusals in their order.
#include "kernel/adapter/outbound/hysteria/hysteria.h"

#include <gtest/gtest.h>

#include "kernel/common/structure/decoder.h"

namespace zelk::outbound {
namespace {

// Takes an entry through the same decoder and factory as a real one and returns the factory's
// refusal to the test instead of failing on it.
Result<std::shared_ptr<Hysteria>> Make(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v);
  HysteriaOption o;
  if (auto d = structure::ProxyDecoder().Decode(v->AsMap(), &o); !d) return Fail(d.error());
  return NewHysteria(std::move(o));
}

TEST(HysteriaOutbound, SettlesItsOptions) {
  // Rates and protocol are each given twice with different values, to pin down which key wins.
  auto h = Make(
      "{name: h, server: s.test, port: 443, up: 10 Mbps, down: 20, up-speed: 20, auth-str: abc, "
      "protocol: faketcp, obfs-protocol: udp, recv-window: 1000}");
  ASSERT_TRUE(h) << h.error().Message();
  const auto& s = (*h)->Settings();
  EXPECT_EQ(s.send_bps, 2'500'000u);  // up-speed wins
  EXPECT_EQ(s.recv_bps, 2'500'000u);  // a bare 20 is Mbps
  EXPECT_EQ(s.protocol, "udp");       // obfs-protocol wins
  EXPECT_EQ(s.auth, "abc");
  // recv-window-conn is absent, so the stream window is the default; the 1000 of recv-window goes
  // to the connection window.
  EXPECT_EQ(s.stream_window, 15728640u);
  EXPECT_EQ(s.connection_window, 1000u);
  EXPECT_EQ(s.hop_interval, 10);

  // Both authentication keys are set: the result has to be the decoded auth, not the "x" of
  // auth-str. The ports come out in the order of the list, unsorted, with 443 last.
  auto b64 =
      Make("{name: h, server: s.test, port: 443, up: 1, down: 1, auth: YWJj, auth-str: x, ports: '1000-1002,443'}");
  ASSERT_TRUE(b64) << b64.error().Message();
  EXPECT_EQ((*b64)->Settings().auth, "abc");
  EXPECT_EQ((*b64)->Settings().hop_ports, (std::vector<uint16_t>{1000, 1001, 1002, 443}));
}

// The first entry shows that up-speed doesn't replace a missing up. The last has valid rates
// because the protocol is checked after them, and shows that protocol names are case-sensitive.
TEST(HysteriaOutbound, Refusals) {
  struct Case {
    const char* entry;
    const char* error;
  } cases[] = {
      {"{name: h, server: s, port: 1, down: 1, up-speed: 20}", "invaild upload speed: "},
      {"{name: h, server: s, port: 1, up: 1, down: fast}", "invaild download speed: fast"},
      {"{name: h, server: s, port: 1, up: 1, down: 1, auth: '%%%'}", ""},
      {"{name: h, server: s, port: 1, up: 1, down: 1, protocol: UDP}", "unsupported protocol: UDP"},
  };
  for (const auto& c : cases) {
    auto h = Make(c.entry);
    // An entry that is accepted has to stop the test here, as the next line reads the error.
    ASSERT_FALSE(h) << c.entry;
    EXPECT_TRUE(h.error().Message().starts_with(c.error)) << h.error().Message();
  }
}

}  // namespace
}  // namespace zelk::outbound
