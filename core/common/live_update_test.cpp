/*
 * Decodes small JSON updates, applies them to a hand-built configuration and checks both sides of
 * each change: the stored section and the live state. Much of that live state (log level, dialer,
 * resolver, authenticator, skip prefixes, geo updater) belongs to the process and outlasts a test,
 * unlike the local configuration and tunnel. A test that depends on a starting value therefore has
 * to set it first, and several put values back at the end.
 */
#include "core/common/live_update.h"

#include <gtest/gtest.h>

#include "kernel/adapter/proxy.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/updater/updater.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inbound/ipfilter.h"

namespace zelk::core {
namespace {

using Json = nlohmann::ordered_json;

// General and Controller are set because the functions under test dereference them, while TLS
// stays null. The tun values are filled in so that a setting left alone can be told from one that
// was overwritten.
config::Config AppliedConfig() {
  config::Config cfg;
  cfg.General = std::make_shared<config::General>();
  cfg.Controller = std::make_shared<config::Controller>();
  cfg.General->Tun.Enable = true;
  cfg.General->Tun.Stack = api::TUNStack::GVisor;
  cfg.General->Tun.Device = "utun";
  return cfg;
}

// Dereferences the result unchecked, so it is meant for texts that decode; failing ones go to
// DecodeLiveUpdate directly.
LiveUpdate Decode(const char* text) { return *DecodeLiveUpdate(Json::parse(text)); }

TEST(LiveUpdateTest, UndecodableValuesFailWithTheirOwnTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"mode": "fast"})", "invalid mode"},
      {R"({"log-level": "warn"})", "invalid log-level"},
      {R"({"find-process-mode": "sometimes"})", "invalid find process mode"},
      {R"({"tun": {"stack": "lwip"}})", "invalid tun stack"},
  };
  // These messages must match exactly, without a field path in front, because the enumeration
  // parsers' errors are passed on as they are.
  for (const auto& [text, want] : cases) {
    auto r = DecodeLiveUpdate(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
  // Here only the failure counts, not its wording: a string for a number, a number for a switch, a
  // text for a list, a text for a switch, an address without a prefix length, and an array for an
  // object.
  for (const char* text :
       {R"({"mixed-port": "7890"})", R"({"ipv6": 1})", R"({"authentication": "u:p"})", R"({"tun": {"enable": "yes"}})",
        R"({"tun": {"route-address": ["10.0.0.0"]}})", R"({"tun": []})"}) {
    EXPECT_FALSE(DecodeLiveUpdate(Json::parse(text))) << text;
  }
}

TEST(LiveUpdateTest, AbsentAndNullKeysLeaveSettingsAlone) {
  // The unknown key must neither fail the decode nor have an effect.
  LiveUpdate u = Decode(R"({"mode": null, "tun": null, "ipv6": null, "unknown": 5})");
  EXPECT_FALSE(u.mode);
  EXPECT_FALSE(u.tun);
  EXPECT_FALSE(u.ipv6);
  auto cfg = AppliedConfig();
  tunnel::Tunnel tunnel;
  // Set before the update, so that a mode written by mistake would show.
  tunnel.SetMode(tunnel::TunnelMode::Direct);
  applyGeneralUpdate(cfg, tunnel, u);
  EXPECT_EQ(tunnel.Mode(), tunnel::TunnelMode::Direct);
  EXPECT_TRUE(cfg.General->Tun.Enable);
}

TEST(LiveUpdateTest, GivenSettingsReachTheGeneralSectionAndTheLiveState) {
  auto cfg = AppliedConfig();
  tunnel::Tunnel tunnel;
  // "DEBUG" here and "info" further down both decode, so the log-level parser takes either case.
  applyGeneralUpdate(cfg, tunnel, Decode(R"({
      "mode": "Global", "log-level": "DEBUG", "find-process-mode": "Off", "ipv6": false,
      "tcp-concurrent": true, "interface-name": "eth9", "unified-delay": true,
      "mixed-port": 7891, "allow-lan": true, "sniffing": true})"));
  const auto& g = *cfg.General;
  EXPECT_EQ(g.Mode, config::TunnelMode::Global);
  EXPECT_EQ(tunnel.Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(g.LogLevel, log::LogLevel::Debug);
  EXPECT_EQ(log::Level(), log::LogLevel::Debug);
  EXPECT_EQ(tunnel.FindProcessMode(), process::FindProcessOff);
  EXPECT_TRUE(resolver::DisableIPv6.Load());
  EXPECT_TRUE(dialer::GetTcpConcurrent());
  EXPECT_EQ(dialer::GlobalInterfaceName.Load(), "eth9");
  EXPECT_TRUE(adapter::UnifiedDelay.Load());
  EXPECT_EQ(g.MixedPort, 7891);
  EXPECT_TRUE(g.AllowLan);
  EXPECT_TRUE(g.Sniffing);
  EXPECT_FALSE(tunnel.IsSniffing()) << "the document enabled no sniffer";

  // The second update turns switches back, which shows that a given false is applied and not taken
  // for an absent key.
  applyGeneralUpdate(cfg, tunnel, Decode(R"({"ipv6": true, "log-level": "info",
      "tcp-concurrent": false, "unified-delay": false})"));
  EXPECT_FALSE(resolver::DisableIPv6.Load());
  EXPECT_EQ(log::Level(), log::LogLevel::Info);
  EXPECT_FALSE(dialer::GetTcpConcurrent());
  EXPECT_FALSE(adapter::UnifiedDelay.Load());
}

TEST(LiveUpdateTest, TunEnableIsAlwaysWrittenTheRestOnlyWhenGiven) {
  auto cfg = AppliedConfig();
  tunnel::Tunnel tunnel;
  // Only the stack is given: enable falls from true to false, while the device keeps its "utun".
  applyGeneralUpdate(cfg, tunnel, Decode(R"({"tun": {"stack": "System"}})"));
  const auto& tun = cfg.General->Tun;
  EXPECT_FALSE(tun.Enable) << "enable was not given";
  EXPECT_EQ(tun.Stack, api::TUNStack::System);
  EXPECT_EQ(tun.Device, "utun");

  applyGeneralUpdate(cfg, tunnel, Decode(R"({"tun": {"enable": true, "device": "tun7",
      "dns-hijack": ["any:53"], "auto-route": false, "route-address": ["10.1.0.0/16"]}})"));
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Device, "tun7");
  EXPECT_EQ(tun.DNSHijack, (std::vector<std::string>{"any:53"}));
  EXPECT_FALSE(tun.AutoRoute);
  // The stored route list is itself optional, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(tun.RouteAddress);
  ASSERT_EQ(tun.RouteAddress->size(), 1u);
  EXPECT_EQ((*tun.RouteAddress)[0].String(), "10.1.0.0/16");
}

