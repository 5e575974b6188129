// Queries, bulk writes, watched queries and the restore of migrated data.
#include <gtest/gtest.h>

#include <SQLiteCpp/Transaction.h>

#include "app/common/utils/shown_value_testing.h"
#include "app/database/database_testing.h"
#include "app/database/icon_records_dao.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"

namespace zelk::app::db {
namespace {

using testing::DatabaseTest;

Profile MakeProfile(int64_t id, std::optional<int64_t> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = "p" + std::to_string(id);
  p.order = order;
  return p;
}

Rule MakeRule(int64_t id, std::string content, std::optional<std::string> order = std::nullopt) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.content = std::move(content);
  r.ruleTarget = "DIRECT";
  r.order = std::move(order);
  return r;
}

// Keeps the order of the list, so comparing ids also checks the sorting.
std::vector<int64_t> Ids(const auto& list) {
  std::vector<int64_t> ids;
  for (const auto& x : list) ids.push_back(x.id);
  return ids;
}

class DaosTest : public DatabaseTest {
 protected:
  // Link and StoreRule write rows directly and not through the rules DAO, so a test can have a
  // rule without a link or a link with a chosen order key.
  void Link(const ProfileRuleLink& link) { Ok(Db().put(ToCompanion(link))); }
  void StoreRule(const Rule& r) { Ok(Db().put(ToCompanion(r))); }
  std::vector<std::string> LinkOrders() {
    auto raw = Raw();
    // The ids are text and sort as text, so "1" comes before "4_3_custom". The column name order
    // needs quotes because it is an SQL keyword.
    SQLite::Statement q(raw, "SELECT id, \"order\" FROM profile_rule_mapping ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString() + "=" + q.getColumn(1).getString());
    return out;
  }
};

TEST_F(DaosTest, ProfilesComeByOrderWithNullLastThenById) {
  for (auto p : {MakeProfile(5, 1), MakeProfile(3, std::nullopt), MakeProfile(9, 0), MakeProfile(4, 1)})
    Ok(Db().put(ToCompanion(p)));
  // Order 0 puts 9 first, 4 and 5 share order 1 and are settled by id, and 3 has no order and
  // comes last.
  EXPECT_EQ(Ids(Ok(Db().profilesDao().all().get())), (std::vector<int64_t>{9, 4, 5, 3}));
}

TEST_F(DaosTest, SetAllStoresTheSequenceAndDeletesTheRest) {
  Ok(Db().profilesDao().setAll({MakeProfile(1), MakeProfile(2), MakeProfile(3)}));
  // The stored order is the position in the list: 3 gets 0 and 1 gets 1. Profile 2 is not in the
  // new list and is deleted.
  Ok(Db().profilesDao().setAll({MakeProfile(3), MakeProfile(1)}));
  auto stored = Ok(Db().profilesDao().all().get());
  EXPECT_EQ(Ids(stored), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(stored[0].order, 0);
  EXPECT_EQ(stored[1].order, 1);
  Ok(Db().profilesDao().setAll({}));
  EXPECT_TRUE(Ok(Db().profilesDao().all().get()).empty());
}

TEST_F(DaosTest, AddedRulesComeFirstAndDisabledGlobalRulesAreLeftOutForThatProfileOnly) {
  StoreRule(MakeRule(1, "added.com"));
  StoreRule(MakeRule(2, "g0.com"));
  StoreRule(MakeRule(3, "g5.com"));
  StoreRule(MakeRule(4, "off.com"));
  Link({7, 1, RuleScene::added, "b0"});
  Link({std::nullopt, 2, std::nullopt, "a0"});
  Link({std::nullopt, 3, std::nullopt, "a5"});
  Link({std::nullopt, 4, std::nullopt, "a6"});
  Link({7, 4, RuleScene::disabled, "a0"});
  auto added = Ok(Db().rulesDao().queryAddedRules(7).get());
  // Rule 1 leads although its key "b0" sorts after the global keys, because rules added to the
  // profile come before global ones. Rule 4 is missing, since profile 7 has a disabled link for
  // it.
  EXPECT_EQ(Ids(added), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(added[0].order, "b0");
  // Profile 8 has no links of its own, so it gets all three global rules and the disabled link of
  // profile 7 has no effect.
  EXPECT_EQ(Ids(Ok(Db().rulesDao().queryAddedRules(8).get())), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(Ids(Ok(Db().rulesDao().query(7, RuleScene::disabled).get())), std::vector<int64_t>{4});
}

TEST_F(DaosTest, PutOfAGlobalRuleKeepsOneRuleAndOneLink) {
  auto first = Ok(Db().rulesDao().put(MakeRule(11, "a.com", "a0")));
  EXPECT_NE(first, 0);
  // The same rule id gives the same link key, so both rows are overwritten and neither is
  // duplicated.
  Ok(Db().rulesDao().put(MakeRule(11, "b.com", "a0")));
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM rules"), 1);
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping WHERE id = '11'"), 1);
  auto global = Ok(Db().rulesDao().query().get());
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].content, "b.com");
}

TEST_F(DaosTest, OrderingMovesOnlyTheGlobalLink) {
  Ok(Db().rulesDao().put(MakeRule(1, "a.com", "a0")));
  Ok(Db().rulesDao().put(MakeRule(2, "b.com", "a1")));
  // Upper-case letters sort before lower-case ones, so "Zz" comes before "a0" and moves rule 2 to
  // the front. The result is the number of links changed.
  EXPECT_EQ(Ok(Db().rulesDao().orderGlobalRule("Zz", 2)), 1);
  EXPECT_EQ(Ids(Ok(Db().rulesDao().query().get())), (std::vector<int64_t>{2, 1}));
  StoreRule(MakeRule(3, "c.com"));
  // Rule 3 was stored without a link, so there is nothing to move and the count is 0.
  EXPECT_EQ(Ok(Db().rulesDao().orderGlobalRule("a9", 3)), 0);
}

TEST_F(DaosTest, DeletedRulesLeaveTheirLinksButNoQueryShowsThem) {
  Ok(Db().rulesDao().put(MakeRule(1, "a.com", "a0")));
  Ok(Db().rulesDao().put(MakeRule(2, "b.com", "a1")));
  Ok(Db().rulesDao().delAll({1}));
  EXPECT_EQ(Ids(Ok(Db().rulesDao().query().get())), std::vector<int64_t>{2});
  auto raw = Raw();
  // Both links are still there. The query shows one rule because a link without its rule yields no
  // row.
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping"), 2);
}

TEST_F(DaosTest, RestoreWithBatchGivesLinksFreshKeysInListOrderAndDropsTheRest) {
  StoreRule(MakeRule(99, "old.com"));
  Link({std::nullopt, 99, std::nullopt, "a0"});
  Batch batch;
  ASSERT_TRUE(RulesDao::restoreWithBatch(
      batch, {MakeRule(1, "a"), MakeRule(2, "b"), MakeRule(3, "c")},
      {{std::nullopt, 1, std::nullopt, "a5"}, {std::nullopt, 2, std::nullopt, "a3"}, {4, 3, RuleScene::custom, "a1"}}));
  Ok(Db().runBatch(std::move(batch)));
  // The incoming keys a5, a3 and a1 are ignored; new keys follow the position in the list, across
  // global and profile links alike. Rule 99 and its link were not in the lists and are gone.
  EXPECT_EQ(LinkOrders(), (std::vector<std::string>{"1=a0", "2=a1", "4_3_custom=a2"}));
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM rules WHERE id = 99"), 0);

  Batch empty;
  // Empty lists are still a restore: they clear both tables.
  ASSERT_TRUE(RulesDao::restoreWithBatch(empty, {}, {}));
  Ok(Db().runBatch(std::move(empty)));
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM rules"), 0);
  EXPECT_TRUE(LinkOrders().empty());
}

TEST_F(DaosTest, ResetOrdersReversesEachGroupIntoOneFreshRun) {
  for (auto [rule, key] : {std::pair{1, "a0"}, std::pair{2, "a1"}, std::pair{3, "a2"}})
    Link({5, rule, RuleScene::custom, key});
  Ok(Db().rulesDao().resetOrders());
  // The run was 1, 2, 3 and becomes 3, 2, 1. The list is read by id, so the reversal shows in the
  // keys and not in the line order.
  EXPECT_EQ(LinkOrders(), (std::vector<std::string>{"5_1_custom=a2", "5_2_custom=a1", "5_3_custom=a0"}));
}

TEST_F(DaosTest, ProxyGroupsOfOneProfileAreReplacedAndTheOthersStay) {
  ProxyGroup g{.id = 1, .name = "A", .type = GroupType::Selector};
  ProxyGroup h{.id = 2, .name = "B", .type = GroupType::Selector};
  ProxyGroup other{.profileId = 8, .id = 3, .name = "C", .type = GroupType::Relay};
  Batch seed;
  // The groups g and h name no profile and take 7 from the call, while the group stored next
  // carries its own 8.
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(7, seed, {g, h}));
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(8, seed, {other}));
  Ok(Db().runBatch(std::move(seed)));
  Batch replace;
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(7, replace, {h}));
  Ok(Db().runBatch(std::move(replace)));
  EXPECT_EQ(Ids(Ok(Db().proxyGroupsDao().query(7).get())), std::vector<int64_t>{2});
  EXPECT_EQ(Ids(Ok(Db().proxyGroupsDao().query(8).get())), std::vector<int64_t>{3});
  Batch all;
  // Without a profile id the replacement covers the groups of every profile, so an empty list
  // removes them all.
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(std::nullopt, all, {}));
  Ok(Db().runBatch(std::move(all)));
  EXPECT_TRUE(Ok(Db().proxyGroupsDao().query(8).get()).empty());
}

