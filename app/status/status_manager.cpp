/*
 * Keeps a list of the live status managers and routes notices to the one constructed last. The
 * list changes only in the constructor and destructor, and the free functions do nothing when it
 * is empty.
 */
#include "app/status/status_manager.h"

#include <algorithm>
#include <vector>

#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

// Mounted managers, outermost first.
std::vector<StatusManager*>& Mounted() {
  static auto* mounted = new std::vector<StatusManager*>();
  return *mounted;
}

}  // namespace

// The view mode is read through a reference to the container, which must therefore outlive the
// manager.
StatusManager::StatusManager(ui::store::Container& container)
    : messages_([&container] { return container.read(isMobileViewProvider); }) {
  ui::AssertMainThread("StatusManager");
  Mounted().push_back(this);
}

// Erases by address, so managers need not go in reverse order.
StatusManager::~StatusManager() { std::erase(Mounted(), this); }

StatusManager* StatusManager::nearest() { return Mounted().empty() ? nullptr : Mounted().back(); }

bool showNotifier(const std::string& text, MessageLevel level, std::optional<MessageAction> actionState) {
  StatusManager* manager = StatusManager::nearest();
  if (!manager) return false;
  manager->message(text, std::move(actionState), level);
  return true;
}

void dismissNotifier(const std::string& text, MessageLevel level) {
  if (StatusManager* manager = StatusManager::nearest()) manager->messages().dismiss(text, level);
}

}  // namespace zelk::app
