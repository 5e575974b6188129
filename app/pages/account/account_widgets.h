// The small builders the account and support pages share.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "app/common/async/async.h"

namespace zelk::app::account {

Gtk::Image* AccountIcon(const char* name, int size, const char* css = nullptr);
// Left-aligned, one line cut with an ellipsis unless it wraps; `classes` space-separated.
Gtk::Label* AccountLabel(const std::string& text, const std::string& classes = "", bool wrap = false);

// The widget in the middle of the space it is given, which it takes up and down; returned.
Gtk::Widget* AccountCentered(Gtk::Widget* widget);

// A vertical list that scrolls up and down, appended to `into`; the list is returned.
Gtk::Box* AccountScrolledList(Gtk::Box& into, int spacing, int margin);

// A question over the page: true for the confirming action, false for the other, none for a
// tap beside it. `confirmClass` styles the confirming button.
ui::Future<std::optional<bool>> askConfirm(Gtk::Widget& context, const std::string& title, const std::string& text,
                                           const std::string& cancel, const std::string& confirm,
                                           const std::string& confirmClass = "");

}  // namespace zelk::app::account
