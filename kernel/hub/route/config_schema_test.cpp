/*
 * Checks how a PATCH body becomes a set of optional settings, and how its nested "tun" and
 * "tuic-server" objects are laid over a current configuration. Bodies go through
 * DecodeConfigSchema; the overlay tests then hand the decoded part and a filled-in current value
 * to pointerOrDefaultTun or pointerOrDefaultTuicServer and compare field by field. A setting that
 * was not sent must stay empty after decoding, because that is how the overlay and the route tell
 * "not sent" from "sent".
 */
#include "kernel/hub/route/config_schema.h"

#include <gtest/gtest.h>

namespace zelk::route {
namespace {

// One bad value anywhere refuses the whole body, so a caller never gets half a patch. The list
// mixes broken JSON, non-object values, wrong types without coercion ("7890" is not a port), and
// values of the right type that are out of range, such as an IPv4 prefix length of 33 where 32 is
// the maximum.
TEST(ConfigSchemaTest, WrongTypesAndUnknownNamesInvalidateTheWholeBody) {
  for (const char* body : {"",
                           "   ",
                           "{",
                           "[]",
                           "5",
                           R"({"mode": "bogus"})",
                           R"({"mode": 1})",
                           R"({"port": "7890"})",
                           R"({"port": 1.5})",
                           R"({"allow-lan": "true"})",
                           R"({"allow-lan": 1})",
                           R"({"tun": {"device": 5}})",
                           R"({"tun": {"loopback-address": ["x"]}})",
                           R"({"log-level": "warn"})",
                           R"({"find-process-mode": "never"})",
                           R"({"skip-auth-prefixes": ["10.0.0.0/33"]})",
                           R"({"lan-allowed-ips": "10.0.0.0/8"})",
                           R"({"tun": {"stack": "lwip"}})",
                           R"({"tun": {"enable": "true"}})",
                           R"({"tun": {"mtu": "1500"}})",
                           R"({"tun": 1})",
                           R"({"tuic-server": {"token": "abc"}})",
                           R"({"interface-name": 3})"}) {
    auto r = DecodeConfigSchema(body);
    // An assertion rather than an expectation, since the next line reads the error, which exists
    // only when decoding failed.
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "Body invalid") << body;
  }
}

// Decoding stops after the first complete JSON value, so the trailing text does no harm, and the
// unknown key "tcptun-config" is passed over.
TEST(ConfigSchemaTest, NamesInAnyCaseAndTrailingBytesAfterTheValue) {
  auto r = DecodeConfigSchema(
      R"({"mode": "GLOBAL", "log-level": "Debug", "find-process-mode": "OFF",
          "mixed-port": 7893, "lan-disallowed-ips": ["192.168.0.0/16", "fd00::/8"],
          "ipv6": null, "tcptun-config": "x"} trailing bytes)");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(r->LogLevel, log::LogLevel::Debug);
  EXPECT_EQ(r->FindProcessMode, process::FindProcessOff);
  EXPECT_EQ(r->MixedPort, 7893);
  ASSERT_TRUE(r->LanDisAllowedIPs);
  ASSERT_EQ(r->LanDisAllowedIPs->size(), 2u);
  EXPECT_EQ((*r->LanDisAllowedIPs)[1].String(), "fd00::/8");
  // An explicit null leaves the optional empty, exactly like the keys "port" and "tun" that were
  // not sent.
  EXPECT_FALSE(r->IPv6);
  EXPECT_FALSE(r->Port);
  EXPECT_FALSE(r->Tun);
}

TEST(ConfigSchemaTest, TunOverlayTakesEnableFromTheRequestAndKeepsKeysItHasNot) {
  config::Tun current;
  current.Enable = true;
  current.Device = "utun0";
  current.MTU = 9000;
  current.ExcludeSrcPort = std::vector<std::uint16_t>{53};
  current.Inet4Address = {*config::IPPrefix::Parse("198.18.0.1/30")};

  // With no "tun" in the request the current settings come back as they are, Enable included.
  EXPECT_EQ(pointerOrDefaultTun(std::nullopt, current).Device, "utun0");
  EXPECT_TRUE(pointerOrDefaultTun(std::nullopt, current).Enable);

  auto patch = DecodeConfigSchema(
      R"({"tun": {"device": "x", "stack": "System", "route-address": ["10.0.0.0/8"],
                  "exclude-src-port": [1], "inet4-address": ["10.9.0.1/30"]}})");
  ASSERT_TRUE(patch) << patch.error().Message();
  config::Tun merged = pointerOrDefaultTun(patch->Tun, current);
  // The request has a "tun" object without "enable", so false replaces the current true.
  EXPECT_FALSE(merged.Enable);
  EXPECT_EQ(merged.Device, "x");
  EXPECT_EQ(merged.Stack, api::TUNStack::System);
  ASSERT_TRUE(merged.RouteAddress);
  EXPECT_EQ(merged.RouteAddress->at(0).String(), "10.0.0.0/8");
  EXPECT_EQ(merged.MTU, 9000u);
  EXPECT_EQ(merged.ExcludeSrcPort, current.ExcludeSrcPort);
  EXPECT_EQ(merged.Inet4Address, current.Inet4Address);
}

TEST(ConfigSchemaTest, TuicOverlayKeepsTheSettingsWithoutAKey) {
  config::TuicServer current;
  current.Listen = "0.0.0.0:443";
  current.EchKey = "ech";
  current.MaxIdleTime = 15000;
  auto patch = DecodeConfigSchema(
      R"({"tuic-server": {"enable": true, "token": ["t"], "users": {"u": "p"}, "bbr-profile": "b",
                          "ech-key": "other"}})");
  ASSERT_TRUE(patch) << patch.error().Message();
  config::TuicServer merged = pointerOrDefaultTuicServer(patch->TuicServer, current);
  EXPECT_TRUE(merged.Enable);
  EXPECT_EQ(merged.Listen, "0.0.0.0:443");
  EXPECT_EQ(merged.Token, std::vector<std::string>{"t"});
  EXPECT_EQ(merged.Users.at("u"), "p");
  EXPECT_EQ(merged.BBRProfile, "b");
  // "ech-key" was sent as "other" and is not taken over either; Listen and MaxIdleTime stay
  // because they were not sent.
  EXPECT_EQ(merged.EchKey, "ech");
  EXPECT_EQ(merged.MaxIdleTime, 15000);
}

}  // namespace
}  // namespace zelk::route
