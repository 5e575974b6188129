/*
 * Works in two passes: the first gathers vanished rows into runs filed under the next surviving
 * row, the second walks the new keys and puts each run out just before its row.
 */
#include "app/widgets/keyedlist/keyed_diff.h"

#include <map>
#include <set>

namespace zelk::app::widgets {

std::vector<KeyedStep> KeyedDiff(const std::vector<KeyedRow>& shown, const std::vector<std::string>& next) {
  std::map<std::string, const KeyedRow*> existing;
  for (const KeyedRow& row : shown) existing.emplace(row.key, &row);
  const std::set<std::string> keys(next.begin(), next.end());
  // Rows that go, anchored to the surviving row after them.
  std::vector<KeyedStep> pending;
  std::map<std::string, std::vector<KeyedStep>> anchored;
  for (const KeyedRow& row : shown) {
    if (!keys.count(row.key)) {
      // A row already shrinking gets no change, so its animation isn't started again.
      pending.push_back({{row.key, true}, row.removing ? KeyedChange::none : KeyedChange::remove});
    } else if (!pending.empty()) {
      anchored[row.key] = std::move(pending);
      pending.clear();
    }
  }
  std::vector<KeyedStep> out;
  for (const std::string& key : next) {
    // A run follows its anchor when that moves: a, b, c with new keys c, b gives c, a, b.
    if (auto at = anchored.find(key); at != anchored.end()) out.insert(out.end(), at->second.begin(), at->second.end());
    auto found = existing.find(key);
    if (found == existing.end())
      out.push_back({{key, false}, KeyedChange::insert});
    else
      out.push_back({{key, false}, found->second->removing ? KeyedChange::revive : KeyedChange::none});
  }
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

}  // namespace zelk::app::widgets
