// The UI's side of the desktop window: the view the launcher puts in its window, and the
// attach that places and shows the window from the saved geometry.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "app/window/window.h"

namespace zelk::app {

class DesktopShell {
 public:
  static DesktopShell& instance();
  // The UI's root view: a black area the pages draw into.
  GtkWidget* CreateView();
  // Places the window from the saved geometry and shows it; a second call shows it again.
  void Attach(GtkWindow* window);
  // Brings the shown window to the front (a second start of the program).
  void Present();
  Window* window() { return window_.get(); }

 private:
  std::unique_ptr<Window> window_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
