// The payment methods of the payment and top-up pages as buttons: each with the method's
// picture, its name and its handling fee, the chosen one marked. A button whose method and mark
// are as they were at the last listing stays the same widget through the page's render, and
// with it the keyboard and a press about to click. Main loop only.
#pragma once

#include <gtkmm/button.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/panel/order_records.h"

namespace zelk::ui {
class ImageFileCache;
}

namespace zelk::app::shop {

class PaymentMethodButtons {
 public:
  using Choose = std::function<void(const PaymentMethod&)>;
  // `images` (none shows the glyphs) outlives the buttons; `choose` runs on a button's click.
  PaymentMethodButtons(ui::ImageFileCache* images, Choose choose);

  // The methods' buttons in their order, the one of `chosenId` marked: a button listed last
  // time for the same method, mark and picture root is returned again, the others are new.
  // The caller puts exactly these into its box (widgets::SetChildrenInOrder), which frees the
  // ones no longer listed.
  std::vector<Gtk::Widget*> List(const std::vector<PaymentMethod>& methods, std::optional<int64_t> chosenId,
                                 const std::optional<std::string>& apiBaseUrl);
  // The page shows no methods any more (its box drops the buttons).
  void Forget() { shown_.clear(); }
  // The listed button of the method with that name; none when it is not listed.
  Gtk::Button* Find(const std::string& name) const;

 private:
  struct Shown {
    PaymentMethod method;
    bool chosen = false;
    std::optional<std::string> apiBaseUrl;
    Gtk::Button* button = nullptr;
    bool Same(const Shown& other) const {
      return method == other.method && chosen == other.chosen && apiBaseUrl == other.apiBaseUrl;
    }
  };
  Gtk::Button* Build(const Shown& shown);

  ui::ImageFileCache* images_;
  Choose choose_;
  std::vector<Shown> shown_;
};

}  // namespace zelk::app::shop
