// Test support: the X server's own keyboard, so that GTK sees what a user types into the window
// that has the focus. Tests that include it link libXtst.
#pragma once

#include "app/widgets/testing/xlib.h"

#include <string>

#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/x_delivery_testing.h"

namespace zelk::app::testing {

// Presses and releases the key, with Control held when asked, then turns the main loop once
// the window has read the key.
inline void PressKey(KeySym key, bool control = false, int millis = 40) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
  const unsigned before = XDelivery::Get().keyReleases();
  if (control) XTestFakeKeyEvent(x, ctrl, true, 0);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), true, 0);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), false, 0);
  if (control) XTestFakeKeyEvent(x, ctrl, false, 0);
  XSync(x, false);
  (void)KeyReleasesHandled(before, control ? 2 : 1);
  Pump(millis);
}

// Types printable ASCII: Shift is held for the characters the key gives on its second level
// (capitals, ':', '"', '(' and the like).
inline void TypeText(const std::string& text) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
  for (char c : text) {
    // Printable ASCII keysyms are the characters themselves.
    const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(x, sym);
    const bool shifted = code != 0 && XkbKeycodeToKeysym(x, code, 0, 0) != sym;
    if (!shifted) {
      PressKey(sym);
      continue;
    }
    const unsigned before = XDelivery::Get().keyReleases();
    XTestFakeKeyEvent(x, shift, true, 0);
    XTestFakeKeyEvent(x, code, true, 0);
    XTestFakeKeyEvent(x, code, false, 0);
    XTestFakeKeyEvent(x, shift, false, 0);
    XSync(x, false);
    (void)KeyReleasesHandled(before, 2);
    Pump(40);
  }
}

}  // namespace zelk::app::testing
