/*
 * Runs document texts through UnmarshalRawConfig and parseSniffer and checks the resulting
 * configuration. The cases cover the defaults, the sniff map, the older sniffing list, address
 * lists with a geo entry, and the error texts. Matchers are tested by asking them about sample
 * names and addresses, not by looking inside them.
 */
#include "kernel/config/sniffer.h"

#include <gtest/gtest.h>

namespace zelk::config {
namespace {

using api::sniffer::Type;

// The provider table is empty, so the sections used here cannot draw on any rule provider.
Result<sniffer::Config> ParseSnifferSection(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return parseSniffer(raw->Sniffer, {});
}

TEST(SnifferSectionTest, Defaults) {
  // With no section at all, the flags that are on come from the raw configuration's defaults,
  // since parseSniffer only copies them.
  auto config = ParseSnifferSection("");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_FALSE(config->Enable);
  EXPECT_TRUE(config->Sniffers.empty());
  EXPECT_TRUE(config->ForceDnsMapping);
  EXPECT_TRUE(config->ParsePureIp);
  EXPECT_TRUE(config->ForceDomain.empty());
  EXPECT_TRUE(config->SkipDstAddress.empty());
}

TEST(SnifferSectionTest, SniffEntries) {
  // The section's override is true: tls has no setting of its own and takes it, while HTTP turns
  // it off for itself. The protocol names differ in case on purpose, as both spellings must be
  // found.
  auto config = ParseSnifferSection(R"(
sniffer:
  enable: true
  override-destination: true
  sniff:
    tls: {ports: [443]}
    HTTP: {ports: [80, "8080-8880"], override-destination: false}
  sniffing: [quic]
  port-whitelist: [1]
  force-domain: ["+.v2ex.com"]
  skip-domain: [Mijia Cloud]
  skip-src-address: [192.168.0.3/32]
  skip-dst-address: [10.0.0.0/8, "fd00::/8"]
)");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_TRUE(config->Enable);
  ASSERT_EQ(config->Sniffers.size(), 2u);  // sniffing and port-whitelist are ignored
  const auto& tls = config->Sniffers.at(Type::TLS);
  EXPECT_TRUE(tls.OverrideDest);
  EXPECT_EQ(tls.Ports.String(), "443");
  const auto& http = config->Sniffers.at(Type::HTTP);
  EXPECT_FALSE(http.OverrideDest);
  // Ranges print in the order given, joined by a slash, and a single port prints as one number.
  EXPECT_EQ(http.Ports.String(), "80/8080-8880");
  ASSERT_EQ(config->ForceDomain.size(), 1u);
  EXPECT_TRUE(config->ForceDomain[0]->MatchDomain("www.v2ex.com"));
  ASSERT_EQ(config->SkipDomain.size(), 1u);
  // The entry is written with capitals and a blank, and must still match the lower-case name.
  EXPECT_TRUE(config->SkipDomain[0]->MatchDomain("mijia cloud"));
  ASSERT_EQ(config->SkipSrcAddress.size(), 1u);
  EXPECT_TRUE(config->SkipSrcAddress[0]->MatchIp(*netio::ParseIP("192.168.0.3")));
  ASSERT_EQ(config->SkipDstAddress.size(), 1u);
  EXPECT_TRUE(config->SkipDstAddress[0]->MatchIp(*netio::ParseIP("fd12::1")));
  EXPECT_FALSE(config->SkipDstAddress[0]->MatchIp(*netio::ParseIP("11.0.0.1")));
}

TEST(SnifferSectionTest, OldSniffingList) {
  // There is no port-whitelist, so both sniffers get empty ranges, and both share the section's
  // override value.
  auto config = ParseSnifferSection("sniffer: {enable: true, override-destination: false, sniffing: [quic, TLS]}");
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_EQ(config->Sniffers.size(), 2u);
  EXPECT_TRUE(config->Sniffers.at(Type::QUIC).Ports.empty());  // every port
  EXPECT_TRUE(config->Sniffers.at(Type::QUIC).Ports.Check(5000));
  EXPECT_FALSE(config->Sniffers.at(Type::TLS).OverrideDest);
}

TEST(SnifferSectionTest, GeoIPLanNeedsNoDatabase) {
  auto config = ParseSnifferSection("sniffer: {skip-src-address: ['GEOIP:lan', 203.0.113.0/24]}");
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_EQ(config->SkipSrcAddress.size(), 2u);  // the geo matcher, then the CIDR set
  EXPECT_TRUE(config->SkipSrcAddress[0]->MatchIp(*netio::ParseIP("192.168.3.4")));
  EXPECT_TRUE(config->SkipSrcAddress[0]->MatchIp(*netio::ParseIP("fe80::1")));
  EXPECT_FALSE(config->SkipSrcAddress[0]->MatchIp(*netio::ParseIP("203.0.113.5")));
  EXPECT_TRUE(config->SkipSrcAddress[1]->MatchIp(*netio::ParseIP("203.0.113.5")));
}

TEST(SnifferSectionTest, RefusedSections) {
  // The unknown name is quoted as written, so Ssh keeps its capital. An empty expected text checks
  // only that the section is refused; the assertions after the loop compare the start of those
  // messages.
  const std::pair<const char*, const char*> cases[] = {
      {"sniffer: {sniff: {ssh: {ports: [22]}}}", "not find the sniffer[ssh]"},
      {"sniffer: {sniffing: [tls, Ssh]}", "not find the sniffer[Ssh]"},
      {"sniffer: {sniff: {tls: {ports: [abc]}}}", "invalid range: abc"},
      {"sniffer: {sniffing: [tls], port-whitelist: ['1-2-3']}", "invalid range: 1-2-3"},
      {"sniffer: {force-domain: ['a..b']}", ""},
      {"sniffer: {skip-dst-address: [10.0.0.0/8, nope]}", ""},
      {"sniffer: {skip-src-address: [nope]}", ""},
  };
  for (const auto& [document, want] : cases) {
    auto config = ParseSnifferSection(document);
    ASSERT_FALSE(config) << document;
    if (*want != '\0') EXPECT_EQ(config.error().Message(), want) << document;
  }
  // The first domain is valid, so the zero-based index in the message has to be 1.
  EXPECT_TRUE(ParseSnifferSection("sniffer: {force-domain: [ok.example, 'a..b']}")
                  .error()
                  .Message()
                  .starts_with("sniffer.force-domain[1]: invalid domain"));
  // The message is copied into a string because the result it comes from is destroyed at the end
  // of this statement.
  const std::string dst = ParseSnifferSection("sniffer: {skip-dst-address: [10.0.0.0/8, nope]}").error().Message();
  EXPECT_TRUE(dst.starts_with("error in skip-dst-address, error:")) << dst;
  // Something must follow the prefix, so the underlying cause has not been lost.
  EXPECT_GT(dst.size(), std::string_view("error in skip-dst-address, error:").size());
  EXPECT_TRUE(ParseSnifferSection("sniffer: {skip-src-address: [nope]}")
                  .error()
                  .Message()
                  .starts_with("error in skip-src-address, error:"));
}

}  // namespace
}  // namespace zelk::config