TEST(LiveUpdateTest, AuthenticationInstallsTheUsersAndClearsTheSkipPrefixes) {
  auto cfg = AppliedConfig();
  // The same prefix goes into the configuration and the live list, because applyAuthentication has
  // to empty both.
  const iface::Prefix skip{*netio::ParseIP("192.168.0.0"), 16};
  cfg.General->SkipAuthPrefixes = {*config::IPPrefix::Parse("192.168.0.0/16")};
  listener::inbound::SetSkipAuthPrefixes({skip});

  // The first colon ends the user name, so the password keeps its own: "s3:cret". The entry
  // without a colon yields no user but stays in the stored list, hence one user and two entries.
  applyAuthentication(cfg, {"alice:s3:cret", "nocolon"});
  auto authenticator = listener::auth::Default()->Authenticator();
  ASSERT_TRUE(authenticator);
  EXPECT_EQ(authenticator->Users(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(authenticator->Verify("alice", "s3:cret"));
  EXPECT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.General->Authentication.size(), 2u);
  EXPECT_TRUE(cfg.General->SkipAuthPrefixes.empty());
  EXPECT_TRUE(listener::inbound::SkipAuthPrefixes().empty());

  // The first call emptied both lists, so they are filled again; otherwise the check that an empty
  // entry list leaves them alone would have nothing to find.
  listener::inbound::SetSkipAuthPrefixes({skip});
  cfg.General->SkipAuthPrefixes = {*config::IPPrefix::Parse("192.168.0.0/16")};
  applyAuthentication(cfg, {});
  EXPECT_FALSE(listener::auth::Default()->Authenticator()) << "authentication off";
  EXPECT_EQ(listener::inbound::SkipAuthPrefixes().size(), 1u) << "the prefixes stay";
  EXPECT_EQ(cfg.General->SkipAuthPrefixes.size(), 1u);
  // The live list belongs to the process, so it is emptied for the tests that follow.
  listener::inbound::SetSkipAuthPrefixes({});
}

TEST(LiveUpdateTest, ControlAddressChangesOnlyWhenDifferent) {
  auto cfg = AppliedConfig();
  cfg.Controller->ExternalController = "127.0.0.1:9090";
  EXPECT_FALSE(updateControlAddress(cfg, std::nullopt));
  EXPECT_FALSE(updateControlAddress(cfg, "127.0.0.1:9090"));
  // An empty address is a given value that differs from the stored one, unlike nullopt two steps
  // above, so it counts as a change.
  EXPECT_TRUE(updateControlAddress(cfg, ""));
  EXPECT_EQ(cfg.Controller->ExternalController, "");
  // A new secret alone re-creates the servers too.
  EXPECT_FALSE(updateControlAddress(cfg, "", ""));
  EXPECT_TRUE(updateControlAddress(cfg, "", "drawn"));
  EXPECT_EQ(cfg.Controller->Secret, "drawn");
  // The secret was stored by the call before, so giving it again changes nothing.
  EXPECT_FALSE(updateControlAddress(cfg, std::nullopt, "drawn"));
}

}  // namespace
}  // namespace zelk::core

