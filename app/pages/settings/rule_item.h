// RuleItem: one rule of a rule list as a selectable card row: the keyword and, below it, the
// payload (the rule provider of a RULE-SET rule, else the content); at the right the target
// in its class colour (MATCH shown as the match target) and, for a rule whose target the lists
// cannot offer, an information button with the reason; then the check box. A tap selects while
// the list is in selection mode and edits otherwise. Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "app/models/patch_config.h"

namespace zelk::app::settings_pages {

Gtk::Widget* RuleItem(const Rule& rule, bool selected, bool selectionMode, std::function<void()> onSelect,
                      std::function<void(const Rule&)> onEdit);

}  // namespace zelk::app::settings_pages
