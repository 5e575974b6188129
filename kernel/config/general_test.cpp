/*
 * Runs the section parsers on small YAML documents read through UnmarshalRawConfig, so key names
 * and defaults are exercised along with the copying. Listener tests use a scoped fake parser, and
 * the IPv6 test installs its own address listers. Both hooks and the environment variable are
 * process-wide, so a test that changes them has to put them back for the tests after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/api/path.h"
#include "kernel/config/config.h"
#include "kernel/config/testing_listener.h"

namespace zelk::config {
namespace {

// A failed read is reported with EXPECT_TRUE because ASSERT macros can't be used in a function
// that returns a value; the defaults then let the caller carry on.
RawConfig Raw(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? std::move(*raw) : DefaultRawConfig();
}

TEST(GeneralSectionTest, CopiesTheSettings) {
  auto general = parseGeneral(Raw(R"(
port: 7890
socks-port: 7891
mixed-port: 7893
allow-lan: true
bind-address: 192.168.1.2
lan-disallowed-ips: [192.168.1.9/32]
mode: global
log-level: debug
ipv6: false
interface-name: eth0
routing-mark: 255
geox-url: {geoip: "https://g/ip.dat", geosite: "https://g/site.dat"}
geodata-loader: memc
find-process-mode: always
keep-alive-idle: 30
global-client-fingerprint: chrome
)"));
  // The document also sets global-client-fingerprint, so success here shows that the removed key
  // doesn't fail the parse.
  ASSERT_TRUE(general);
  EXPECT_EQ(general->Port, 7890);
  EXPECT_EQ(general->SocksPort, 7891);
  EXPECT_EQ(general->MixedPort, 7893);
  EXPECT_TRUE(general->AllowLan);
  EXPECT_EQ(general->BindAddress, "192.168.1.2");
  EXPECT_EQ(general->LanAllowedIPs.size(), 2u);  // the default 0.0.0.0/0 and ::/0
  EXPECT_EQ(general->LanDisAllowedIPs, std::vector{*IPPrefix::Parse("192.168.1.9/32")});
  EXPECT_EQ(general->Mode, TunnelMode::Global);
  EXPECT_EQ(general->LogLevel, log::LogLevel::Debug);
  EXPECT_FALSE(general->IPv6);
  EXPECT_EQ(general->Interface, "eth0");
  EXPECT_EQ(general->RoutingMark, 255);
  EXPECT_EQ(general->GeoXUrl.GeoIp, "https://g/ip.dat");
  EXPECT_EQ(general->GeoXUrl.GeoSite, "https://g/site.dat");
  EXPECT_EQ(general->GeodataLoader, "memc");
  EXPECT_EQ(general->FindProcessMode, process::FindProcessAlways);
  EXPECT_EQ(general->KeepAliveIdle, 30);
  // parseGeneral doesn't assign these two, so they keep the defaults of config::General.
  EXPECT_FALSE(general->Sniffing);
  EXPECT_TRUE(general->Authentication.empty());
}

TEST(GeneralSectionTest, ControllerNames) {
  EXPECT_TRUE(parseController(Raw("external-ui-name: a/../b")));
  for (const char* name : {"../x", "/x", ".."}) {
    auto controller = parseController(Raw(fmt::format("external-ui-name: '{}'", name)));
    ASSERT_FALSE(controller) << name;
    EXPECT_EQ(controller.error().Message(), fmt::format("external UI name is not local: {}", name));
  }
  auto outside = parseController(Raw("external-ui: /definitely/not/home"));
  // Where the environment allows this path, the refusal below can't happen, so the skip must come
  // before the assertions.
  if (api::Path().IsSafePath("/definitely/not/home")) GTEST_SKIP() << "safe-path check is off";
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), api::Path().ErrNotSafePath("/definitely/not/home").Message());
  // Only the start is compared, because the list of allowed paths that follows depends on the
  // machine.
  EXPECT_TRUE(outside.error().Message().starts_with(
      "path is not subpath of home directory or SAFE_PATHS: /definitely/not/home \n allowed paths: "));
}

TEST(GeneralSectionTest, ControllerCopiesItsKeys) {
  auto controller = parseController(Raw(R"(
external-controller: 127.0.0.1:9090
external-controller-unix: ctl.sock
secret: s3
external-controller-cors: {allow-origins: [https://a.example], allow-private-network: false}
)"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->ExternalController, "127.0.0.1:9090");
  EXPECT_EQ(controller->ExternalControllerUnix, "ctl.sock");
  EXPECT_EQ(controller->Secret, "s3");
  EXPECT_EQ(controller->Cors.AllowOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_FALSE(controller->Cors.AllowPrivateNetwork);
}

TEST(GeneralSectionTest, Listeners) {
  fakes::ScopedListenerParser fake;
  auto listeners = parseListeners(Raw(R"(
listeners:
  - {name: in-a, type: mixed, port: 1}
  - {name: in-b, type: socks, port: 2}
)"));
  ASSERT_TRUE(listeners) << listeners.error().Message();
  ASSERT_EQ(listeners->size(), 2u);
  // Looking up by name shows that the table is keyed by the listener's own name and not by its
  // position.
  EXPECT_EQ(listeners->at("in-b")->RawAddress(), "socks:2");

  // The types and ports differ, yet the entries still clash: the name alone decides.
  auto duplicate = parseListeners(Raw(R"(
listeners:
  - {name: in-a, type: mixed, port: 1}
  - {name: in-a, type: socks, port: 2}
)"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Message(), "listener in-a is the duplicate name");

  auto bad = parseListeners(Raw(R"(
listeners:
  - {name: in-a, type: mixed, port: 1}
  - {name: in-b, type: nope}
)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listener 1: unknown type nope");
}

// No fake is in scope, so this relies on no parser being left installed by another test; the
// message then comes from ParseListener's fallback.
TEST(GeneralSectionTest, ListenersWithoutAnInboundParser) {
  auto bad = parseListeners(Raw("listeners: [{name: x, type: mixed}]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listener 0: listener type is not supported: mixed");
}

TEST(GeneralSectionTest, Authentication) {
  // Four entries give three users: "abc" has no colon and is dropped, while an empty name or
  // password is kept.
  EXPECT_EQ(parseAuthentication({"a:b:c", "abc", ":p", "u:"}),
            (std::vector<AuthUser>{{"a", "b:c"}, {"", "p"}, {"u", ""}}));
}

TEST(GeneralSectionTest, IPv6Check) {
  auto with = [](std::vector<const char*> texts) {
    // The texts are captured by value because the lister runs later, inside verifyIP6, when the
    // parameter of this lambda is gone.
    SetInterfaceAddressLister([texts] {
      std::vector<IPPrefix> out;
      for (const char* t : texts) out.push_back(*IPPrefix::Parse(t));
      return Result<std::vector<IPPrefix>>(out);
    });
  };
  // An inherited true value would make verifyIP6 return before it asks the lister, and the first
  // expectation would fail.
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // Each entry fails for its own reason: IPv4, loopback, link-local, IPv4-mapped and IPv4 again.
  with({"127.0.0.1/8", "::1/128", "fe80::1/64", "::ffff:10.0.0.1/128", "192.168.1.2/24"});
  EXPECT_FALSE(verifyIP6());
  with({"fe80::1/64", "fd00::5/64"});
  EXPECT_TRUE(verifyIP6());  // unique-local counts
  with({"2001:db8::5/64"});
  EXPECT_TRUE(verifyIP6());
  // A link-local address alone would give false, so the true result below can come only from the
  // variable.
  with({"fe80::1/64"});
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(verifyIP6());
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // When the addresses can't be listed, the check gives IPv6 the benefit of the doubt.
  SetInterfaceAddressLister([] { return Result<std::vector<IPPrefix>>(Fail(Error("no list"))); });
  EXPECT_TRUE(verifyIP6());
  // Goes back to the system's interfaces; otherwise later tests in this process would keep the
  // failing lister.
  SetInterfaceAddressLister(nullptr);
}

}  // namespace
}  // namespace zelk::config
