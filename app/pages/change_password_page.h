// The password change page "/change_password" of a signed-in user: the current password, the
// new one (at least 6 characters) and its confirmation. A changed password ends the session on
// this machine as well: a notice asks to sign in again and the start gate shows. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>

#include "app/common/async/async.h"
#include "app/pages/auth_form_kit.h"
#include "app/pages/page_router.h"
#include "app/panel/panel_account.h"
#include "app/widgets/input/text_field.h"

namespace zelk::app::pages {

struct ChangePasswordLinks {
  std::function<void()> back;
  // After the session was cleared: the tray refreshed and the start gate shown.
  std::function<void()> signedOut;
};

class ChangePasswordPage : public Page {
 public:
  ChangePasswordPage(PanelAccount& account, ChangePasswordLinks links);
  Gtk::Widget& widget() override { return root_; }

  // What the tests read of the page as drawn.
  widgets::TextField& currentField() { return *current_; }
  widgets::TextField& newField() { return *new_; }
  widgets::TextField& confirmField() { return *confirm_; }
  AuthSubmitButton& submitButton() { return submit_; }
  Gtk::Button& backButton() { return back_; }
  bool submitting() const { return submitting_; }

 private:
  ui::Task<void> Submit();

  PanelAccount& account_;
  ChangePasswordLinks links_;
  Gtk::Box root_{Gtk::Orientation::VERTICAL};
  Gtk::Box bar_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button back_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box form_{Gtk::Orientation::VERTICAL};
  std::unique_ptr<widgets::TextField> current_, new_, confirm_;
  AuthSubmitButton submit_;
  bool submitting_ = false;
  ui::TaskScope scope_;  // last: the page's work ends with it
};

}  // namespace zelk::app::pages