TEST_F(DaosTest, IconRecordsKeepTheNewestThousand) {
  auto& icons = Db().iconRecordsDao();
  Ok(icons.putAt("https://i/0", 1000));
  auto raw = Raw();
  {
    // One transaction for the 999 inserts, so SQLite commits once and not after each row.
    SQLite::Transaction seed(raw);
    for (int i = 1; i < 1000; ++i)
      raw.exec("INSERT INTO icon_records VALUES ('https://i/" + std::to_string(i) + "', " + std::to_string(1000 + i) +
               ")");
    seed.commit();
  }
  Ok(icons.putAt("https://i/0", 5000));  // refreshed, nothing removed
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM icon_records"), 1000);
  // This would be row 1001, so the oldest goes. That is now address 1 with time 1001, because
  // address 0 was refreshed to 5000.
  Ok(icons.putAt("https://i/new", 6001));
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM icon_records"), 1000);
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM icon_records WHERE url = 'https://i/1'"), 0);
  EXPECT_EQ(ScalarInt(raw, "SELECT last_accessed FROM icon_records WHERE url = 'https://i/0'"), 5000);
  // An existing record keeps its time: putIfAbsent does not refresh it.
  OkTask(icons.putIfAbsent("https://i/0"));
  EXPECT_EQ(ScalarInt(raw, "SELECT last_accessed FROM icon_records WHERE url = 'https://i/0'"), 5000);
  OkTask(icons.putIfAbsent("https://i/fresh"));
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM icon_records WHERE url = 'https://i/fresh'"), 1);
  // The new address is in and the count is unchanged, so putIfAbsent keeps to the limit as well.
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM icon_records"), 1000);
}

