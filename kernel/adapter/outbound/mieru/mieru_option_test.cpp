// The mieru entry's checks in their order, with the wrapping texts of construction, and the
// address and profile built from a valid entry.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/mieru/mieru.h"
#include "kernel/adapter/parser.h"

namespace zelk::outbound {
namespace {

// Takes an entry the way a config file would: YAML, then the proxy decoder, then NewMieru. Errors
// of the first two stages come back without the prefixes of NewMieru, so a typo in a test entry
// can't pass for a failed check.
Result<std::shared_ptr<Mieru>> BuildMieruEntry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  MieruOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewMieru(std::move(option));
}

// The outer half is added by NewMieru and the inner half by buildMieruClientConfig, so a message
// that starts with both came from validateMieruOption.
constexpr const char* kWrap = "failed to build mieru client config: failed to validate mieru option: ";

// Each entry breaks one rule and keeps the rest, which also shows that the checks ahead of it let
// a good value through. A new check needs an entry here with its full text.
TEST(MieruOutboundOption, ChecksInOrder) {
  struct {
    std::string entry, error;
  } cases[] = {
      {"{name: '', server: s, port: 1, transport: TCP, username: u, password: p}", "name is empty"},
      {"{name: m, server: '', port: 1, transport: TCP, username: u, password: p}", "server is empty"},
      {"{name: m, server: s, transport: TCP, username: u, password: p}", "either port or port-range must be set"},
      {"{name: m, server: s, port: 443, port-range: 2000-3000, transport: TCP, username: u, password: p}",
       "port and port-range cannot be set at the same time"},
      {"{name: m, server: s, port: 70000, transport: TCP, username: u, password: p}",
       "port must be between 1 and 65535"},
      {"{name: m, server: s, port-range: '2000', transport: TCP, username: u, password: p}",
       "invalid port-range format"},
      {"{name: m, server: s, port-range: 0-10, transport: TCP, username: u, password: p}",
       "begin port must be between 1 and 65535"},
      {"{name: m, server: s, port-range: 10-70000, transport: TCP, username: u, password: p}",
       "end port must be between 1 and 65535"},
      {"{name: m, server: s, port-range: 3000-2000, transport: TCP, username: u, password: p}",
       "begin port must be less than or equal to end port"},
      {"{name: m, server: s, port: 1, transport: tcp, username: u, password: p}", "transport must be TCP or UDP"},
      {"{name: m, server: s, port: 1, transport: TCP, username: '', password: p}", "username is empty"},
      {"{name: m, server: s, port: 1, transport: TCP, username: u, password: ''}", "password is empty"},
      {"{name: m, server: s, port: 1, transport: TCP, username: u, password: p, multiplexing: HIGH}",
       "invalid multiplexing level: HIGH"},
      {"{name: m, server: s, port: 1, transport: TCP, username: u, password: p, handshake-mode: FAST}",
       "invalid handshake mode: FAST"},
  };
  for (const auto& c : cases) {
    auto m = BuildMieruEntry(c.entry);
    ASSERT_FALSE(m) << c.entry;
    // The whole message is compared, prefixes included, so rewording any layer fails the test.
    EXPECT_EQ(m.error().Message(), kWrap + c.error) << c.entry;
  }
}

TEST(MieruOutboundOption, AValidEntry) {
  auto m = BuildMieruEntry(
      "{name: m, server: '::1', port-range: 2000-3000, transport: TCP, udp: true, username: u, password: p, "
      "multiplexing: MULTIPLEXING_HIGH, handshake-mode: HANDSHAKE_NO_WAIT}");
  ASSERT_TRUE(m) << m.error().Message();
  // The address shows the first port of the range, and JoinHostPort puts the IPv6 literal in
  // brackets: '::1' with 2000-3000 gives [::1]:2000.
  EXPECT_EQ((*m)->Addr(), "[::1]:2000");
  EXPECT_EQ((*m)->Type(), api::AdapterType::Mieru);
  EXPECT_TRUE((*m)->SupportUDP());
  // True for every mieru adapter; unlike SupportUDP it doesn't depend on the entry.
  EXPECT_TRUE((*m)->SupportUOT());
  // Started lazily: not before the first dial.
  EXPECT_FALSE((*m)->ClientRunning());
  // The client hasn't run yet, so this takes the early return of Close, which counts as success.
  EXPECT_TRUE((*m)->Close());
}

// Two values that are refused at different stages. The UDP transport passes validation and is
// turned down by the client's Store, so its message has the "failed to store" prefix; a traffic
// pattern is already stopped by validation and carries kWrap.
TEST(MieruOutboundOption, WhatThisClientDoesNotServe) {
  auto udp = BuildMieruEntry("{name: m, server: s, port: 1, transport: UDP, username: u, password: p}");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(),
            "failed to store mieru client config: mieru: the UDP transport is not available in this kernel");
  auto pattern = BuildMieruEntry(
      "{name: m, server: s, port: 1, transport: TCP, username: u, password: p, "
      "traffic-pattern: CAESAg==}");
  ASSERT_FALSE(pattern);
  // The pattern is printed with {:?}, which is where the quotes around it in the message come
  // from.
  EXPECT_EQ(pattern.error().Message(),
            std::string(kWrap) +
                "failed to decode traffic pattern \"CAESAg==\": traffic patterns are not available "
                "in this kernel's mieru client");
}

// Goes through the general parser, which picks the adapter by the type key that the other entries
// leave out. It covers only that choice, as the values are checked above.
TEST(MieruOutboundOption, TheParserBuildsIt) {
  auto v = structure::ParseYaml("{name: m, type: mieru, server: s, port: 1, transport: TCP, username: u, password: p}");
  ASSERT_TRUE(v);
  auto p = adapter::ParseProxy(v->AsMap(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::Mieru);
}

}  // namespace
}  // namespace zelk::outbound
