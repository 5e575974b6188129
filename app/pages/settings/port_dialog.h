// The port dialog: the mixed port and, behind "Expand", the HTTP, SOCKS, redirect and TProxy
// ports, each checked for range and for a clash with another field as the user types. Submit
// (or Enter) stores all five at once only when every field passes; Reset stores the defaults
// after a confirmation. It reads the stored ports once, when it opens. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/async/future.h"
#include "app/l10n/l10n.h"
#include "app/store/store.h"

namespace zelk::app::widgets {
class ModalHost;
}

namespace zelk::app::settings_pages {

struct PortFieldText {
  std::string label;
  std::string text;
  bool optional = false;
};

// The message for the field at `index`, or none when its text is a valid port: empty, not a
// number, out of 1024..49151 (an optional field may be 0), or the text of another field.
std::optional<std::string> ValidatePort(const std::vector<PortFieldText>& fields, size_t index,
                                        const AppLocalizations& l);

// Completes when the dialog closes: true after a store, false when nothing was stored.
ui::Future<std::optional<bool>> ShowPortDialog(widgets::ModalHost& host, ui::store::Container& store);

}  // namespace zelk::app::settings_pages
