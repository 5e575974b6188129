// The operations of an editable rule list in fractional-key order (the first rule has the
// smallest key): put, delete and move, each optimistic; the list's owner says how a rule and
// a new order key are stored.
#pragma once

#include <set>

#include "app/providers/query_notifier.h"

namespace zelk::app {

// Compiled once, in rule_list.cpp: otherwise every file that uses a rule list's holder compiles
// the lists' virtual functions again.
extern template class QueryNotifier<std::vector<Rule>>;
extern template class AsyncListNotifier<Rule>;

class RuleListNotifier : public AsyncListNotifier<Rule> {
 public:
  // A new rule (id -1) gets a fresh id, a rule without a key one before the first rule; it
  // replaces the rule with its id, or goes first.
  void put(Rule rule);
  void delAll(std::set<int64_t> ids);
  // The reorder callback of the rules view: newIndex is the rule's index after the move. The
  // moved rule shows its old key until the stored rows come back.
  void order(size_t oldIndex, size_t newIndex);

 protected:
  virtual ui::Task<ui::Result<void>> persistOrder(std::string key, int64_t ruleId) = 0;
  virtual ui::Task<ui::Result<void>> persistRule(Rule rule) = 0;
};

}  // namespace zelk::app
