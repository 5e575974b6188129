/*
 * Checks the rebuild decision with a table of small edits, and the agreement of equality with
 * hashing. Each table row starts from two equal standard-type states, edits one or both in its
 * callback, and then asks the current state about the last one. The rows expecting false pin down
 * which inputs an overwrite type disregards.
 */
#include "app/models/derived/setup_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelk::app {
namespace {

// Everything but the id and content is fixed, so two rules in a row differ by these arguments
// alone.
Rule RuleOf(int64_t id, std::string content) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.content = std::move(content);
  r.ruleTarget = "DIRECT";
  return r;
}

// The id is fixed, so groups made with two names look like one group that was renamed.
ProxyGroup GroupOf(std::string name) {
  ProxyGroup g;
  g.id = 7;
  g.name = std::move(name);
  return g;
}

SetupState Base(OverwriteType type) {
  SetupState s;
  s.profileId = 1;
  s.profileLastUpdateDate = 1000;
  s.overwriteType = type;
  return s;
}

TEST(SetupStateTest, NoLastBuildNeedsNothing) { EXPECT_FALSE(Base(OverwriteType::standard).needSetup(std::nullopt)); }

struct Case {
  const char* name;
  // Takes both states by reference because some rows must alter the last build too, for example to
  // give both sides the custom type.
  std::function<void(SetupState& current, SetupState& last)> change;
  bool expected;
};

TEST(SetupStateTest, Decision) {
  const Case cases[] = {
      {"same", [](SetupState&, SetupState&) {}, false},
      {"other profile", [](SetupState& c, SetupState&) { c.profileId = 2; }, true},
      {"profile gone", [](SetupState& c, SetupState&) { c.profileId.reset(); }, true},
      {"profile updated", [](SetupState& c, SetupState&) { c.profileLastUpdateDate = 2000; }, true},
      {"standard, added rule", [](SetupState& c, SetupState&) { c.addedRules = {RuleOf(1, "a.com")}; }, true},
      {"standard, script only",
       [](SetupState& c, SetupState&) {
         c.script = Script{3, "s", 0};
       },
       false},
      {"standard, custom rules only", [](SetupState& c, SetupState&) { c.rules = {RuleOf(1, "a.com")}; }, false},
      {"type alone standard -> custom", [](SetupState& c, SetupState&) { c.overwriteType = OverwriteType::custom; },
       false},
      {"type change with added rules",
       [](SetupState& c, SetupState&) {
         c.overwriteType = OverwriteType::custom;
         c.addedRules = {RuleOf(1, "a.com")};
       },
       true},
      {"type change with script",
       [](SetupState& c, SetupState& l) {
         // The last state moves to custom so that the types differ; the added rules stay equal,
         // which leaves the script as the reason for true.
         c.overwriteType = OverwriteType::script;
         l.overwriteType = OverwriteType::custom;
         c.script = Script{3, "s", 0};
       },
       true},
      {"type change with other custom rules",
       [](SetupState& c, SetupState&) {
         // When the types differ, the custom rules aren't compared, so the new list leads to no
         // rebuild.
         c.overwriteType = OverwriteType::custom;
         c.rules = {RuleOf(1, "a.com")};
       },
       false},
      {"custom, group renamed",
       [](SetupState& c, SetupState& l) {
         c.overwriteType = l.overwriteType = OverwriteType::custom;
         l.proxyGroups = {GroupOf("A")};
         c.proxyGroups = {GroupOf("B")};
       },
       true},
      {"custom, rule changed",
       [](SetupState& c, SetupState& l) {
         c.overwriteType = l.overwriteType = OverwriteType::custom;
         l.rules = {RuleOf(1, "a.com")};
         c.rules = {RuleOf(1, "b.com")};
       },
       true},
      {"custom, rules reordered",
       [](SetupState& c, SetupState& l) {
         c.overwriteType = l.overwriteType = OverwriteType::custom;
         l.rules = {RuleOf(1, "a.com"), RuleOf(2, "b.com")};
         // Vectors compare element by element, so the same two rules in another order count as a
         // change.
         c.rules = {RuleOf(2, "b.com"), RuleOf(1, "a.com")};
       },
       true},
      {"custom, added rules only",
       [](SetupState& c, SetupState& l) {
         c.overwriteType = l.overwriteType = OverwriteType::custom;
         c.addedRules = {RuleOf(1, "a.com")};
       },
       false},
      {"script, script changed",
       [](SetupState& c, SetupState& l) {
         c.overwriteType = l.overwriteType = OverwriteType::script;
         l.script = Script{3, "s", 0};
         // The first two values match the last script's; the third, 5 against 0, is enough to make
         // the scripts differ.
         c.script = Script{3, "s", 5};
       },
       true},
      {"dns differs, override off", [](SetupState& c, SetupState&) { c.dns.ipv6 = false; }, false},
      {"dns differs, override on",
       [](SetupState& c, SetupState& l) {
         c.overrideDns = l.overrideDns = true;
         c.dns.ipv6 = false;
       },
       true},
      {"override switched", [](SetupState& c, SetupState&) { c.overrideDns = true; }, true},
      {"match target", [](SetupState& c, SetupState&) { c.matchTarget = "Proxy"; }, true},
  };
  for (const Case& tc : cases) {
    // current is declared first in this statement, so it is already initialised when last is
    // copied from it.
    SetupState current = Base(OverwriteType::standard), last = current;
    tc.change(current, last);
    EXPECT_EQ(current.needSetup(last), tc.expected) << tc.name;
  }
}

TEST(SetupStateTest, EqualStatesHashAlike) {
  SetupState a = Base(OverwriteType::custom);
  a.rules = {RuleOf(1, "a.com")};
  SetupState b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<SetupState>{}(a), std::hash<SetupState>{}(b));
  // b holds its own copy of the rules, so this edit leaves a as it was.
  b.rules[0].content = "b.com";
  EXPECT_NE(a, b);
  // Unequal values may share a hash in general; the check relies on these two contents not
  // colliding.
  EXPECT_NE(std::hash<SetupState>{}(a), std::hash<SetupState>{}(b));
}

}  // namespace
}  // namespace zelk::app
