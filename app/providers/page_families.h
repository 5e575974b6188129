// Per-page state keyed by the page's own choice: the search text of a list (by QueryTag), the
// entries selected in a multi-selection list and the one selected entry of a list (by a text
// key the page picks). Each member ends when its page stops listening, so a page that comes
// back starts empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app {

// What a list selects: a text (a Wi-Fi name, a list input's entry) or an id (a rule, a script).
using ItemValue = std::variant<int64_t, std::string>;

class Query : public ui::store::Notifier<std::string> {
 public:
  explicit Query(QueryTag) {}
  std::string Build(ui::store::Ref&) override { return {}; }
};

class Items : public ui::store::Notifier<std::set<ItemValue>> {
 public:
  explicit Items(const std::string&) {}
  std::set<ItemValue> Build(ui::store::Ref&) override { return {}; }
};

class SelectedItem : public ui::store::Notifier<std::optional<ItemValue>> {
 public:
  using Selection = std::optional<ItemValue>;
  explicit SelectedItem(const std::string&) {}
  Selection Build(ui::store::Ref&) override { return std::nullopt; }
  // A builder that gives none keeps the selection; setValue(none) clears it.
  void update(const std::function<Selection(const Selection&)>& fn);
};

extern const ui::store::NotifierFamily<Query, QueryTag> queryProvider;
extern const ui::store::NotifierFamily<Items, std::string> itemsProvider;
extern const ui::store::NotifierFamily<SelectedItem, std::string> selectedItemProvider;

}  // namespace zelk::app
