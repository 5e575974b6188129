// The search field and the row of keyword chips under a list page's title.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/searchentry.h>

#include <functional>
#include <string>

namespace zelk::app::settings_pages {

struct SearchAndChips {
  Gtk::SearchEntry* search;
  Gtk::Box* chips;  // hidden until a chip comes
};
// Appends both to the page; each change of the text goes to onSearch.
SearchAndChips AppendSearchAndChips(Gtk::Box& page, std::function<void(std::string)> onSearch, int marginTop = 0);

}  // namespace zelk::app::settings_pages
