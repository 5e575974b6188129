#include "app/window/window_manager.h"

#include <algorithm>

namespace zelk::app {

void WindowManager::addListener(WindowListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void WindowManager::removeListener(WindowListener* listener) { std::erase(listeners_, listener); }

void WindowManager::Emit(WindowEvent event) {
  // A copy: listeners may come and go while they are told.
  const auto listeners = listeners_;
  for (WindowListener* l : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) l->onWindowEvent(event);
  }
}

}  // namespace zelk::app
