// Test support: the X server's own pointer, moved over a window in the window's coordinates and
// pressed, so that GTK sees what a user's mouse does. Tests that include it link libXtst.
#pragma once

#include <gtk/gtk.h>
#include "app/widgets/testing/xlib.h"

#include "app/widgets/testing/frame_testing.h"
#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/x_delivery_testing.h"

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
    XSync(display_, false);
    Pump(millis);
  }
  // Presses or releases a button (1 the primary, 4 and 5 the wheel), then turns the main loop;
  // the release of a button first waits until the window has handled it (the wheel's come to
  // GTK as scrolls, not releases).
  void button(unsigned number, bool down, int millis) {
    const unsigned before = XDelivery::Get().buttonReleases();
    XTestFakeButtonEvent(display_, number, down ? true : false, 0);
    XSync(display_, false);
    if (!down && number <= 3) (void)ButtonReleasesHandled(before, 1);
    Pump(millis);
  }
  // A press and release of the primary button, the release `holdMs` after the press by the X
  // server's clock (as a hand lets go), then the main loop turned for `millis` once the window
  // has handled it. A press held by turning this process's loop would last as long as a loaded
  // machine lets the loop wait, and a short press held that way past the long-press time is
  // not a click.
  void click(int holdMs, int millis) {
    const unsigned before = XDelivery::Get().buttonReleases();
    XSync(display_, false);  // the moves before it first
    Display* hand = Hand();
    XTestFakeButtonEvent(hand, 1, true, 0);
    XTestFakeButtonEvent(hand, 1, false, static_cast<unsigned long>(holdMs));
    XFlush(hand);
    (void)ButtonReleasesHandled(before, 1);
    Pump(millis);
  }
  // Moves on from (x, y) by dy in `steps` steps `stepMs` apart and lets the primary button go
  // `stepMs` after the last, all timed by the X server's clock (a hand letting go while it
  // moves), then turns the main loop for `millis` once the window has handled the release. A
  // release sent after this process's own turns of the loop may come long after the last move
  // on a loaded machine, and a pointer that rested before it was let go does not fling.
  void flick(int x, int y, int dy, int steps, int stepMs, int millis) {
    const unsigned before = XDelivery::Get().buttonReleases();
    XSync(display_, false);
    Display* hand = Hand();
    const auto delay = static_cast<unsigned long>(stepMs);
    for (int i = 1; i <= steps; ++i) XTestFakeMotionEvent(hand, -1, x_ + x, y_ + y + dy * i / steps, delay);
    XTestFakeButtonEvent(hand, 1, false, delay);
    XFlush(hand);
    (void)ButtonReleasesHandled(before, 1);
    Pump(millis);
  }
  // The primary button goes down and stays down, as a hand holds it through whatever the
  // window does meanwhile, until letGo; it returns once the window has handled the press.
  bool hold() {
    const unsigned before = XDelivery::Get().buttonPresses();
    XSync(display_, false);
    XTestFakeButtonEvent(display_, 1, true, 0);
    XSync(display_, false);
    return ButtonPressesHandled(before, 1);
  }
  // The held button goes up where the pointer is; it returns once the window has handled the
  // release, and the main loop has turned for `millis`.
  bool letGo(int millis = 150) {
    const unsigned before = XDelivery::Get().buttonReleases();
    XTestFakeButtonEvent(display_, 1, false, 0);
    XSync(display_, false);
    const bool handled = ButtonReleasesHandled(before, 1);
    Pump(millis);
    return handled;
  }
  Display* display() const { return display_; }

 private:
  // A connection of its own for the input timed by the server: the server holds back a
  // connection's later requests while a delayed one waits, and GDK's own requests (a round trip
  // while the window draws) must not wait out a hold, which would keep the main loop from
  // seeing the press held.
  static Display* Hand() {
    static Display* hand = XOpenDisplay(DisplayString(gdk_x11_display_get_xdisplay(gdk_display_get_default())));
    return hand;
  }
  Display* display_;
  int x_ = 0, y_ = 0;
};

// A press of the primary button at a point of the widget (fractions of its size), coming from
// a little aside as a hand moves the mouse, held for holdMs. By default the release follows the
// press at once, so that GTK takes both in one turn: a frame between them may bring a motion of
// GTK's own at the pressed point (time 0), and a click gesture that meets it stops and never
// sees its release, which lost about one press in ten on a loaded machine.
inline void PressAt(GtkWindow* window, GtkWidget* widget, double fx = 0.5, double fy = 0.5, int holdMs = 0) {
  // A widget just added has its place after the next frame's layout, which a loaded machine
  // gives late: pressed before, the press lands at its unallocated corner.
  (void)PassesALayout(widget);
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window), &r)) return;
  XPointer pointer(window);
  const int x = static_cast<int>(r.origin.x + r.size.width * fx), y = static_cast<int>(r.origin.y + r.size.height * fy);
  pointer.move(x + 30, y + 30, 30);
  pointer.move(x, y, 50);
  pointer.click(holdMs, 150);
}

// The primary button held down at a point of the widget (fractions of its size), the pointer
// coming from a little aside; the pointer it gives lets go (letGo) when the test has done what
// happens under the hand. False when the press never reached the window.
inline bool HoldAt(XPointer& pointer, GtkWindow* window, GtkWidget* widget, double fx = 0.5, double fy = 0.5) {
  (void)PassesALayout(widget);
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window), &r)) return false;
  const int x = static_cast<int>(r.origin.x + r.size.width * fx), y = static_cast<int>(r.origin.y + r.size.height * fy);
  pointer.move(x + 30, y + 30, 30);
  pointer.move(x, y, 50);
  return pointer.hold();
}

}  // namespace zelk::app::testing
