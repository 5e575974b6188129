// Test support: the X server's own pointer, moved over a window in the window's coordinates and
// pressed, so that GTK sees what a user's mouse does. Tests that include it link libXtst.
#pragma once

#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

class XPointer {
 public:
  // The window must be shown (it has its X window).
  explicit XPointer(GtkWindow* window) : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {
    Window child;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    XTranslateCoordinates(display_, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display_), 0, 0, &x_, &y_,
                          &child);
  }
  // Moves the pointer to (x, y) of the window, then turns the main loop for `millis`. Each
  // step waits for the X server to have taken it (XSync, not only XFlush): on a busy machine
  // the server may otherwise take a press before the move that should come first, and the
  // press lands where the pointer was.
  void move(int x, int y, int millis) {
    XTestFakeMotionEvent(display_, -1, x_ + x, y_ + y, 0);
    XSync(display_, False);
    Pump(millis);
  }
  // Presses or releases a button (1 the primary, 4 and 5 the wheel), then turns the main loop.
  void button(unsigned number, bool down, int millis) {
    XTestFakeButtonEvent(display_, number, down ? True : False, 0);
    XSync(display_, False);
    Pump(millis);
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
  int x_ = 0, y_ = 0;
};

// A press of the primary button at a point of the widget (fractions of its size), coming from
// a little aside as a hand moves the mouse, held for holdMs.
inline void PressAt(GtkWindow* window, GtkWidget* widget, double fx = 0.5, double fy = 0.5, int holdMs = 20) {
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window), &r)) return;
  XPointer pointer(window);
  const int x = static_cast<int>(r.origin.x + r.size.width * fx), y = static_cast<int>(r.origin.y + r.size.height * fy);
  pointer.move(x + 30, y + 30, 30);
  pointer.move(x, y, 50);
  pointer.button(1, true, holdMs);
  pointer.button(1, false, 150);
}

}  // namespace zelk::app::testing
