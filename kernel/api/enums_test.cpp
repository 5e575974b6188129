/*
 * Pins the text, parsing and JSON behaviour of the enumerations. Printing is checked at the ends
 * of the tables and just past them, which exposes an entry added or dropped without its
 * counterpart. Decoding is checked by round trips through MarshalText and then with mixed case and
 * refused input, where the value held before the call matters as much as the result.
 */
#include "kernel/api/enums.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/api/version.h"

namespace zelk::api {
namespace {

// Builds values that have no enumerator; the enumerations have a fixed underlying type, so such a
// cast is well defined.
template <class E>
E As(int v) {
  return static_cast<E>(v);
}

TEST(EnumsTest, TextsAndOutOfRange) {
  EXPECT_EQ(String(Type::HTTP), "HTTP");
  EXPECT_EQ(String(Type::ShadowSocks), "ShadowSocks");
  EXPECT_EQ(String(Type::Inner), "Inner");
  EXPECT_EQ(String(As<Type>(21)), "Unknown");
  // A negative number must give the fallback too and not index before the table.
  EXPECT_EQ(String(As<Type>(-1)), "Unknown");

  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(String(AdapterType::GostRelay), "GostRelay");
  EXPECT_EQ(String(As<AdapterType>(36)), "Unknown");

  EXPECT_EQ(String(RuleType::Domain), "Domain");
  EXPECT_EQ(String(RuleType::ProcessPathWildcard), "ProcessPathWildcard");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(String(As<RuleType>(36)), "Unknown");

  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  EXPECT_EQ(String(As<DNSMode>(4)), "unknown");
  EXPECT_EQ(String(DNSPrefer::IPv6Prefer), "ipv6-prefer");
  // This fallback is a valid preference text, not an "unknown" marker.
  EXPECT_EQ(String(As<DNSPrefer>(7)), "dual");
  EXPECT_EQ(String(FilterMode::Rule), "rule");
  EXPECT_EQ(String(As<FilterMode>(3)), "unknown");
  EXPECT_EQ(String(TUNStack::GVisor), "gVisor");
  EXPECT_EQ(String(As<TUNStack>(3)), "unknown");
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  EXPECT_EQ(String(As<NetWork>(3)), "invalid");
  EXPECT_EQ(String(AddrType::DomainName), "DomainName");
  // 2 lies in the gap between IPv4 (1) and DomainName (3).
  EXPECT_EQ(String(As<AddrType>(2)), "Unknown");

  // Goes through the fmt formatters of the header, which print the same text as String.
  EXPECT_EQ(fmt::format("{}/{}", NetWork::UDP, Type::Tun), "udp/Tun");
  EXPECT_EQ(Version, "1.10.0");
  EXPECT_EQ(Name, "pardus");
}

TEST(EnumsTest, ParseTypeTakesExactUpperCaseNames) {
  // Covers every Type from 0 to Inner (20), tying the display table to the upper-case one; a new
  // kind needs a higher bound.
  for (int v = 0; v <= 20; ++v) {
    std::string upper(String(As<Type>(v)));
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto t = ParseType(upper);
    ASSERT_TRUE(t.has_value()) << upper;
    EXPECT_EQ(*t, As<Type>(v));
  }
  EXPECT_EQ(*ParseType("TUN"), Type::Tun);
  auto bad = ParseType("tun");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown type: tun");
  EXPECT_FALSE(ParseType("Socks5"));
  // A prefix shared by "SOCKS4" and "SOCKS5" is not enough; the whole name must match.
  EXPECT_FALSE(ParseType("SOCKS"));
  EXPECT_FALSE(ParseType(""));
}

TEST(EnumsTest, TextDecodingRoundTrips) {
  for (auto v : {DNSMode::Normal, DNSMode::FakeIP, DNSMode::RedirHost}) {
    // Starts from a mode outside the loop's list, so a decoder that left the target untouched
    // would be noticed.
    DNSMode got = DNSMode::Hosts;
    ASSERT_TRUE(UnmarshalText(got, MarshalText(v)));
    EXPECT_EQ(got, v);
  }
  for (int v = 0; v <= 4; ++v) {
    DNSPrefer got = DNSPrefer::IPv4Only;
    ASSERT_TRUE(UnmarshalText(got, MarshalText(As<DNSPrefer>(v))));
    EXPECT_EQ(got, As<DNSPrefer>(v));
  }
  for (int v = 0; v <= 2; ++v) {
    FilterMode got = FilterMode::Rule;
    ASSERT_TRUE(UnmarshalText(got, MarshalText(As<FilterMode>(v))));
    EXPECT_EQ(got, As<FilterMode>(v));
    TUNStack stack = TUNStack::Mixed;
    // For GVisor the printed "gVisor" matches the table's "gvisor" only because decoding lowers it
    // first.
    ASSERT_TRUE(UnmarshalText(stack, MarshalText(As<TUNStack>(v))));
    EXPECT_EQ(stack, As<TUNStack>(v));
  }
}

TEST(EnumsTest, TextDecodingEdgeCases) {
  DNSMode mode = DNSMode::Normal;
  ASSERT_TRUE(UnmarshalText(mode, "Fake-IP"));
  EXPECT_EQ(mode, DNSMode::FakeIP);
  auto r = UnmarshalText(mode, "hosts");  // printable, but not a configurable mode
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid mode");
  EXPECT_EQ(mode, DNSMode::FakeIP) << "a failed decoding keeps the old value";

  DNSPrefer prefer = DNSPrefer::IPv4Only;
  ASSERT_TRUE(UnmarshalText(prefer, "IPV6-PREFER"));
  EXPECT_EQ(prefer, DNSPrefer::IPv6Prefer);
  // The target holds IPv6Prefer at this point, so the result shows that an unknown text resets it.
  ASSERT_TRUE(UnmarshalText(prefer, "whatever"));
  EXPECT_EQ(prefer, DNSPrefer::DualStack);

  FilterMode filter = FilterMode::WhiteList;
  auto f = UnmarshalText(filter, "graylist");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "invalid mode");
  EXPECT_EQ(filter, FilterMode::WhiteList);

  TUNStack stack = TUNStack::GVisor;
  ASSERT_TRUE(UnmarshalText(stack, "SYSTEM"));
  EXPECT_EQ(stack, TUNStack::System);
  auto s = UnmarshalText(stack, "lwip");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid tun stack");
  // Still System from the successful call above, not the initial GVisor.
  EXPECT_EQ(stack, TUNStack::System);
}

TEST(EnumsTest, JSONForms) {
  EXPECT_EQ(nlohmann::json(NetWork::TCP).dump(), R"("tcp")");
  EXPECT_EQ(nlohmann::json(As<NetWork>(3)).dump(), R"("invalid")");
  EXPECT_EQ(nlohmann::ordered_json(Type::Vless).dump(), R"("Vless")");
  nlohmann::json j = {{"mode", DNSMode::RedirHost},
                      {"prefer", DNSPrefer::IPv4Prefer},
                      {"filter", FilterMode::BlackList},
                      {"stack", TUNStack::Mixed}};
  // nlohmann::json sorts object keys, so "filter" comes first although "mode" was listed first.
  EXPECT_EQ(j.dump(), R"({"filter":"blacklist","mode":"redir-host","prefer":"ipv4-prefer","stack":"Mixed"})");
}

}  // namespace
}  // namespace zelk::api
