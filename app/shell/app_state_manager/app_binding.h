// The application binding: where the desktop tells the UI that the application came to the
// front or left it, that the desktop switched between light and dark, and that the pointer
// moves over the window. One observer at a time.
#pragma once

#include <string_view>

namespace zelk::app {

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };

// "AppLifecycleState.resumed" and so on.
std::string_view AppLifecycleStateText(AppLifecycleState state);

class AppBindingObserver {
 public:
  virtual ~AppBindingObserver() = default;
  virtual void didChangeAppLifecycleState(AppLifecycleState state) = 0;
  virtual void didChangePlatformBrightness() = 0;
  virtual void onPointerHover() = 0;
};

class AppBinding {
 public:
  virtual ~AppBinding() = default;
  virtual void addObserver(AppBindingObserver* observer) = 0;
  virtual void removeObserver(AppBindingObserver* observer) = 0;
};

}  // namespace zelk::app
