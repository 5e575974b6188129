/*
 * Runs small YAML documents through UnmarshalRawConfig and parseHosts, then checks the lookups of
 * the table or the exact error message. ParseDocument joins the two steps and puts a fixed LAN
 * lister in place of the system's, so the results don't depend on the machine's own addresses.
 */
#include "kernel/config/hosts.h"

#include <gtest/gtest.h>

namespace zelk::config {
namespace {

Result<std::shared_ptr<const resolver::Hosts>> ParseDocument(
    std::string_view document, const resolver::LanAddressLister& lan = [] {
      return Result<std::vector<std::string>>(std::vector<std::string>{"192.168.1.7"});
    }) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return parseHosts(*raw, lan);
}

TEST(HostsSectionTest, BuildsTheTable) {
  auto hosts = ParseDocument(R"(
hosts:
  router.lan: 192.168.1.1
  multi.lan: [10.0.0.1, "::ffff:10.0.0.2"]
  alias.lan: router.lan
  +.wild.lan: 10.9.9.9
  me.lan: lan
)");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  auto ip = [](const char* text) { return *netio::ParseIP(text); };
  EXPECT_EQ((*hosts)->Lookup("router.lan"), std::vector{ip("192.168.1.1")});
  EXPECT_EQ((*hosts)->Lookup("multi.lan"), (std::vector{ip("10.0.0.1"), ip("10.0.0.2")}));
  EXPECT_EQ((*hosts)->Lookup("alias.lan"), std::vector{ip("192.168.1.1")});
  EXPECT_EQ((*hosts)->Lookup("a.wild.lan"), std::vector{ip("10.9.9.9")});
  // The +. pattern covers the bare domain as well as the names below it.
  EXPECT_EQ((*hosts)->Lookup("wild.lan"), std::vector{ip("10.9.9.9")});
  EXPECT_EQ((*hosts)->Lookup("me.lan"), std::vector{ip("192.168.1.7")});
  EXPECT_EQ((*hosts)->Lookup("localhost"), std::vector{ip("127.0.0.1")});
}

TEST(HostsSectionTest, RefusedValues) {
  // The first two values are neither text nor list; the other three have the right shape but hold
  // something that is no address or domain, and the message shows the whole value, not just the
  // bad item.
  const std::pair<const char*, const char*> cases[] = {
      {"hosts: {a.lan: 5}", "value format error, must be string or array"},
      {"hosts: {a.lan: {x: y}}", "value format error, must be string or array"},
      {"hosts: {a.lan: [10.0.0.1, nope]}", "[10.0.0.1 nope] is not a valid value"},
      {"hosts: {a.lan: nodot}", "nodot is not a valid value"},
      {"hosts: {a.lan: []}", "[] is not a valid value"},
  };
  for (const auto& [document, want] : cases) {
    auto hosts = ParseDocument(document);
    ASSERT_FALSE(hosts) << document;
    EXPECT_EQ(hosts.error().Message(), want) << document;
  }
}

TEST(HostsSectionTest, LanWithoutAddressesNamesTheWrittenValue) {
  // Listing succeeds here but yields nothing, which must be refused as a value instead of leaving
  // an entry without addresses.
  auto none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  auto hosts = ParseDocument("hosts: {me.lan: lan}", none);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().Message(), "lan is not a valid value");
}

TEST(HostsSectionTest, AliasCycles) {
  // Maps are read in key order: a.lan goes in first, b.lan closes the circle.
  auto pair = ParseDocument("hosts: {a.lan: b.lan, b.lan: a.lan}");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Message(), "b.lan, there is a cycle in domain name mapping");

  // A wildcard entry that maps into itself: the walk of a later alias meets it twice.
  auto wild = ParseDocument("hosts: {'*.lan': router.lan, x.lan: y.lan}");
  // y.lan matches *.lan and leads to router.lan, which matches *.lan again.
  ASSERT_FALSE(wild);
  EXPECT_EQ(wild.error().Message(), "x.lan, there is a cycle in domain name mapping");
}

}  // namespace
}  // namespace zelk::config
