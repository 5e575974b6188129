/*
 * Checks the domain and address matchers from list to answer, building them from literal entries
 * without any file. One probe table runs against both domain builders to show where they agree;
 * separate tests pin down where they differ, namely letter case, bytes outside the keyword classes
 * and unknown types. The address tests cover merged blocks, both families and the exact error
 * texts. Each matcher is also queried through its api base class or through a negation in at least
 * one test.
 */
#include "kernel/component/geodata/router/matchers.h"

#include <functional>

#include <gtest/gtest.h>

namespace zelk::geodata::router {
namespace {

using namespace std::string_literals;
using Build = std::function<Result<DomainMatcherPtr>(const std::vector<Domain>&)>;

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
netio::IPAddr Ip(const char* text) { return *netio::ParseIP(text); }

struct Probe {
  const char* domain;
  bool match;
};

// Uses EXPECT rather than ASSERT, so one failing probe does not hide the rest; the group and the
// domain in the message tell which one failed.
void Expect(const DomainMatcher& m, const std::vector<Probe>& probes, const char* group) {
  for (const Probe& p : probes) EXPECT_EQ(m.ApplyDomain(p.domain), p.match) << group << " " << p.domain;
}

// One entry of each kind, which is why the tests below expect a count of 4.
const std::vector<Domain> kList = {
    {Domain_Type::Domain, "a.test", {}},
    {Domain_Type::Full, "full.test", {}},
    {Domain_Type::Plain, "keyword", {}},
    {Domain_Type::Regex, "^ad[0-9]+\\.", {}},
};

TEST(DomainGroups, BothGroupsAgreeOnEachKind) {
  // The misses sit next to the hits: "ba.test" ends in "a.test" but not at a label border,
  // "x.full.test" is below a Full name, "add.example" has no digit after "ad", and "test" is only
  // the parent.
  const std::vector<Probe> probes = {
      {"a.test", true},       {"b.a.test", true},     {"ba.test", false},
      {"full.test", true},    {"x.full.test", false}, {"my-keyword.example", true},
      {"ad12.example", true}, {"add.example", false}, {"test", false},
  };
  for (const auto& [name, build] :
       std::vector<std::pair<const char*, Build>>{{"succinct", NewSuccinctMatcherGroup}, {"mph", NewMphMatcherGroup}}) {
    auto m = build(kList);
    ASSERT_TRUE(m.has_value()) << name << m.error().Message();
    EXPECT_EQ((*m)->Count(), 4);
    Expect(**m, probes, name);
    // Goes through the api base class to check that MatchDomain forwards to ApplyDomain.
    const api::DomainMatcher& plain = **m;
    EXPECT_TRUE(plain.MatchDomain("b.a.test"));
    auto negated = NewNotDomainMatcher(*m);
    EXPECT_EQ(negated->Count(), 4);
    EXPECT_FALSE(negated->ApplyDomain("b.a.test")) << name;
    EXPECT_TRUE(negated->ApplyDomain("ba.test")) << name;
  }
}

TEST(DomainGroups, LetterCase) {
  const std::vector<Domain> list = {{Domain_Type::Plain, "Mail", {}}, {Domain_Type::Full, "Full.Test", {}}};
  auto mph = NewMphMatcherGroup(list);
  auto succinct = NewSuccinctMatcherGroup(list);
  ASSERT_TRUE(mph.has_value() && succinct.has_value());
  // The mph group lower-cases patterns and the domain and folds keywords through its classes.
  Expect(**mph, {{"mail.a.test", true}, {"FULL.test", true}, {"full.test", true}}, "mph");
  // The succinct group compares keywords byte for byte; its domain set ignores case.
  Expect(**succinct, {{"mail.a.test", false}, {"Mail.a.test", true}, {"FULL.test", true}}, "succinct");
}

TEST(DomainGroups, MphCountsUnclassedBytesAsA) {
  auto m = NewMphMatcherGroup({{Domain_Type::Plain, "x/y", {}}});
  ASSERT_TRUE(m.has_value());
  // The '/' of the pattern and the '@' of the second domain both count as 'a', so "x/y" is found
  // in "xay" and in "x@y". The dot has a class of its own and does not match.
  Expect(**m, {{"xay.test", true}, {"x@y.test", true}, {"x.y.test", false}}, "mph");
}

// An empty list is not an error: both builders succeed and the matcher answers false to
// everything.
TEST(DomainGroups, EmptyLists) {
  auto mph = NewMphMatcherGroup({});
  auto succinct = NewSuccinctMatcherGroup({});
  ASSERT_TRUE(mph.has_value() && succinct.has_value());
  EXPECT_EQ((*mph)->Count(), 0);
  EXPECT_FALSE((*mph)->ApplyDomain("example.com"));
  EXPECT_FALSE((*succinct)->ApplyDomain("example.com"));
}

TEST(DomainGroups, BuildFailures) {
  // Type 7 is outside the enumerators, as a decoded file may hold it; the valid entry after it
  // shows whether the build goes on.
  const std::vector<Domain> unknown = {{static_cast<Domain_Type>(7), "x.test", {}}, {Domain_Type::Full, "y.test", {}}};
  auto mph = NewMphMatcherGroup(unknown);
  ASSERT_FALSE(mph.has_value());
  EXPECT_EQ(mph.error().Message(), "unsupported domain type 7");
  // The succinct group skips the unknown entry but counts it.
  auto succinct = NewSuccinctMatcherGroup(unknown);
  ASSERT_TRUE(succinct.has_value());
  EXPECT_EQ((*succinct)->Count(), 2);
  EXPECT_TRUE((*succinct)->ApplyDomain("y.test"));
  EXPECT_FALSE((*succinct)->ApplyDomain("x.test"));

  for (const Build& build : {Build(NewSuccinctMatcherGroup), Build(NewMphMatcherGroup)}) {
    auto bad = build({{Domain_Type::Regex, "(bad", {}}});
    ASSERT_FALSE(bad.has_value());
    // Only a fragment of the message is compared, so the wording around it may change.
    EXPECT_NE(bad.error().Message().find("missing )"), std::string::npos);
  }
  // The two dots enclose an empty label, which the domain set refuses.
  auto invalid = NewSuccinctMatcherGroup({{Domain_Type::Full, "bad..test", {}}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().Message().find("invalid domain"), std::string::npos);
}

TEST(GeoIPMatcher, MatchesTheMergedBlocks) {
  // The `s` suffix keeps the zero bytes. As a plain literal "\x0a\x00\x00\x00" would end at its
  // first zero and become a one-byte address, which the builder rejects.
  const std::vector<CIDR> list = {
      {"\x0a\x00\x00\x00"s, 9},
      {"\x0a\x80\x00\x00"s, 9},
      {"\xc0\xa8\x01\x63"s, 24},  // host bits set: the whole block
      {"\x20\x01\x0d\xb8"s + std::string(12, '\0'), 32},
  };
  auto m = NewGeoIPMatcher(list);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 4);
  EXPECT_TRUE((*m)->Match(Ip("10.200.1.1")));
  EXPECT_TRUE((*m)->Match(Ip("192.168.1.1")));
  EXPECT_FALSE((*m)->Match(Ip("192.168.2.1")));
  EXPECT_TRUE((*m)->Match(Ip("2001:db8::1")));
  // An IPv4-mapped IPv6 address stays IPv6 and is not looked up as 10.0.0.1.
  EXPECT_FALSE((*m)->Match(Ip("::ffff:10.0.0.1")));
  const api::IpMatcher& plain = **m;
  EXPECT_TRUE(plain.MatchIp(Ip("10.0.0.1")));
  auto negated = NewNotIPMatcher(*m);
  EXPECT_EQ(negated->Count(), 4);
  EXPECT_FALSE(negated->Match(Ip("10.0.0.1")));
  EXPECT_TRUE(negated->Match(Ip("11.0.0.1")));
}

TEST(GeoIPMatcher, BadEntriesFailTheList) {
  // The valid first entry does not rescue the list: one address of five bytes fails the whole
  // build.
  auto fiveBytes = NewGeoIPMatcher({{"\x0a\x00\x00\x00"s, 8}, {"abcde", 8}});
  ASSERT_FALSE(fiveBytes.has_value());
  EXPECT_EQ(fiveBytes.error().Message(), "error when loading GeoIP: invalid IP: abcde");
  auto wide = NewGeoIPMatcher({{"\x0a\x00\x00\x00"s, 33}});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Message(), "error when loading GeoIP: not valid ipcidr range: 10.0.0.0/33");
  // Cast straight to int this length would turn into -1; the message has to show the number as it
  // was written.
  auto huge = NewGeoIPMatcher({{std::string(16, '\0'), 4294967295u}});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "error when loading GeoIP: not valid ipcidr range: ::/4294967295");
  // A length equal to the width is still valid, here a single IPv6 address.
  auto full = NewGeoIPMatcher({{std::string(16, '\0'), 128}});
  EXPECT_TRUE(full.has_value());
}

}  // namespace
}  // namespace zelk::geodata::router
