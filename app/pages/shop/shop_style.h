// The look of the shop's pages (cards, chips, badges, summary rows), made from the current
// colour scheme, and the small builders the pages share.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <functional>
#include <optional>

#include <string>

namespace zelk::app::shop {

void InstallShopCss();
// A label with the style classes (space-separated), left-aligned and wrapping.
Gtk::Label* MakeLabel(const std::string& text, const std::string& classes = "");
// A row of a label at the start and a value at the end.
Gtk::Box* MakeRow(const std::string& label, const std::string& value, const std::string& valueClasses = "");
// The bar of a page: a back arrow (with `back`), the title, and a refresh button (with
// `refresh`); the buttons are the page's own.
void BuildPageBar(Gtk::Box& bar, const std::string& title, Gtk::Button* back, std::function<void()> onBack,
                  Gtk::Button* refresh, std::function<void()> onRefresh);
// The scrolling body of a page, 16 px from its sides.
void BuildPageBody(Gtk::ScrolledWindow& scroller, Gtk::Box& body);
// Within 1.5 s of the last refresh: says how many whole seconds to wait, and true.
bool RefreshTooSoon(const std::optional<std::chrono::steady_clock::time_point>& last);
// The panel of a shop dialog, centred, 340 px wide.
Gtk::Box* MakeDialogBox(int spacing);
// A button with the text, its accessible name the same text.
Gtk::Button* MakeButton(const std::string& text, const std::string& classes);

}  // namespace zelk::app::shop