namespace zelk::core {
namespace {

TEST(LiveUpdateTest, GeoUpdaterIsReconciledOnlyOnAChange) {
  int reconciled = 0;
  auto reconcile = [&] { ++reconciled; };
  // Known starting values for the process-wide updater: the two calls that follow repeat them and
  // must not reconcile.
  updater::SetGeoAutoUpdate(false);
  updater::SetGeoUpdateInterval(24);
  EXPECT_FALSE(syncGeoUpdater(std::nullopt, 24, reconcile)) << "unchanged interval";
  EXPECT_FALSE(syncGeoUpdater(false, std::nullopt, reconcile));
  EXPECT_EQ(reconciled, 0);
  // Both values differ, yet the count goes up by one, since the callback runs once per call and
  // not per value.
  EXPECT_TRUE(syncGeoUpdater(true, 12, reconcile));
  EXPECT_EQ(reconciled, 1);
  EXPECT_TRUE(updater::GeoAutoUpdate());
  EXPECT_EQ(updater::GeoUpdateInterval(), 12);
  // Puts the updater's settings back to the starting pair.
  updater::SetGeoAutoUpdate(false);
  updater::SetGeoUpdateInterval(24);
}

}  // namespace
}  // namespace zelk::core

namespace zelk::core {
namespace {

// The controller's text fields all hold different values, so a field copied to the wrong place
// would fail a check. The first half has no TLS section and no debug level; the second adds both.
TEST(LiveUpdateTest, RouteConfigTakesTheControllerTheDebugLevelAndTheTlsSection) {
  auto cfg = AppliedConfig();
  auto& c = *cfg.Controller;
  c.ExternalController = "127.0.0.1:9090";
  c.ExternalControllerTLS = "127.0.0.1:9443";
  c.ExternalControllerUnix = "/run/ctl.sock";
  c.ExternalControllerPipe = "pipe";
  c.ExternalControllerRoutingMark = 255;
  c.Secret = "s";
  c.ExternalDohServer = "/dns-query";
  c.Cors = {{"https://ui.example"}, true};
  route::Config r = routeConfig(cfg);
  EXPECT_EQ(r.Addr, "127.0.0.1:9090");
  EXPECT_EQ(r.TLSAddr, "127.0.0.1:9443");
  EXPECT_EQ(r.UnixAddr, "/run/ctl.sock");
  EXPECT_EQ(r.PipeAddr, "pipe");
  EXPECT_EQ(r.RoutingMark, 255);
  EXPECT_EQ(r.Secret, "s");
  EXPECT_EQ(r.DohServer, "/dns-query");
  EXPECT_EQ(r.Cors.AllowOrigins, std::vector<std::string>{"https://ui.example"});
  EXPECT_TRUE(r.Cors.AllowPrivateNetwork);
  EXPECT_FALSE(r.IsDebug);
  EXPECT_EQ(r.Certificate, "") << "no tls section";

  cfg.General->LogLevel = log::LogLevel::Debug;
  cfg.TLS = std::make_shared<config::TLS>();
  cfg.TLS->Certificate = "cert.pem";
  cfg.TLS->PrivateKey = "key.pem";
  cfg.TLS->ClientAuthType = "require-and-verify";
  cfg.TLS->ClientAuthCert = "ca.pem";
  cfg.TLS->EchKey = "ech";
  // The result is a copy taken at the time of the call, so it has to be built again to show the
  // new level and certificate.
  r = routeConfig(cfg);
  EXPECT_TRUE(r.IsDebug);
  EXPECT_EQ(r.Certificate, "cert.pem");
  EXPECT_EQ(r.PrivateKey, "key.pem");
  EXPECT_EQ(r.ClientAuthType, "require-and-verify");
  EXPECT_EQ(r.ClientAuthCert, "ca.pem");
  EXPECT_EQ(r.EchKey, "ech");
}

}  // namespace
}  // namespace zelk::core