TEST_F(DaosTest, AWatchedQueryDeliversAgainAfterEachCommittedWriteUntilItEnds) {
  std::vector<std::vector<int64_t>> seen;
  auto sub = Db().profilesDao().all().watch([&](ui::Result<std::vector<Profile>> r) {
    ASSERT_TRUE(r.has_value());
    seen.push_back(Ids(*r));
  });
  // The first delivery comes without any write and brings the current, still empty list.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return seen.size() == 1; }));
  Ok(Db().profilesDao().setAll({MakeProfile(1)}));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), std::vector<int64_t>{1});
  // A write to a table it does not read, and a failed write, cause no delivery.
  Ok(Db().put(ToCompanion(Script{1, "s", 0})));
  // A companion with no column set cannot be inserted, which supplies the failed write.
  Failed(Db().put(Companion(profilesTable())));
  sub.Cancel();
  Ok(Db().profilesDao().setAll({}));
  // Gives a stray delivery time to arrive, since its absence can be shown only by waiting.
  ui::testing::RunLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(DaosTest, RestoreReplacesAllButTheProfilesAndIgnoresGroupsGivenAlone) {
  ProxyGroup group{.profileId = 1, .id = 5, .name = "G", .type = GroupType::Selector};
  Ok(Db().profilesDao().all().get());
  // Only groups are passed, and none of them is stored.
  OkTask(Db().restore({}, {}, {}, {}, {group}));
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM proxy_groups"), 0);

  Ok(Db().put(ToCompanion(MakeProfile(2))));
  Ok(Db().put(ToCompanion(Script{8, "gone", 0})));
  Batch seed;
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(2, seed, {ProxyGroup{.id = 6, .name = "H"}}));
  Ok(Db().runBatch(std::move(seed)));
  // Each table but the profiles is replaced: script 8 and the group of profile 2 disappear, while
  // profile 2 itself stays beside the restored profile 1.
  OkTask(Db().restore({MakeProfile(1)}, {Script{9, "kept", 0}}, {MakeRule(3, "x.com")},
                      {{std::nullopt, 3, std::nullopt, std::nullopt}}, {group}));
  EXPECT_EQ(Ids(Ok(Db().profilesDao().all().get())), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Ids(Ok(Db().scriptsDao().all().get())), std::vector<int64_t>{9});
  EXPECT_EQ(Ids(Ok(Db().rulesDao().query().get())), std::vector<int64_t>{3});
  EXPECT_EQ(Ids(Ok(Db().proxyGroupsDao().query(1).get())), std::vector<int64_t>{5});
  EXPECT_TRUE(Ok(Db().proxyGroupsDao().query(2).get()).empty());
}

