// The construction rules of the shared layers and the settings each layer gets, for the three
// protocols, from records decoded the way the proxy parser decodes them.
#include "kernel/adapter/outbound/v2stream/layers.h"

#include <gtest/gtest.h>

#include "kernel/common/structure/value.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/transport/gun/transport.h"

namespace zelk::outbound::v2stream {
namespace {

// The VMess/VLESS record of a YAML entry.
TLSStreamOption DecodeLayersEntry(std::string_view yaml) {
  // A broken entry is reported here but does not stop the helper: gtest's ASSERT macros return
  // without a value, which a function returning a record cannot do. That is why the next condition
  // repeats the check before the map is touched, and why a default record comes back on failure.
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsMap()) << yaml;
  TLSStreamOption o;
  if (v && v->IsMap()) {
    // The struct's own kFields table drives the decoding, so a key name misspelled in that table
    // shows up as a failing test in this file.
    auto r = structure::ProxyDecoder().Decode(v->AsMap(), &o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  return o;
}

// Runs the same steps for all three protocols: decode, derive the profile, construct. The dialer
// is null because the tests only inspect construction results and settings, and none of them opens
// a connection.
Result<std::unique_ptr<Layers>> BuildLayers(Protocol protocol, std::string_view yaml) {
  auto o = DecodeLayersEntry(yaml);
  auto profile = TLSStreamProfile(protocol, o);
  // The shared record has no "sni" key and a Trojan profile must never carry an empty name, so the
  // server is filled in by hand. This has to happen before the profile is moved into New.
  if (protocol == Protocol::kTrojan) profile.ServerName = o.Server;  // Trojan's "sni" default
  return Layers::New(o, std::move(profile), nullptr);
}

// A key text that construction accepts, unlike the value "short" in the table below. No handshake
// is run with it.
constexpr const char* kRealityKey = "nHUJgh5yALIQmHWnDSVSXyDhZD4RfSm2ElsWJaEM7X4";

// Walks one table of records through construction and pins both which ones are refused and which
// complaint wins.
TEST(StreamLayers, ConstructionErrorsInStepOrder) {
  struct Case {
    Protocol protocol;
    std::string extra;  // keys after name, server and port
    std::string error;  // empty: accepted
  };
  // A fragment of YAML flow syntax, spliced in as the last key of a row. It closes only its own
  // inner map; the loop adds the outer brace.
  const std::string reality = std::string("reality-opts: {public-key: ") + kRealityKey + "}";
  // An empty jls-opts map counts as not configured, while a half-filled one is an error. The
  // exclusion message lists the configured modes in construction order, so ShadowTLS comes before
  // JLS and JLS before REALITY. ECH may be combined with REALITY and is not part of that
  // exclusion. Trojan rows need no "tls" key, and network names without a layer are accepted.
  const Case cases[] = {
      {Protocol::kVmess, "tls: true, jls-opts: {password: p}", "jls: username is required"},
      {Protocol::kVmess, "tls: true, jls-opts: {username: u}", "jls: password is required"},
      {Protocol::kVmess, "tls: true, jls-opts: {}", ""},
      {Protocol::kVless, "tls: true, shadow-tls-opts: {password: p}, " + reality,
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {Protocol::kTrojan, "shadow-tls-opts: {password: p}, jls-opts: {username: u, password: p}, " + reality,
       "security modes are mutually exclusive: ShadowTLS, JLS, REALITY"},
      {Protocol::kVless, "tls: true, ech-opts: {enable: true, config: AAA=}, " + reality, ""},
      {Protocol::kVmess, "tls: false, " + reality, "REALITY requires TLS"},
      {Protocol::kVless, "jls-opts: {username: u, password: p}", "JLS requires TLS"},
      {Protocol::kTrojan, reality, ""},
      {Protocol::kVmess, "tls: true, reality-opts: {public-key: short}", "invalid REALITY public key"},
      {Protocol::kVmess, "tls: true, ech-opts: {enable: true, config: '!!'}", "base64 decode ech config string failed"},
      {Protocol::kVmess, "tls: true, network: mekya", ""},
      {Protocol::kTrojan, "network: mkcp", ""},
      {Protocol::kVless, "network: quic", ""},
  };
  for (const auto& c : cases) {
    auto l = BuildLayers(c.protocol, "{name: n, server: example.org, port: 443, " + c.extra + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(l) << c.extra << ": " << (l ? "" : l.error().Message());
    } else {
      // Stops the whole test at the first record wrongly accepted, because the next line reads the
      // error, which exists only on failure.
      ASSERT_FALSE(l) << c.extra;
      // Compares only the beginning, so a row may leave out whatever detail follows the fixed
      // text. A message shorter than the expected one still fails, since substr then returns all
      // of it.
      EXPECT_EQ(l.error().Message().substr(0, c.error.size()), c.error) << c.extra;
    }
  }
}

// The address needs brackets so that the port's colon can be told from those of the IPv6 literal,
// but a TLS name must not have them. With no "servername" in the record, the TLS name falls back
// to the bare host.
TEST(StreamLayers, IPv6ServerIsBracketedAndTheBareHostIsTheTLSName) {
  auto l = BuildLayers(Protocol::kVmess, "{name: n, server: '2001:db8::1', port: 443, tls: true}");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*l)->TLSSettings(false).Host, "2001:db8::1");
}

// The same network name can give different results: "h2" is a layer for VLESS but plain TCP for
// Trojan, and "mekya" is known to VMess alone. A name the protocol does not know is not an error.
TEST(StreamLayers, NetworksByProtocol) {
  struct Case {
    Protocol protocol;
    const char* network;
    Network want;
  };
  const Case cases[] = {
      {Protocol::kVmess, "ws", Network::kWS},       {Protocol::kVmess, "http", Network::kHTTP},
      {Protocol::kVless, "h2", Network::kH2},       {Protocol::kVless, "grpc", Network::kGRPC},
      {Protocol::kVmess, "quic", Network::kTCP},    {Protocol::kVmess, "", Network::kTCP},
      {Protocol::kTrojan, "h2", Network::kTCP},     {Protocol::kTrojan, "http", Network::kTCP},
      {Protocol::kTrojan, "ws", Network::kWS},      {Protocol::kTrojan, "grpc", Network::kGRPC},
      {Protocol::kVmess, "mekya", Network::kMekya}, {Protocol::kVless, "mekya", Network::kTCP},
  };
  for (const auto& c : cases) {
    // The quotes make the empty name decode as an empty string; without them YAML would read the
    // missing value as null.
    auto l = BuildLayers(c.protocol, std::string("{name: n, server: s, port: 1, network: '") + c.network + "'}");
    ASSERT_TRUE(l) << c.network;
    EXPECT_EQ((*l)->network(), c.want) << c.network;
  }
}

// Checks that the certificate keys reach the TLS settings unchanged; even the two-character
// fingerprint passes construction as it stands.
TEST(StreamLayers, GeneralTLSSettings) {
  auto l = BuildLayers(Protocol::kVless,
                       "{name: n, server: s.example, port: 443, tls: true, servername: sni.example, alpn: [h3, x],"
                       " skip-cert-verify: true, name-cert-verify: other.example, fingerprint: ab,"
                       " client-fingerprint: chrome}");
  ASSERT_TRUE(l);
  auto t = (*l)->TLSSettings(false);
  EXPECT_EQ(t.Host, "sni.example");
  EXPECT_TRUE(t.SkipCertVerify);
  EXPECT_EQ(t.NameCertVerify, "other.example");
  EXPECT_EQ(t.FingerPrint, "ab");
  EXPECT_EQ(t.ClientFingerprint, "chrome");
  EXPECT_EQ(t.NextProtos, (std::vector<std::string>{"h3", "x"}));
  // HTTP/2 framing needs "h2" negotiated, so the flag replaces the configured list [h3, x] instead
  // of adding to it.
  EXPECT_EQ((*l)->TLSSettings(true).NextProtos, (std::vector<std::string>{"h2"}));

  // Without an "alpn" key Trojan offers its own default pair, and the name is the one the helper
  // put into the profile.
  auto trojan = BuildLayers(Protocol::kTrojan, "{name: n, server: s.example, port: 443}");
  ASSERT_TRUE(trojan);
  EXPECT_EQ((*trojan)->TLSSettings(false).NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ((*trojan)->TLSSettings(false).Host, "s.example");
}

// Two names are kept apart here: the WebSocket config keeps the server's host and port, while the
// TLS name is taken from the Host header when "servername" is absent. Header names are brought to
// canonical case, so "hOsT" is found as "Host" and "x-a" as "X-A".
TEST(StreamLayers, WebsocketTLSNameFollowsTheHostHeader) {
  auto l = BuildLayers(Protocol::kVmess,
                       "{name: n, server: s.example, port: 8443, tls: true, network: ws,"
                       " ws-opts: {path: /p, headers: {hOsT: cdn.example, x-a: b}, max-early-data: 9}}");
  ASSERT_TRUE(l);
  auto plan = (*l)->WebsocketSettings();
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->PreTLS);
  EXPECT_EQ(plan->Config.Host, "s.example");
  EXPECT_EQ(plan->Config.Port, "8443");
  EXPECT_EQ(plan->Config.Path, "/p");
  EXPECT_EQ(plan->Config.MaxEarlyData, 9);
  EXPECT_EQ(plan->Config.Headers.at("Host"), (std::vector<std::string>{"cdn.example"}));
  EXPECT_EQ(plan->Config.Headers.at("X-A"), (std::vector<std::string>{"b"}));
  // Guards the two lines below, which dereference the TLS settings.
  ASSERT_TRUE(plan->Config.TLS);
  EXPECT_EQ(plan->Config.TLSConfig->ServerName, "cdn.example");
  EXPECT_EQ(plan->Config.TLSConfig->NextProtos, (std::vector<std::string>{"http/1.1"}));
}

// With JLS the security layer moves in front of the upgrade and the WebSocket's own TLS is off, so
// the connection is not wrapped twice. ECH is left out of that front layer, and the configured
// "h2" gives way to "http/1.1", which the upgrade request is written in. A REALITY record is
// accepted too, but its plan has no front layer and uses the WebSocket's ordinary TLS.
TEST(StreamLayers, WebsocketLookAlikeRunsFirstAndRealityIsNotApplied) {
  auto jls = BuildLayers(Protocol::kVless,
                         "{name: n, server: s.example, port: 443, tls: true, network: ws, alpn: [h2],"
                         " jls-opts: {username: u, password: p}, ech-opts: {enable: true, config: AAA=}}");
  ASSERT_TRUE(jls);
  auto plan = (*jls)->WebsocketSettings();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->PreTLS);
  EXPECT_TRUE(plan->PreTLS->JLS);
  EXPECT_FALSE(plan->PreTLS->ECH);
  EXPECT_EQ(plan->PreTLS->NextProtos, (std::vector<std::string>{"http/1.1"}));
  EXPECT_FALSE(plan->Config.TLS);

