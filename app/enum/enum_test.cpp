/*
 * Pins down the names and groupings that other code may store or compare as text. The cases cover
 * the generic templates through several enums, then the spellings accepted for group types and geo
 * resources, and last the rule action lists. Adding a rule action means updating the counts here.
 */
#include "app/enum/enum.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(Enums, NamesStoredNamesAndTextForms) {
  EXPECT_EQ(TextForm(LogLevel::warning), "LogLevel.warning");
  EXPECT_EQ(StoredName(ExternalControllerStatus::close), "");
  EXPECT_EQ(StoredName(ExternalControllerStatus::open), "127.0.0.1:9090");
  EXPECT_EQ(StoredName(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(FromStoredName<DnsMode>("fake-ip"), DnsMode::fakeIp);
  EXPECT_EQ(FromStoredName<DnsMode>("fakeIp"), std::nullopt);
  EXPECT_EQ(StoredName(GroupType::LoadBalance), "load-balance");
  // Counts the names that the splitter found in a list spread over several source lines.
  EXPECT_EQ(Values<RuleAction>().size(), 37u);
  // Positions start at zero, so the sixth value has index 5.
  EXPECT_EQ(Index(CoreEventType::geoUpdate), 5u);
  EXPECT_EQ(Name(PageLabel::more), "more");
}

TEST(Enums, GroupTypeParsing) {
  for (auto text : {"URL-TEST", "UrlTest", "Select", "LOADBALANCE", "relay", "Fallback"}) {
    EXPECT_TRUE(ParseGroupType(text)) << text;
  }
  // An underscore is not an accepted separator, and empty text matches no form.
  for (auto text : {"url_test", ""}) {
    auto r = ParseGroupType(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Message().find("not implemented"), std::string::npos);
  }
  EXPECT_EQ(*ParseGroupType("URLTest"), GroupType::URLTest);
  // "select" is a stored name and GetGroupType knows identifiers only, hence "Selector" on the
  // next line succeeds.
  EXPECT_EQ(GetGroupType("select"), std::nullopt);
  EXPECT_EQ(GetGroupType("Selector"), GroupType::Selector);
  EXPECT_EQ(GroupTypeValueList(),
            (std::vector<std::string>{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_TRUE(IsComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(IsComputedSelected(GroupType::Selector));
}

TEST(Enums, GeoResources) {
  // Upper case is the identifier's spelling, which this parser does not take.
  EXPECT_FALSE(GeoResourceFromJson("GEOIP"));
  EXPECT_NE(GeoResourceFromJson("GEOIP").error().Message().find("Invalid geo resource"), std::string::npos);
  EXPECT_EQ(*GeoResourceFromJson("geoip"), GeoResource::GEOIP);
  EXPECT_EQ(*GeoResourceFromJson("geo-site"), GeoResource::GEOSITE);
  EXPECT_EQ(UpdatingKey(GeoResource::GEOIP), "geo_resource_GEOIP");
}

TEST(Enums, RuleActions) {
  auto added = AddedRuleActions();
  // 37 actions less the three that are left out.
  ASSERT_EQ(added.size(), 34u);
  EXPECT_EQ(added.front(), RuleAction::DOMAIN);
  // NOT comes last because SUB_RULE and MATCH, declared after it, are both skipped.
  EXPECT_EQ(added.back(), RuleAction::NOT);
  EXPECT_TRUE(HasParams(RuleAction::RULE_SET));
  // RULE_SET and SUB_RULE show that the two predicates draw on separate lists.
  EXPECT_FALSE(HasCommaPayload(RuleAction::RULE_SET));
  EXPECT_TRUE(HasCommaPayload(RuleAction::SUB_RULE));
  EXPECT_EQ(Keyword(RuleAction::PROCESS_NAME_WILDCARD), "PROCESS-NAME-WILDCARD");
  EXPECT_EQ(BaseTargets(), (std::vector<std::string>{"DIRECT", "REJECT"}));
}

}  // namespace
}  // namespace zelk::app
