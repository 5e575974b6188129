/*
 * Feeds YAML option blocks for ECH, REALITY, ShadowTLS, JLS, Restls and TLSMirror through the same
 * decoder and checks the configs that come out. Each text goes through Decode into an options
 * struct, whose Parse or Build method turns it into the config that is compared. Parse treats a
 * block that is switched off or left unset as success with nothing inside, and rejects bad input
 * with an error whose wording is pinned here. The table tests walk rows where a non-empty error
 * text marks a row that must fail. The tests share no mutable state, so they can run in any order.
 */
#include "kernel/adapter/outbound/tls_options.h"

#include <gtest/gtest.h>

#include "kernel/common/structure/value.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

// Keys that the YAML leaves out keep whatever T's own initialisers gave them, so a test sees the
// same defaults as a user who omits the key. The checks are EXPECT because gtest's ASSERT macros
// return void, which a function returning T cannot do.
template <class T>
T Decode(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v) << yaml;
  T opt;
  auto r = structure::ProxyDecoder().Decode(*v, &opt);
  EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().Message());
  return opt;
}

TEST(ECHOptions, ParseTable) {
  // The config itself is valid here, so the null result can only come from enable being false: the
  // switch wins over the data.
  auto off = Decode<ECHOptions>("enable: false\nconfig: AAEC");
  auto r = off.Parse();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);

  auto fixed = Decode<ECHOptions>("enable: true\nconfig: AAEC");
  auto f = fixed.Parse();
  ASSERT_TRUE(f && *f);
  // The config list is handed out by a coroutine even when it is fixed in the options, so the test
  // has to run a task to see it.
  auto list = zelk::testing::RunTask([&]() -> ech::Task<Result<ech::ConfigList>> {
    co_return co_await (*f)->GetEncryptedClientHelloConfigList(Context::Background(), "any.example");
  });
  ASSERT_TRUE(list);
  // AAEC is base64 for the three bytes 0, 1, 2. They come back as they are, so the list's contents
  // are not checked at this stage.
  EXPECT_EQ(*list, (ech::ConfigList{0, 1, 2}));

  auto bad = Decode<ECHOptions>("enable: true\nconfig: '%%%'").Parse();
  ASSERT_FALSE(bad);
  // Only the prefix is compared, which leaves the decoder free to word its own part of the
  // message.
  EXPECT_TRUE(bad.error().Message().starts_with("base64 decode ech config string failed: ")) << bad.error().Message();

  // Enabled without a config is valid too and still yields a non-null object. No list is requested
  // from it, so the test needs no name lookup.
  auto lookup = Decode<ECHOptions>("enable: true\nquery-server-name: ech.example").Parse();
  ASSERT_TRUE(lookup && *lookup);
}

// 32 bytes 0x01..0x20 in URL-safe base64 without padding.
constexpr std::string_view kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

TEST(RealityOptions, ParseTable) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: success
    std::array<uint8_t, 8> shortID{};
  };
  const std::string key = std::string("public-key: ") + std::string(kKey) + "\n";
  // A short ID is hex for at most 8 bytes and is padded with zeros on the right: a1b2 becomes a1
  // b2 and six zeros. Seventeen digits fail as an odd count ("short ID"), while eighteen decode to
  // 9 bytes and fail on length ("short id"), so the letter case tells the two paths apart. The bad
  // keys are, in order, one with padding, one of 31 bytes, and one with "+", which the URL-safe
  // alphabet lacks.
  const Case cases[] = {
      {key + "short-id: 0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {key + "short-id: a1b2", "", {0xa1, 0xb2, 0, 0, 0, 0, 0, 0}},
      {key, "", {}},
      {key + "short-id: 0123456789abcdef0", "invalid REALITY short ID", {}},
      {key + "short-id: 0123456789abcdef01", "invalid REALITY short id", {}},
      {key + "short-id: abc", "invalid REALITY short ID", {}},
      {key + "short-id: zz", "invalid REALITY short ID", {}},
      {"public-key: " + std::string(kKey) + "=\n", "invalid REALITY public key", {}},
      {"public-key: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw\n", "invalid REALITY public key", {}},
      {"public-key: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy+\n", "invalid REALITY public key", {}},
  };
  for (const auto& c : cases) {
    auto opt = Decode<RealityOptions>(c.yaml);
    auto r = opt.Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.error) << c.yaml;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ShortID, c.shortID) << c.yaml;
    // Checking the first and last byte shows that the key was decoded in order and to its full 32
    // bytes.
    EXPECT_EQ((*r)->PublicKey[0], 1);
    EXPECT_EQ((*r)->PublicKey[31], 32);
  }
}

TEST(RealityOptions, EmptyKeyIsOffAndFlagIsCopied) {
  // The short ID zz is an error in the table above, yet it passes here: without a public key the
  // block is off and the short ID is not examined.
  auto off = Decode<RealityOptions>("short-id: zz");
  auto r = off.Parse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto on = Decode<RealityOptions>(std::string("public-key: ") + std::string(kKey) + "\nsupport_x25519mlkem768: true");
  auto c = on.Parse();
  ASSERT_TRUE(c && c->has_value());
  EXPECT_TRUE((*c)->SupportX25519MLKEM768);
}

