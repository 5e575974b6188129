// Rules and their links to profiles. A link without a profile makes its rule global; a link of
// a profile carries a scene: the rule is added to it, disabled for it, or one of its custom
// rules. Rules are always read through their links, in the links' order keys.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/database/database.h"

namespace zelk::app::db {

class RulesDao {
 public:
  explicit RulesDao(Database& db) : db_(db) {}

  // Without a profile: the global rules. With one: its links of that scene (none: links
  // without a scene).
  Query<std::vector<Rule>> query(std::optional<int64_t> profileId = std::nullopt,
                                 std::optional<RuleScene> scene = std::nullopt) const;
  Query<std::vector<Rule>> queryProfileCustomRules(int64_t profileId) const;
  // The rules a profile applies in standard mode: its added rules first, then the global
  // rules, leaving out every rule the profile disabled.
  Query<std::vector<Rule>> queryAddedRules(int64_t profileId) const;

  // Moves a global rule; gives the number of links changed (0 without a global link).
  ui::Future<ui::Result<int>> orderGlobalRule(std::string order, int64_t ruleId);
  // Stores a global rule with its global link, in one transaction.
  ui::Future<ui::Result<int64_t>> put(Rule rule);
  // Deletes the rules; their links stay, and no query reaches them any more.
  ui::Future<ui::Result<void>> delAll(std::set<int64_t> ids);
  // Gives every link a fresh order key.
  ui::Future<ui::Result<void>> resetOrders();

  // A full restore: the given rules and links replace all others, the links in list order.
  static ui::Result<void> restoreWithBatch(Batch& batch, const std::vector<Rule>& rules,
                                           const std::vector<ProfileRuleLink>& links);
  // resetOrders on the database thread, inside a transaction of its own.
  static void resetOrders(SQLite::Database& db);

 private:
  Database& db_;
};

}  // namespace zelk::app::db
