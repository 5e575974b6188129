// What the account pages' window tests share: finding the shown widgets they press.
#pragma once

#include <gtkmm/button.h>

#include <string>

#include "app/widgets/context/context.h"

namespace zelk::app::account::testing {

// The first mapped descendant of the type.
template <class W>
W* Find(Gtk::Widget& root) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* w = dynamic_cast<W*>(c); w && w->get_mapped()) return w;
    if (W* found = Find<W>(*c)) return found;
  }
  return nullptr;
}

// A mapped descendant button whose accessible name is the text.
inline Gtk::Button* ButtonNamed(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* b = dynamic_cast<Gtk::Button*>(c); b && b->get_mapped() && widgets::AccessibleNameOf(*b) == text)
      return b;
    if (Gtk::Button* found = ButtonNamed(*c, text)) return found;
  }
  return nullptr;
}

}  // namespace zelk::app::account::testing
