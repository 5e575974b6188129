/*
 * Fills some fields of an otherwise default settings struct and checks the JSON built from it: key
 * order first, then enum names, lists and nested objects.
 */
#include "kernel/hub/route/general_json.h"

#include <gtest/gtest.h>

namespace zelk::route {
namespace {

TEST(GeneralJsonTest, KeysInTheirOrderWithNamesForModesAndLevels) {
  config::General g;
  g.MixedPort = 7890;
  g.Mode = config::TunnelMode::Global;
  g.LogLevel = log::LogLevel::Warning;
  g.FindProcessMode = process::FindProcessOff;
  g.Authentication = {"alice"};
  g.LanAllowedIPs = {*config::IPPrefix::Parse("10.0.0.0/8")};
  g.Tun.Device = "utun";
  g.TuicServer.Listen = "[::]:8443";
  g.GeoXUrl.Mmdb = "https://example.test/country.mmdb";

  const auto j = GeneralJson(g);
  // An ordered_json iterates in insertion order, so the collected keys show the order in which
  // they were written; a plain json object would hand them back sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 37u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun"}));
  EXPECT_EQ(keys.back(), "disable-keep-alive");
  EXPECT_EQ(j["mixed-port"], 7890);
  EXPECT_EQ(j["mode"], "global");
  EXPECT_EQ(j["log-level"], "warning");
  EXPECT_EQ(j["find-process-mode"], "off");
  EXPECT_EQ(j["authentication"], nlohmann::ordered_json::array({"alice"}));
  EXPECT_EQ(j["lan-allowed-ips"], nlohmann::ordered_json::array({"10.0.0.0/8"}));
  EXPECT_EQ(j["tun"]["device"], "utun");
  EXPECT_EQ(j["tun"]["enable"], false);
  EXPECT_EQ(j["tuic-server"]["listen"], "[::]:8443");
  // Of the TUIC settings just Listen was given, and then the key has to be absent, not null or an
  // empty list.
  EXPECT_FALSE(j["tuic-server"].contains("token"));
  EXPECT_EQ(j["geox-url"]["mmdb"], "https://example.test/country.mmdb");
}

}  // namespace
}  // namespace zelk::route
