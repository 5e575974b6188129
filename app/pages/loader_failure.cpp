/*
 * Keeps one optional failure text and calls the registered listeners in id order when it changes.
 */
#include "app/pages/loader_failure.h"

#include <vector>

namespace zelk::app::pages {

void LoaderFailure::set(std::optional<std::string> message) {
  // An empty text counts as none.
  if (message && message->empty()) message.reset();
  if (message == value_) return;
  value_ = std::move(message);
  // A listener may unlisten while told.
  std::vector<int> ids;
  for (const auto& [id, fn] : listeners_) ids.push_back(id);
  for (int id : ids)
    if (auto it = listeners_.find(id); it != listeners_.end()) {
      // Copied, since a listener that unlistens itself would destroy the function while it runs.
      auto fn = it->second;
      fn();
    }
}

int LoaderFailure::listen(std::function<void()> fn) {
  listeners_.emplace(next_, std::move(fn));
  return next_++;
}

}  // namespace zelk::app::pages
