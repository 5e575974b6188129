// PageFocusScope: wraps a top-level page of the home navigation. Keyboard traversal (Tab and
// Shift+Tab, the arrow keys) moves through the page in its own order and, past the page's first
// or last control, carries on in the widgets around the page (the side bar, the tab bar)
// instead of going round to the other end of the page.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>

namespace zelk::app::widgets {

class PageFocusScopeClass : public Glib::ExtraClassInit {
 protected:
  PageFocusScopeClass();
};

class PageFocusScope : public PageFocusScopeClass, public Gtk::Widget {
 public:
  // Takes the page (managed).
  explicit PageFocusScope(Gtk::Widget& child);
  ~PageFocusScope() override;
};

}  // namespace zelk::app::widgets
