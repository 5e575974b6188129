/*
 * Pins down the observable rules of stored-value decoding, selection, target classes and the form.
 * The decoding and target tests run tables and print the failing input; the other two walk one
 * object through a sequence of calls, where each expectation depends on the steps before it.
 * Message texts are compared literally in English, so they also depend on the active localization.
 */
#include "app/rules/rule_values.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(StoredRuleValues, DecodeEveryStoredForm) {
  // The rows cover each branch of the parser: value name, keyword with spaces around it, bare
  // targets in mixed case, whole lines with and without a sub-rule, and text that falls back to
  // DOMAIN. The last row shows that value names are case-sensitive.
  struct Case {
    const char* text;
    StoredRuleAction decoded;
  } cases[] = {
      {"DOMAIN_SUFFIX", {RuleAction::DOMAIN_SUFFIX, std::nullopt, std::nullopt}},
      {" DOMAIN-SUFFIX ", {RuleAction::DOMAIN_SUFFIX, std::nullopt, std::nullopt}},
      {"direct", {RuleAction::DOMAIN, std::nullopt, "DIRECT"}},
      {"Match", {RuleAction::DOMAIN, std::nullopt, "MATCH"}},
      {"IP-CIDR,10.0.0.0/8,REJECT,no-resolve", {RuleAction::IP_CIDR, "10.0.0.0/8", "REJECT"}},
      {"SUB-RULE,(NETWORK,tcp),inner", {RuleAction::SUB_RULE, "(NETWORK,tcp)", "inner"}},
      {"", {RuleAction::DOMAIN, std::nullopt, std::nullopt}},
      {"nonsense", {RuleAction::DOMAIN, std::nullopt, std::nullopt}},
      {"domain_suffix", {RuleAction::DOMAIN, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStoredRuleAction(c.text), c.decoded) << c.text;

  EXPECT_EQ(parseStoredRuleScene(" added "), RuleScene::added);
  // Scene names are case-sensitive too, and unknown text gives no scene instead of a default.
  EXPECT_EQ(parseStoredRuleScene("Added"), std::nullopt);
  EXPECT_EQ(parseStoredRuleScene("  "), std::nullopt);
  EXPECT_EQ(parseStoredRuleScene(std::nullopt), std::nullopt);
  EXPECT_EQ(parseStoredRuleScene("custom"), RuleScene::custom);
}

TEST(RuleSelectionState, TogglesSelectsAllAndNotifies) {
  RuleSelection s;
  std::vector<std::set<int64_t>> seen;
  EXPECT_TRUE(s.watchSelectedRuleIds("added", [&](const std::set<int64_t>& ids) { seen.push_back(ids); }).empty());
  s.toggleRuleSelection("added", 1);
  // The listener watches "added", so this change must not show up in seen.
  s.toggleRuleSelection("other", 9);
  // Only 1 is selected at this point, so the call selects all three instead of clearing.
  s.selectAllRules("added", {1, 2, 3});
  EXPECT_EQ(s.readSelectedRuleIds("added"), (std::set<int64_t>{1, 2, 3}));
  s.selectAllRules("added", {1, 2, 3});  // all selected already: cleared
  EXPECT_TRUE(s.readSelectedRuleIds("added").empty());
  s.toggleRuleSelection("added", 2);
  s.toggleRuleSelection("added", 2);
  s.clearRuleSelection("added");  // no change, no notice
  // Five notices: toggle 1 on, select all, clear by the second select-all, toggle 2 on, toggle 2
  // off. The final clear finds an empty set and adds none.
  EXPECT_EQ(seen, (std::vector<std::set<int64_t>>{{1}, {1, 2, 3}, {}, {2}, {}}));
  EXPECT_EQ(s.readSelectedRuleIds("other"), std::set<int64_t>{9});
}

TEST(RuleItemTargets, OnlyTheOfferedTargetsAreValid) {
  struct Case {
    const char* line;
    RuleTargetClass cls;
    const char* message;
  } cases[] = {
      {"DOMAIN,a.com,direct", RuleTargetClass::direct, ""},
      {"DOMAIN,a.com,REJECT", RuleTargetClass::reject, ""},
      {"DOMAIN,a.com,match", RuleTargetClass::match, ""},
      {"DOMAIN,a.com,Proxy Group", RuleTargetClass::invalid, "Proxy Group is an invalid policy"},
      {"SUB-RULE,(DOMAIN,a.com),sub1", RuleTargetClass::invalid, "sub1 is an invalid SUB_RULE"},
  };
  for (const auto& c : cases) {
    // Parsing keeps the target's own case, as "Proxy Group" in the expected message shows; the
    // class is found on an upper-case copy.
    Rule r = Rule::parse(c.line, 1);
    EXPECT_EQ(ruleTargetClass(r), c.cls) << c.line;
    EXPECT_EQ(invalidRuleMessage(r), c.message) << c.line;
  }
}

TEST(RuleFormModel, AddsAndEdits) {
  RuleForm add(std::nullopt);
  EXPECT_EQ(add.title(), "Add rule");
  EXPECT_EQ(add.keyword(), RuleAction::DOMAIN);
  EXPECT_EQ(add.target(), "DIRECT");
  ASSERT_EQ(add.targetEntries().size(), 4u);
  // The fourth entry has the value "MATCH" like the third, which is why targetText below gives
  // "MATCH" and not this label.
  EXPECT_EQ(add.targetEntries()[3].label, "MATCH-TARGET");
  add.selectTarget("MATCH");
  EXPECT_EQ(add.targetText(), "MATCH");
  EXPECT_EQ(add.validate(), std::vector<std::string>{"Content cannot be empty"});
  EXPECT_FALSE(add.submit());
  // One byte over the limit is refused and leaves the content empty; exactly 1024 is accepted.
  EXPECT_FALSE(add.setContent(std::string(1025, 'a')));
  EXPECT_TRUE(add.content().empty());
  EXPECT_TRUE(add.setContent(std::string(1024, 'a')));
  add.setKeyword(RuleAction::IP_CIDR);
  EXPECT_TRUE(add.showsFlags());
  add.toggleNoResolve();
  auto made = add.submit();
  ASSERT_TRUE(made);
  EXPECT_GT(made->id, 0);
  EXPECT_TRUE(made->noResolve);
  EXPECT_FALSE(made->src);
  EXPECT_EQ(made->ruleTarget, "MATCH");
  EXPECT_FALSE(made->ruleProvider || made->subRule || made->order);

  // A line without a target leaves the form's target empty, so validate reports the target alone.
  Rule existing = Rule::parse("DOMAIN,a.com", 77);
  RuleForm edit(existing);
  EXPECT_EQ(edit.title(), "Edit rule");
  EXPECT_EQ(edit.validate(), std::vector<std::string>{"Rule target cannot be empty"});
  edit.selectTarget("REJECT");
  EXPECT_FALSE(edit.showsFlags());
  EXPECT_EQ(edit.submit()->id, 77);
  // Matches no entry, so the value itself is shown.
  edit.selectTarget("Other");
  EXPECT_EQ(edit.targetText(), "Other");
}

}  // namespace
}  // namespace zelk::app