  auto reality = BuildLayers(Protocol::kTrojan, std::string("{name: n, server: s.example, port: 443, network: ws,"
                                                            " reality-opts: {public-key: ") +
                                                    kRealityKey + "}}");
  ASSERT_TRUE(reality);
  auto rplan = (*reality)->WebsocketSettings();
  ASSERT_TRUE(rplan);
  EXPECT_FALSE(rplan->PreTLS);
  EXPECT_TRUE(rplan->Config.TLS);
  EXPECT_EQ(rplan->Config.TLSConfig->NextProtos, (std::vector<std::string>{"http/1.1"}));
}

// From the same entry VLESS gets a Host and a User-Agent header filled in, while VMess sends no
// extra headers.
TEST(StreamLayers, WebsocketWithoutTLSCamouflagesOnlyVless) {
  const char* entry = "{name: n, server: s.example, port: 80, network: ws}";
  auto vless = BuildLayers(Protocol::kVless, entry);
  ASSERT_TRUE(vless);
  auto plan = (*vless)->WebsocketSettings();
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Config.TLS);
  ASSERT_TRUE(plan->Config.Headers.contains("Host"));
  // Only a non-empty value is required, so the test does not depend on which host is chosen.
  EXPECT_NE(plan->Config.Headers.at("Host").front(), "");
  EXPECT_TRUE(plan->Config.Headers.contains("User-Agent"));

