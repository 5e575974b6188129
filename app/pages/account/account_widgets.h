// The small builders the account and support pages share.
#pragma once

#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <string>

namespace zelk::app::account {

Gtk::Image* AccountIcon(const char* name, int size, const char* css = nullptr);
// Left-aligned, one line cut with an ellipsis unless it wraps; `classes` space-separated.
Gtk::Label* AccountLabel(const std::string& text, const std::string& classes = "", bool wrap = false);

}  // namespace zelk::app::account
