/*
 * Builds an e-mail input from a text field for the user name and a menu button for the domain. The
 * constructor wires both and fills the menu, and from then on each change of domain goes through
 * select(), which keeps the stored suffix, the button label and the row marks in step. The full
 * address is not stored but joined on request.
 */
#include "app/pages/whitelist_email_field.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>

#include <algorithm>

#include "app/common/utils/text.h"
#include "app/widgets/context/context.h"

namespace zelk::app::pages {

WhitelistEmailField::WhitelistEmailField(widgets::TextFieldOptions options, std::vector<std::string> suffixes,
                                         std::optional<std::string> initial)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), suffixes_(std::move(suffixes)) {
  field_ = std::make_unique<widgets::TextField>(std::move(options));
  field_->set_hexpand(true);
  field_->entry().set_input_purpose(Gtk::InputPurpose::EMAIL);
  // Only the user name: the domain comes from the list.
  field_->entry().signal_changed().connect([this] {
    Gtk::Entry& entry = field_->entry();
    const std::string text = entry.get_text();
    const size_t at = text.find('@');
    if (at == std::string::npos) return;
    entry.set_text(text.substr(0, at));
    entry.set_position(-1);
  });
  append(*field_);
  button_.set_valign(Gtk::Align::START);
  button_.set_margin_top(8);
  button_.set_size_request(-1, 46);
  button_.set_child(button_label_);
  button_.set_popover(menu_);
  menu_.add_css_class("zk-auth-menu");
  menu_.set_offset(0, 6);
  menu_.set_child(items_);
  append(button_);
  // Must run before select(), which can only mark rows already in items_by_suffix_.
  FillMenu();
  const bool known = initial && std::find(suffixes_.begin(), suffixes_.end(), *initial) != suffixes_.end();
  // With "@a.org" and "@b.org" listed, an initial "@c.org" falls back to "@a.org". An empty list
  // selects an empty suffix, and resolvedEmail() then returns the bare name.
  select(known ? *initial : suffixes_.empty() ? std::string() : suffixes_.front());
}

void WhitelistEmailField::select(const std::string& suffix) {
  selected_ = suffix;
  button_label_.set_text(suffix);
  widgets::SetAccessibleName(button_, suffix);
  for (auto& [text, item, check] : items_by_suffix_) {
    const bool current = text == selected_;
    if (current) {
      check->set_from_icon_name("object-select-symbolic");
      item->add_css_class("current");
    } else {
      check->clear();
      item->remove_css_class("current");
    }
  }
  menu_.popdown();
}

void WhitelistEmailField::FillMenu() {
  for (const std::string& suffix : suffixes_) {
    auto* item = Gtk::make_managed<Gtk::Button>();
    item->add_css_class("flat");
    item->add_css_class("zk-auth-item");
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* text = Gtk::make_managed<Gtk::Label>(suffix);
    text->set_hexpand(true);
    text->set_xalign(0);
    row->append(*text);
    auto* check = Gtk::make_managed<Gtk::Image>();
    check->set_pixel_size(18);
    row->append(*check);
    item->set_child(*row);
    widgets::SetAccessibleName(*item, suffix);
    // The suffix is captured by value because the handler outlives this loop.
    item->signal_clicked().connect([this, suffix] { select(suffix); });
    items_.append(*item);
    // The raw pointers don't own the widgets: the rows are managed by their parent, so an entry is
    // valid only while its row stays in items_.
    items_by_suffix_.emplace_back(suffix, item, check);
  }
}

std::string WhitelistEmailField::resolvedEmail() const {
  const std::string name = ui::Trim(field_->text());
  return name.empty() ? std::string() : name + selected_;
}

}  // namespace zelk::app::pages
