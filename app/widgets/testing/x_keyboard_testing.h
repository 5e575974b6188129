// Test support: the X server's own keyboard, so that GTK sees what a user types into the window
// that has the focus. Tests that include it link libXtst.
#pragma once

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

#include <string>

#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

// Presses and releases the key, with Control held when asked, then turns the main loop.
inline void PressKey(KeySym key, bool control = false, int millis = 40) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
  if (control) XTestFakeKeyEvent(x, ctrl, True, 0);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, 0);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, 0);
  if (control) XTestFakeKeyEvent(x, ctrl, False, 0);
  XFlush(x);
  Pump(millis);
}

// Types lower-case letters, digits, spaces, points and commas.
inline void TypeText(const std::string& text) {
  for (char c : text) PressKey(c == '.' ? XK_period : c == ' ' ? XK_space : c == ',' ? XK_comma : static_cast<KeySym>(c));
}

}  // namespace zelk::app::testing
