/*
 * Edits a rule list in memory first and hands the matching database write to the optimistic
 * writer. Each operation builds the next list from list(), then passes it on with a function that
 * persists the change; put and order leave the list untouched and report the failure when no order
 * key can be made.
 */
#include "app/providers/rule_list.h"

#include "app/common/utils/indexing.h"
#include "app/common/utils/snowflake.h"
#include "app/database/rules_dao.h"

namespace zelk::app {

// These match the extern template declarations in the header; without them the users of the list
// would not link.
template class QueryNotifier<std::vector<Rule>>;
template class AsyncListNotifier<Rule>;

void RuleListNotifier::put(Rule rule) {
  List present = list();
  if (rule.id == -1) rule.id = ui::FreshId();
  std::optional<std::string> first = present.empty() ? std::nullopt : present.front().order;
  auto ordered = rule.autoOrder(first);
  if (!ordered) {
    ReportOptimisticFailure(ordered.error());
    return;
  }
  Rule stored = std::move(*ordered);
  optimistic(copyAndPut(present, stored), [this, stored] { return persistRule(stored); });
}

void RuleListNotifier::delAll(std::set<int64_t> ids) {
  List next;
  for (const auto& r : list())
    if (!ids.contains(r.id)) next.push_back(r);
  optimistic(std::move(next), [this, ids = std::move(ids)] { return Persisted(database().rulesDao().delAll(ids)); });
}

void RuleListNotifier::order(size_t oldIndex, size_t newIndex) {
  List next = list();
  if (oldIndex >= next.size() || newIndex >= next.size()) return;
  Rule moved = next[oldIndex];
  next.erase(next.begin() + static_cast<std::ptrdiff_t>(oldIndex));
  next.insert(next.begin() + static_cast<std::ptrdiff_t>(newIndex), moved);
  // The neighbours are read after the move. With keys a, b, c, moving index 0 to 2 gives b, c, a,
  // so before is c and after is none.
  std::optional<std::string> before = newIndex > 0 ? next[newIndex - 1].order : std::nullopt;
  std::optional<std::string> after = newIndex + 1 < next.size() ? next[newIndex + 1].order : std::nullopt;
  auto key = ui::generateKeyBetween(before, after);
  if (!key) {
    ReportOptimisticFailure(key.error());
    return;
  }
  optimistic(std::move(next), [this, key = *key, id = moved.id] { return persistOrder(key, id); });
}

}  // namespace zelk::app
