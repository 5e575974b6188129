// The registration's e-mail field when the panel takes only some domains: the user name is typed
// (anything from an "@" on is cut, typed or pasted) and the domain picked from the panel's list
// beside it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/widgets/input/text_field.h"

namespace zelk::app::pages {

class WhitelistEmailField : public Gtk::Box {
 public:
  // `suffixes` begin with "@"; the initial one when it is among them, else the first.
  WhitelistEmailField(widgets::TextFieldOptions options, std::vector<std::string> suffixes,
                      std::optional<std::string> initial = std::nullopt);
  widgets::TextField& field() { return *field_; }
  const std::string& suffix() const { return selected_; }
  void select(const std::string& suffix);
  // The trimmed user name followed by the chosen domain; empty when no name is typed.
  std::string resolvedEmail() const;
  Gtk::MenuButton& suffixButton() { return button_; }
  Gtk::Popover& suffixMenu() { return menu_; }

 private:
  std::unique_ptr<widgets::TextField> field_;
  std::vector<std::string> suffixes_;
  std::string selected_;

  // The domain's button and its menu: a row for each, the chosen one checked.
  void FillMenu();
  Gtk::MenuButton button_;
  Gtk::Label button_label_;
  Gtk::Popover menu_;
  Gtk::Box items_{Gtk::Orientation::VERTICAL};
  std::vector<std::tuple<std::string, Gtk::Button*, Gtk::Image*>> items_by_suffix_;  // in menu order
};

}  // namespace zelk::app::pages
