/*
 * Pins the texts, byte values and parse results of the provider enums. Values cast from outside
 * the enumerators are included, since they must give a fallback.
 */
#include "kernel/api/provider/provider.h"

#include <gtest/gtest.h>

namespace zelk::api::provider {
namespace {

TEST(ProviderEnumsTest, Texts) {
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  // ProviderType ends at Rule = 1, so 2 is the first value past it.
  EXPECT_EQ(String(static_cast<ProviderType>(2)), "Unknown");
  EXPECT_EQ(String(VehicleType::Inline), "Inline");
  EXPECT_EQ(String(static_cast<VehicleType>(4)), "Unknown");
  EXPECT_EQ(String(RuleFormat::MrsRule), "MrsRule");
  EXPECT_EQ(String(static_cast<RuleFormat>(3)), "Unknown");
  EXPECT_EQ(fmt::format("{}", VehicleType::HTTP), "HTTP");
}

TEST(ProviderEnumsTest, BehaviorBytes) {
  EXPECT_EQ(Byte(RuleBehavior::Domain), 0);
  EXPECT_EQ(Byte(RuleBehavior::IPCIDR), 1);
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  // The fallback byte 255 cannot be mistaken for one of the real codes 0 to 2.
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(3)), 255);
  EXPECT_EQ(String(static_cast<RuleBehavior>(3)), "Unknown");
  EXPECT_EQ(String(RuleBehavior::IPCIDR), "IPCIDR");
}

TEST(ProviderEnumsTest, Parsing) {
  EXPECT_EQ(*ParseBehavior("domain"), RuleBehavior::Domain);
  EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
  EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::Classical);
  auto b = ParseBehavior("Domain");
  // ASSERT ends the test on an unexpected success, so error() below is read only from a failed
  // result.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "unsupported behavior type: Domain");

  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("yaml"), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("text"), RuleFormat::TextRule);
  EXPECT_EQ(*ParseRuleFormat("mrs"), RuleFormat::MrsRule);
  // The exact lower-case spelling parses above, so only the case makes this one fail.
  auto f = ParseRuleFormat("YAML");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "unsupported format type: YAML");
}

}  // namespace
}  // namespace zelk::api::provider
