// Test support of the settings pages: the mapped widgets of a kind below a root.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

namespace zelk::app::settings_pages::page_testing {

// Every mapped widget of type W at or below `root`, in tree order.
template <class W>
void AllOf(Gtk::Widget& root, std::vector<W*>& out) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_mapped()) out.push_back(w);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) AllOf(*c, out);
}

}  // namespace zelk::app::settings_pages::page_testing