  auto vmess = BuildLayers(Protocol::kVmess, entry);
  ASSERT_TRUE(vmess);
  EXPECT_TRUE((*vmess)->WebsocketSettings()->Config.Headers.empty());
}

// The placeholder fills only an empty host list; a configured list is kept as given and in order.
// The second record also shows that h2 is accepted without TLS.
TEST(StreamLayers, H2GetsThePlaceholderHost) {
  auto l = BuildLayers(Protocol::kVmess, "{name: n, server: s, port: 1, tls: true, network: h2, h2-opts: {path: /x}}");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->H2Options().Host, (std::vector<std::string>{kH2PlaceholderHost}));
  auto given = BuildLayers(Protocol::kVmess, "{name: n, server: s, port: 1, network: h2, h2-opts: {host: [a, b]}}");
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->H2Options().Host, (std::vector<std::string>{"a", "b"}));
}

// The client exists as soon as construction succeeds, before any stream is opened, and closing it
// unused reports no error. GunClient returns a borrowed pointer that is valid only while the
// Layers object lives.
TEST(StreamLayers, GrpcClientIsBuiltOnceAtConstruction) {
  auto l = BuildLayers(Protocol::kVless, "{name: n, server: s, port: 1, network: grpc}");
  ASSERT_TRUE(l);
  EXPECT_NE((*l)->GunClient(), nullptr);
  auto tcp = BuildLayers(Protocol::kVless, "{name: n, server: s, port: 1}");
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)->GunClient(), nullptr);
  EXPECT_TRUE((*l)->Close());
}

TEST(StreamLayers, ConnectErrorText) {
  auto vmess = BuildLayers(Protocol::kVmess, "{name: n, server: 192.0.2.1, port: 443}");
  ASSERT_TRUE(vmess);
  auto e = (*vmess)->ConnectError(Error("dial tcp 192.0.2.1:443: i/o timeout", ErrorKind::kTimeout));
  EXPECT_EQ(e.Message(), "192.0.2.1:443 connect error: dial tcp 192.0.2.1:443: i/o timeout");
  // VMess keeps the cause as text only, so callers cannot reach the original error through the
  // result.
  EXPECT_EQ(e.Cause(), nullptr);
  auto trojan = BuildLayers(Protocol::kTrojan, "{name: n, server: 192.0.2.1, port: 443}");
  ASSERT_TRUE(trojan);
  auto w = (*trojan)->ConnectError(Error("boom", ErrorKind::kTimeout));
  EXPECT_EQ(w.Message(), "192.0.2.1:443 connect error: boom");
  // The attached cause lets a caller still recognise a timeout behind Trojan's wrapper.
  EXPECT_TRUE(w.Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace zelk::outbound::v2stream