TEST(ShadowTLSOptions, ParseTable) {
  struct Case {
    std::string yaml;
    std::string error;
    int version;
  };
  // A missing version means 2. A version without a password still turns the block on, whereas the
  // default-constructed options below give no config. The 0 in the failing rows is a filler that
  // is not compared.
  const Case cases[] = {
      {"password: p", "", 2},
      {"password: p\nversion: 1", "", 1},
      {"password: p\nversion: 3", "", 3},
      {"version: 3", "", 3},
      {"password: p\nversion: 4", "shadow-tls: unknown protocol version: 4", 0},
      {"password: p\nversion: -1", "shadow-tls: unknown protocol version: -1", 0},
  };
  for (const auto& c : cases) {
    auto r = Decode<ShadowTLSOptions>(c.yaml).Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r && r->has_value()) << c.yaml;
    EXPECT_EQ((*r)->Version, c.version) << c.yaml;
  }
  auto none = ShadowTLSOptions{}.Parse();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(JLSOptions, ParseTable) {
  struct Case {
    std::string yaml, error;
  };
  // Either credential alone is an error that names the missing one; only when both are absent does
  // the block count as off.
  const Case cases[] = {
      {"username: u\npassword: p", ""},
      {"username: u", "jls: password is required"},
      {"password: p", "jls: username is required"},
  };
  for (const auto& c : cases) {
    auto r = Decode<JLSOptions>(c.yaml).Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->Username, "u");
    EXPECT_EQ((*r)->Password, "p");
  }
  auto none = JLSOptions{}.Parse();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(RestlsOptions, VersionHintIsCheckedAndTheRecordCarriedThrough) {
  auto none = RestlsOptions{}.Parse("example.com", "chrome");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = Decode<RestlsOptions>("password: p\nversion-hint: tls11").Parse("example.com", "chrome");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid version hint: should be either tls12 or tls13");
  // The hint is matched without regard to case but stored as written, so TLS13 must come back in
  // capitals. The server name and fingerprint are not in the YAML: they come from Parse's
  // arguments.
  auto good =
      Decode<RestlsOptions>("password: p\nversion-hint: TLS13\nrestls-script: 300~10*2").Parse("example.com", "chrome");
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->ServerName, "example.com");
  EXPECT_EQ((*good)->Password, "p");
  EXPECT_EQ((*good)->VersionHint, "TLS13");
  EXPECT_EQ((*good)->Script, "300~10*2");
  EXPECT_EQ((*good)->ClientFingerprint, "chrome");
}

TEST(TLSMirrorOptions, BuildCopiesEveryPart) {
  // The values differ from the defaults and mostly from each other, so a field that Build drops or
  // swaps with its neighbour shows up in the comparisons below.
  auto opt = Decode<TLSMirrorOptions>(R"(
primary-key: k
explicit-nonce-ciphersuites: [49199, 52392]
defer-instance-derived-write-time: {base-nanoseconds: 5, uniform-random-multiplier-nanoseconds: 7}
transport-layer-padding: {enabled: true}
connection-enrolment: {primary-ingress-outbound: in, primary-egress-outbound: out}
sequence-watermarking-enabled: true
embedded-traffic-generator:
  steps:
    - name: first
      host: example.com
      path: /
      method: GET
      headers: [{name: Accept, value: "*/*", values: [a, b]}]
      next-step: [{weight: 3, goto-location: 1}]
      connection-ready: true
      connection-recall-exit: true
      wait-time: {base-nanoseconds: 9}
      h2-do-not-wait-for-download-finish: true
)");
  auto c = opt.Build();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PrimaryKey, "k");
  EXPECT_EQ(c->ExplicitNonceCipherSuites, (std::vector<uint16_t>{49199, 52392}));
  EXPECT_EQ(c->DeferInstanceDerivedWrite, (tlsmirror::TimeSpec{5, 7}));
  EXPECT_TRUE(c->TransportLayerPadding.Enabled);
  ASSERT_TRUE(c->ConnectionEnrolment.has_value());
  EXPECT_EQ(c->ConnectionEnrolment->PrimaryIngressOutbound, "in");
  EXPECT_EQ(c->ConnectionEnrolment->PrimaryEgressOutbound, "out");
  EXPECT_TRUE(c->SequenceWatermarkingEnabled);
  ASSERT_TRUE(c->EmbeddedTrafficGenerator.has_value());
  ASSERT_EQ(c->EmbeddedTrafficGenerator->Steps.size(), 1u);
  // The step is compared as a whole. The wait time sets only its base, so its second part must be
  // 0, and the next step reads as weight 3, then target 1.
  tlsmirror::TrafficStep expected;
  expected.Name = "first";
  expected.Host = "example.com";
  expected.Path = "/";
  expected.Method = "GET";
  expected.Headers = {{"Accept", "*/*", {"a", "b"}}};
  expected.NextStep = {{3, 1}};
  expected.ConnectionReady = true;
  expected.ConnectionRecallExit = true;
  expected.WaitTime = {9, 0};
  expected.H2DoNotWaitForDownloadFinish = true;
  EXPECT_EQ(c->EmbeddedTrafficGenerator->Steps.front(), expected);

  // The primary key alone is enough for a config, and the optional blocks stay absent instead of
  // becoming empty objects. Without any options there is no config at all.
  auto bare = Decode<TLSMirrorOptions>("primary-key: k").Build();
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->ConnectionEnrolment.has_value());
  EXPECT_FALSE(bare->EmbeddedTrafficGenerator.has_value());
  EXPECT_FALSE(TLSMirrorOptions{}.Build().has_value());
}

}  // namespace
}  // namespace zelk::outbound
