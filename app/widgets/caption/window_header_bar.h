// WindowHeaderBar: the 32-pixel strip along the top of the window. Pressing and dragging on it
// moves the window (the desktop's own move, so snapping and edge tiling work), a double click
// maximises or restores it, and the caption buttons sit at its right end.
#pragma once

#include <gtk/gtk.h>

#include "app/common/async/async.h"
#include "app/window/window_manager.h"

namespace zelk::app {

class WindowHeaderBar {
 public:
  static constexpr int kHeight = 32;

  // actions: the caption buttons, placed at the right end.
  WindowHeaderBar(WindowManager& manager, GtkWidget* actions);
  ~WindowHeaderBar();
  WindowHeaderBar(const WindowHeaderBar&) = delete;
  WindowHeaderBar& operator=(const WindowHeaderBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  // Maximises a normal window, restores a maximised one.
  ui::Task<ui::Result<void>> toggleMaximize();

 private:
  static void OnPressed(GtkGestureClick*, int presses, double x, double y, gpointer self);
  static void OnDragUpdate(GtkGestureDrag*, double dx, double dy, gpointer self);
  void BeginMove(GtkGestureDrag* drag);

  WindowManager& manager_;
  GtkWidget* bar_;
  GtkGesture* click_;
  GtkGesture* drag_;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
