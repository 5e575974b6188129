// The dialog that adds a rule (given none) or edits one: the keyword picked from the keywords
// added rules may use, the content, the target, and for the keywords that take them the
// source-IP and no-resolve flags. Confirm (or Enter in the content) checks the form and
// closes with the rule; a failed check keeps it open with the field's message. Main loop only.
#pragma once

#include <optional>

#include "app/common/async/future.h"
#include "app/models/patch_config.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {

// None when dismissed.
ui::Future<std::optional<Rule>> ShowRuleDialog(widgets::ModalHost& host, std::optional<Rule> rule);

}  // namespace zelk::app::settings_pages
