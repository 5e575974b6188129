// The question before the next traffic period starts early: its title, the explanation
// (scrollable) and the buttons "Cancel" and "Confirm". Completes with true for "Confirm",
// false for "Cancel" and none for a tap beside it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <optional>

#include "app/common/async/async.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::dashboard {

class NextPeriodDialogBody : public Gtk::Box, public widgets::WindowSized {
 public:
  explicit NextPeriodDialogBody(std::function<void(bool)> answer);
  void fitWindow(int width, int height) override;
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& confirmButton() { return confirm_; }

 private:
  Gtk::Button cancel_, confirm_;
};

ui::Future<std::optional<bool>> showNextPeriodDialog(Gtk::Widget& context);

}  // namespace zelk::app::dashboard
