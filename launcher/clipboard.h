// The desktop's clipboard as another application on the virtual display sees it: the text its
// owner gives when asked, and the clipboard taken over by the test so that a later copy can be
// told from an earlier one. Include it after the project's other headers: Xlib defines macros
// (Bool, Status) that they use as names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace launcher_testing {

class Clipboard {
 public:
  Clipboard() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    property_ = XInternAtom(display_, "ZELK_TEST_CLIPBOARD", False);
  }
  ~Clipboard() {
    if (display_) XCloseDisplay(display_);
  }
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  bool ready() const { return display_ != nullptr; }

  // Makes the test the clipboard's owner: the application that held it no longer does, and
  // holds it again only once it copies again. The test answers no request for it.
  void TakeOver() {
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
  }
  // Whether the test still owns the clipboard.
  bool OwnedByTest() { return XGetSelectionOwner(display_, clipboard_) == window_; }

  // The clipboard's text as UTF-8, asked of its owner; nothing when no other client owns it or
  // the owner gives no text within the limit.
  std::optional<std::string> Text(std::chrono::milliseconds limit) {
    const Window owner = XGetSelectionOwner(display_, clipboard_);
    if (owner == None || owner == window_) return std::nullopt;
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(display_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      XEvent event;
      if (!XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (event.xselection.property == None) return std::nullopt;  // the owner refused
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, window_, property_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) != Success)
        return std::nullopt;
      std::optional<std::string> text;
      // A text of more than the owner sends at once comes in parts (INCR): not one of a test's.
      if (data && type == utf8_ && format == 8) text = std::string(reinterpret_cast<char*>(data), count);
      if (data) XFree(data);
      return text;
    }
    return std::nullopt;
  }

 private:
  Display* display_;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, property_ = None;
};

}  // namespace launcher_testing