TEST_F(DaosTest, TheStartUpMigrationRestoresIntoTheDatabase) {
  MigrationData data;
  data.profiles = {MakeProfile(1)};
  data.scripts = {Script{2, "s", 0}};
  data.rules = {MakeRule(3, "x.com")};
  data.links = {{1, 3, RuleScene::added, std::nullopt}};
  auto callback = RestoreAndSaveCallback(Db(), *prefs_);
  auto config = ui::testing::RunSync(callback(std::move(data)));
  ASSERT_TRUE(config && config->has_value());
  EXPECT_EQ(Ids(Ok(Db().profilesDao().all().get())), std::vector<int64_t>{1});
  // Rule 3 is reachable only through its added link to profile 1, so this one query shows that
  // both the rules and the links were restored.
  EXPECT_EQ(Ids(Ok(Db().rulesDao().queryAddedRules(1).get())), std::vector<int64_t>{3});
}

TEST_F(DaosTest, AFailingStatementRollsTheWholeBatchBack) {
  Batch batch;
  batch.put(ToCompanion(MakeProfile(1)));
  // The first statement is valid on its own, so the empty table checked below can only come from
  // the rollback.
  batch.add(profilesTable(), [](SQLite::Database& db) { db.exec("INSERT INTO nowhere VALUES (1)"); });
  Failed(Db().runBatch(std::move(batch)));
  EXPECT_TRUE(Ok(Db().profilesDao().all().get()).empty());
}

// A stored value that reads as no known kind fails the read naming it, cut at a character within
// 64 bytes: the file may hold a text of any length.
TEST_F(DaosTest, AnUnknownStoredKindIsNamedCutInTheError) {
  Ok(Db().put(ToCompanion(MakeProfile(1))));
  for (const auto& [stored, shown] : ui::testing::ValuesAsErrorsShowThem()) {
    SCOPED_TRACE(stored.substr(0, 70));
    {
      // The inner block ends the statement and the raw handle before the DAO reads the row.
      auto raw = Raw();
      SQLite::Statement update(raw, "UPDATE profiles SET overwrite_type = ? WHERE id = 1");
      // The value is bound and not pasted into the SQL, so quotes or odd bytes in it reach the
      // column unchanged.
      update.bind(1, stored);
      ASSERT_EQ(update.exec(), 1);
    }
    ui::Error error = Failed(Db().profilesDao().all().get());
    EXPECT_EQ(error.Kind(), ui::ErrorKind::kFormat);
    EXPECT_EQ(error.Message(), "overwrite_type: unknown value " + shown);
  }
}

}  // namespace
}  // namespace zelk::app::db
