/*
 * Checks the profile record's JSON decoding and encoding, its label numbering and the keys of rule
 * links. Everything runs on literals held in memory. The label test builds one list step by step,
 * so its later expectations depend on the entries added before.
 */
#include "app/models/profile.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(ProfileRecord, ReadsDefaultsAndFailsOnWhatIsRequired) {
  auto p = Profile::fromJson(ui::Json::parse(R"({"id": 12, "autoUpdateDuration": 86400000000})"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_TRUE(p->selectedMap.empty());
  EXPECT_TRUE(p->unfoldSet.empty());
  EXPECT_EQ(p->overwriteType, OverwriteType::standard);
  EXPECT_EQ(p->autoUpdateDuration, std::chrono::hours(24));
  // In turn: no id, no duration, an unknown enum name, an id given as text, and a string where a
  // list is expected.
  for (const char* bad :
       {R"({"autoUpdateDuration": 1})", R"({"id": 1})",
        R"({"id": 1, "autoUpdateDuration": 1, "overwriteType": "other"})", R"({"id": "1", "autoUpdateDuration": 1})",
        R"({"id": 1, "autoUpdateDuration": 1, "unfoldSet": "a"})"}) {
    EXPECT_FALSE(Profile::fromJson(ui::Json::parse(bad))) << bad;
  }
  Profile full = *p;
  full.label = "Home";
  full.lastUpdateDate = 1700000000123;
  full.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  full.selectedMap = {{"G", "p1"}};
  full.unfoldSet = {"G"};
  full.overwriteType = OverwriteType::script;
  full.scriptId = 5;
  ui::Json j = full.toJson();
  // The id coming first shows that the JSON object keeps insertion order instead of sorting its
  // keys.
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_TRUE(j["matchTarget"].is_null());
  EXPECT_EQ(j["overwriteType"], "script");
  EXPECT_EQ(Profile::fromJson(j).value(), full);
  EXPECT_TRUE(
      full.toString().starts_with("Profile(id: 12, label: Home, currentGroupName: null, url: , lastUpdateDate: "))
      << full.toString();
}

TEST(ProfileLabels, TakenLabelsCountUp) {
  auto make = [](int64_t id, std::string label) {
    Profile p;
    p.id = id;
    p.label = std::move(label);
    return p;
  };
  std::vector<Profile> list;
  // Each label is settled against the profiles already in the list, so three equal names come out
  // numbered in order.
  for (int64_t id : {1, 2, 3}) list.push_back(optimizeLabel(list, make(id, "Home")));
  EXPECT_EQ(list[0].label, "Home");
  EXPECT_EQ(list[1].label, "Home(1)");
  EXPECT_EQ(list[2].label, "Home(2)");
  list.push_back(make(4, "Work(9)"));
  EXPECT_EQ(optimizeLabel(list, make(5, "Work(9)")).label, "Work(10)");
  EXPECT_EQ(optimizeLabel(list, make(4, "Work(9)")).label, "Work(9)");  // its own label
  EXPECT_EQ(NextLabel("a(999)"), "a(1000)");
  EXPECT_EQ(NextLabel("a()"), "a()(1)");
  // A blank label falls back to the id before the clash check.
  EXPECT_EQ(optimizeLabel(list, make(6, "  ")).label, "6");
  EXPECT_EQ(getProfile(list, 2)->label, "Home(1)");
  EXPECT_EQ(getProfile(list, 9), nullptr);
}

TEST(ProfileRuleLinks, KeysLeaveOutWhatIsAbsent) {
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 34, std::nullopt, std::nullopt}).key(), "34");
  EXPECT_EQ((ProfileRuleLink{12, 34, RuleScene::added, "a0"}).key(), "12_34_added");
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 34, RuleScene::custom, std::nullopt}).key(), "34_custom");
}

}  // namespace
}  // namespace zelk::app
