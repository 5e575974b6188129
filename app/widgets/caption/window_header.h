// WindowHeader: the caption bar the UI draws in place of the desktop's title bar, with the one
// caption controller it owns for its lifetime. The root keeps the top 32 pixels of the window
// for it and lays the content out below.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "app/widgets/caption/window_caption_controller.h"
#include "app/widgets/caption/window_header_actions.h"
#include "app/widgets/caption/window_header_bar.h"

namespace zelk::app {

class WindowHeader {
 public:
  // close: what the close button does (not awaited).
  WindowHeader(WindowManager& manager, std::function<void()> close);
  ~WindowHeader();
  WindowHeader(const WindowHeader&) = delete;
  WindowHeader& operator=(const WindowHeader&) = delete;

  GtkWidget* widget() const { return bar_.widget(); }
  WindowCaptionController& controller() { return controller_; }
  WindowHeaderActions& actions() { return actions_; }
  WindowHeaderBar& bar() { return bar_; }

 private:
  WindowCaptionController controller_;
  WindowHeaderActions actions_;
  WindowHeaderBar bar_;
};

}  // namespace zelk::app
