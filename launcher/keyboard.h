// The keyboard and the pointer of a launcher test, through the XTest extension of the virtual
// display the launcher runs on. Include it after the project's other headers: Xlib defines
// macros (Bool, Status) that they use as names.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace launcher_testing {

// Keys and the pointer through the XTest extension of the display the launcher runs on.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  // Each step waits for the X server to have taken it (XSync, not only XFlush): on a busy
  // machine a press may otherwise land where the pointer was before its move.
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XSync(display_, False);
  }
  void Click(int x, int y) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }
  // The primary button held down at a point (a long press), let go `held` after the press by
  // the X server's clock, as a hand lets go: a busy server takes requests late, and a press and
  // a release it takes together are a tap however long this process slept between them.
  void Hold(int x, int y, std::chrono::milliseconds held) {
    MoveTo(x, y);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, static_cast<unsigned long>(held.count()));
    XSync(display_, False);
  }
  // `count` taps at a point, `gap` apart by the X server's clock (as with Hold).
  void Taps(int x, int y, int count, std::chrono::milliseconds gap) {
    MoveTo(x, y);
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display_, 1, True, i == 0 ? 0 : static_cast<unsigned long>(gap.count()));
      XTestFakeButtonEvent(display_, 1, False, 0);
    }
    XSync(display_, False);
  }
  void Press(KeySym key, bool shift = false, bool control = false) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L),
                  controlCode = XKeysymToKeycode(display_, XK_Control_L);
    if (control) XTestFakeKeyEvent(display_, controlCode, True, 0);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, 0);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, 0);
    if (control) XTestFakeKeyEvent(display_, controlCode, False, 0);
    XSync(display_, False);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(15));  // the pace of a fast typist: GTK reads the keys in order
  }
  void Type(const std::string& text) {
    for (char ch : text) {
      const KeySym sym = static_cast<unsigned char>(ch);
      const KeyCode code = XKeysymToKeycode(display_, sym);
      Press(sym, XkbKeycodeToKeysym(display_, code, 0, 0) != sym);
    }
  }

 private:
  Display* display_;
};

}  // namespace launcher_testing
