/*
 * Reads rules by joining them with their links, and writes rules and links either directly on the
 * database or into a caller's batch. The link decides where a rule applies and at which position,
 * so reordering touches the link table alone. Reads share one SELECT and differ in the WHERE and
 * ORDER BY parts appended to it.
 */
#include "app/database/rules_dao.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "app/common/utils/indexing.h"
#include "app/database/rows.h"

namespace zelk::app::db {
namespace {

// Both tables are named because each read joins them, so its result depends on either one.
const std::set<std::string> kRuleTables{"rules", "profile_rule_mapping"};

// The inner join gives one row per link: a rule with two links appears twice, and a link whose
// rule was deleted gives nothing. The link's order is renamed link_order, the name ReadRules looks
// up.
constexpr const char* kRulesThroughLinks =
    "SELECT r.\"id\" AS \"id\", r.\"rule_action\" AS \"rule_action\", r.\"content\" AS \"content\", "
    "r.\"rule_target\" AS \"rule_target\", r.\"rule_provider\" AS \"rule_provider\", r.\"sub_rule\" AS \"sub_rule\", "
    "r.\"no_resolve\" AS \"no_resolve\", r.\"src\" AS \"src\", l.\"order\" AS \"link_order\" "
    "FROM \"rules\" r INNER JOIN \"profile_rule_mapping\" l ON l.\"rule_id\" = r.\"id\"";

std::vector<Rule> ReadRules(SQLite::Statement& q) {
  std::vector<Rule> out;
  while (q.executeStep()) out.push_back(ReadRule(q, OptionalText(q, "link_order")));
  return out;
}

// For code on the database thread, where an error is reported by throwing.
template <class T>
T Value(ui::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

}  // namespace

Query<std::vector<Rule>> RulesDao::query(std::optional<int64_t> profileId, std::optional<RuleScene> scene) const {
  return {db_, kRuleTables, [profileId, scene](SQLite::Database& db) {
            std::string sql = kRulesThroughLinks;
            std::vector<SqlValue> args;
            if (!profileId) {
              // Without a profile the scene argument is ignored.
              sql += " WHERE l.\"profile_id\" IS NULL";
            } else if (!scene) {
              // A comparison with = never matches NULL in SQL, so links without a scene need a
              // branch of their own.
              sql += " WHERE l.\"profile_id\" = ? AND l.\"scene\" IS NULL";
              args.emplace_back(*profileId);
            } else {
              sql += " WHERE l.\"profile_id\" = ? AND l.\"scene\" IS NOT NULL AND l.\"scene\" = ?";
              args.emplace_back(*profileId);
              args.emplace_back(std::string(Name(*scene)));
            }
            sql += " ORDER BY l.\"order\" ASC";
            SQLite::Statement q(db, sql);
            BindAll(q, args);
            return ReadRules(q);
          }};
}

Query<std::vector<Rule>> RulesDao::queryProfileCustomRules(int64_t profileId) const {
  return query(profileId, RuleScene::custom);
}

// For profile 7, a rule that is global and also added to 7 is listed twice, first through the
// added link. If 7 also has a disabled link to it, NOT IN removes both rows. The CASE gives added
// links 0 and global ones 1, so keys are compared only within each group.
Query<std::vector<Rule>> RulesDao::queryAddedRules(int64_t profileId) const {
  return {db_, kRuleTables, [profileId](SQLite::Database& db) {
            std::string sql =
                std::string(kRulesThroughLinks) +
                " WHERE (l.\"profile_id\" IS NULL OR (l.\"profile_id\" = ? AND l.\"scene\" IS NOT NULL AND "
                "l.\"scene\" = 'added')) AND l.\"rule_id\" NOT IN (SELECT \"rule_id\" FROM "
                "\"profile_rule_mapping\" WHERE \"profile_id\" = ? AND \"scene\" IS NOT NULL AND "
                "\"scene\" = 'disabled') "
                "ORDER BY CASE WHEN l.\"profile_id\" IS NULL THEN 1 ELSE 0 END ASC, l.\"order\" ASC";
            SQLite::Statement q(db, sql);
            // The same id fills both placeholders, one in the outer condition and one in the
            // subquery.
            BindAll(q, {profileId, profileId});
            return ReadRules(q);
          }};
}

ui::Future<ui::Result<int>> RulesDao::orderGlobalRule(std::string order, int64_t ruleId) {
  return db_.run<int>(
      [order = std::move(order), ruleId](SQLite::Database& db) {
        SQLite::Statement q(db,
                            "UPDATE \"profile_rule_mapping\" SET \"order\" = ? WHERE \"profile_id\" IS NULL AND "
                            "\"rule_id\" = ? AND \"scene\" IS NULL");
        BindAll(q, {order, ruleId});
        // exec returns the number of rows changed, which is the result promised to the caller.
        return q.exec();
      },
      {"profile_rule_mapping"});
}

ui::Future<ui::Result<int64_t>> RulesDao::put(Rule rule) {
  return db_.run<int64_t>(
      [rule = std::move(rule)](SQLite::Database& db) -> int64_t {
        // A result of 0 from storing the rule ends the call before a link is written.
        if (Put(db, ToCompanion(rule)) == 0) return 0;
        // No profile and no scene make the link global, and the rule's own order becomes the order
        // of the link.
        ProfileRuleLink link{std::nullopt, rule.id, std::nullopt, rule.order};
        return Put(db, ToCompanion(link));
      },
      kRuleTables, /*inTransaction=*/true);
}

ui::Future<ui::Result<void>> RulesDao::delAll(std::set<int64_t> ids) {
  std::vector<SqlValue> values(ids.begin(), ids.end());
  return db_.run<void>(
      [values = std::move(values)](SQLite::Database& db) { Remove(db, rulesTable(), InValues("id", values)); },
      {"rules"});
}

ui::Future<ui::Result<void>> RulesDao::resetOrders() {
  return db_.run<void>([](SQLite::Database& db) { RulesDao::resetOrders(db); }, {"profile_rule_mapping"});
}

ui::Result<void> RulesDao::restoreWithBatch(Batch& batch, const std::vector<Rule>& rules,
                                            const std::vector<ProfileRuleLink>& links) {
  std::vector<SqlValue> ruleIds;
  for (const auto& r : rules) {
    batch.put(ToCompanion(r));
    ruleIds.emplace_back(r.id);
  }
  // The negated list removes the rules that are not part of the restore.
  batch.remove(rulesTable(), InValues("id", ruleIds, /*negate=*/true));
  auto keys = ui::generateNKeysBetween(links.size());
  // By now the batch already holds the rule writes, so after an error the caller must not run it.
  if (!keys) return ui::Fail(keys.error());
  std::vector<SqlValue> linkIds;
  for (size_t i = 0; i < links.size(); ++i) {
    // Keys follow the position in the list; whatever order the links carried before is replaced.
    batch.put(ToCompanion(links[i], (*keys)[i]));
    linkIds.emplace_back(links[i].key());
  }
  batch.remove(profileRuleLinksTable(), InValues("id", linkIds, /*negate=*/true));
  return {};
}

void RulesDao::resetOrders(SQLite::Database& db) {
  // All links are read into memory and the statement is closed before the first write, so the
  // table is not changed under an open cursor.
  std::vector<ProfileRuleLink> links;
  {
    SQLite::Statement q(db,
                        "SELECT * FROM \"profile_rule_mapping\" ORDER BY \"scene\" ASC, \"order\" DESC, \"id\" DESC");
    while (q.executeStep()) links.push_back(ReadLink(q));
  }
  // One run of keys covers the links of all profiles and scenes together. A failure throws here,
  // before the transaction begins.
  auto keys = Value(ui::generateNKeysBetween(links.size()));
  // If a Put throws, the transaction is rolled back on leaving the scope, so old and new keys are
  // never mixed.
  SQLite::Transaction transaction(db);
  for (size_t i = 0; i < links.size(); ++i) Put(db, ToCompanion(links[i], keys[i]));
  transaction.commit();
}

}  // namespace zelk::app::db
