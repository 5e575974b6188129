// The status manager mounted at the root of the UI: it owns the notices of one window and
// binds their visible bound to the store's view mode. Notifiers from anywhere below the root
// reach the nearest mounted one (the one mounted last) through showNotifier. Main loop only.
#pragma once

#include <optional>
#include <string>

#include "app/status/status_messages.h"
#include "app/store/store.h"

namespace zelk::app {

class StatusManager {
 public:
  explicit StatusManager(ui::store::Container& container);
  ~StatusManager();
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  void message(const std::string& text, std::optional<MessageAction> actionState = std::nullopt,
               MessageLevel level = MessageLevel::info) {
    messages_.message(text, std::move(actionState), level);
  }
  StatusMessages& messages() { return messages_; }

  // The innermost mounted manager, or none.
  static StatusManager* nearest();

 private:
  StatusMessages messages_;
};

// Hands the notice to the nearest mounted status manager; false when none is mounted.
bool showNotifier(const std::string& text, MessageLevel level = MessageLevel::info,
                  std::optional<MessageAction> actionState = std::nullopt);
// Takes the notice back from the nearest mounted status manager (StatusMessages::dismiss).
void dismissNotifier(const std::string& text, MessageLevel level);

}  // namespace zelk::app
