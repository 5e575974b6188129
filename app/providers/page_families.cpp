/*
 * Defines the auto-disposed families behind the per-page state and the selection's conditional
 * update.
 */
#include "app/providers/page_families.h"

namespace zelk::app {

using ui::store::Lifetime;

const ui::store::NotifierFamily<Query, QueryTag> queryProvider{"queryProvider", Lifetime::kAutoDispose};
const ui::store::NotifierFamily<Items, std::string> itemsProvider{"itemsProvider", Lifetime::kAutoDispose};
const ui::store::NotifierFamily<SelectedItem, std::string> selectedItemProvider{"selectedItemProvider",
                                                                                Lifetime::kAutoDispose};

void SelectedItem::update(const std::function<Selection(const Selection&)>& fn) {
  Selection next = fn(value());
  // Tests the optional, not its content: an id of 0 or an empty text still replaces the selection.
  if (next) setValue(std::move(next));
}

}  // namespace zelk::app
