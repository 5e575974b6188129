/*
 * Turns a list of payment methods into buttons while reusing those already on screen. List looks
 * up each wanted entry among those of its previous call, takes over a matching button or has Build
 * make a new one, and then remembers the new set. The entries hold plain pointers to managed
 * widgets, so Forget must be called when the box drops the buttons without a new listing, or List
 * would hand out freed widgets.
 */
#include "app/pages/shop/payment_method_buttons.h"

#include <gtkmm/box.h>

#include <algorithm>

#include "app/pages/shop/payment_method_icon.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/shop_money.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {

PaymentMethodButtons::PaymentMethodButtons(ui::ImageFileCache* images, Choose choose)
    : images_(images), choose_(std::move(choose)) {}

Gtk::Button* PaymentMethodButtons::Build(const Shown& shown) {
  const PaymentMethod& m = shown.method;
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add_css_class("zk-method");
  if (shown.chosen) button->add_css_class("zk-selected");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->append(*PaymentMethodIcon(m, 32, images_, shown.apiBaseUrl));
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  texts->set_hexpand(true);
  texts->set_valign(Gtk::Align::CENTER);
  texts->append(*MakeLabel(m.name, "zk-bold"));
  if (paymentMethodHasHandlingFee(m)) {
    texts->append(*MakeLabel(formatPaymentHandlingFeeLabel(m, [](int64_t c) { return formatMoney(c); }), "zk-dim"));
  }
  row->append(*texts);
  if (shown.chosen) row->append(*MakeLabel("✔", "zk-primary"));
  button->set_child(*row);
  widgets::SetAccessibleName(*button, m.name);
  // The handler keeps its own copy of the method, so it does not depend on the vector passed to
  // List. It holds `this` plainly, so this object must outlive the clicks.
  button->signal_clicked().connect([this, m] { choose_(m); });
  return button;
}

std::vector<Gtk::Widget*> PaymentMethodButtons::List(const std::vector<PaymentMethod>& methods,
                                                     std::optional<int64_t> chosenId,
                                                     const std::optional<std::string>& apiBaseUrl) {
  std::vector<Shown> next;
  std::vector<Gtk::Widget*> buttons;
  for (const auto& m : methods) {
    // An unset chosenId equals no id, so nothing is marked. When the choice moves from id 3 to id
    // 5, those two differ in their mark and are built anew, while the rest are kept.
    Shown wanted{m, chosenId == m.id, apiBaseUrl, nullptr};
    auto kept = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) { return s.Same(wanted); });
    if (kept != shown_.end()) {
      wanted.button = kept->button;
      shown_.erase(kept);  // a second method equal to this one gets a button of its own
    } else {
      wanted.button = Build(wanted);
    }
    buttons.push_back(wanted.button);
    next.push_back(std::move(wanted));
  }
  shown_ = std::move(next);
  return buttons;
}

Gtk::Button* PaymentMethodButtons::Find(const std::string& name) const {
  for (const auto& s : shown_) {
    if (s.method.name == name) return s.button;
  }
  return nullptr;
}

}  // namespace zelk::app::shop
