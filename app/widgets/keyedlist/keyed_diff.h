// The keyed list's diff: the rows to show after an update, in display order, from the rows
// shown now (removed ones among them until they have shrunk away) and the new keys. A removed
// row stays just above the surviving row that followed it (or at the end), and a key that
// comes back while its row shrinks takes that row again.
#pragma once

#include <string>
#include <vector>

namespace zelk::app::widgets {

struct KeyedRow {
  std::string key;
  bool removing = false;
  bool operator==(const KeyedRow&) const = default;
};

enum class KeyedChange { none, insert, remove, revive };

struct KeyedStep {
  KeyedRow row;
  KeyedChange change = KeyedChange::none;
  bool operator==(const KeyedStep&) const = default;
};

std::vector<KeyedStep> KeyedDiff(const std::vector<KeyedRow>& shown, const std::vector<std::string>& next);

}  // namespace zelk::app::widgets
