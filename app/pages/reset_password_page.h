// The password reset page "/reset_password", opened over the sign-in page by a visitor who has
// forgotten the password: an e-mail code proves the address, a ppanel panel may ask for its
// picture captcha as well, and a new password is set; done, a notice asks to sign in again and
// the sign-in page shows again. A panel asking for Turnstile alone cannot be answered here (no
// web view): the reset ends with the security-verification message. Main loop only.
#pragma once

#include <gtkmm/button.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/auth_form_kit.h"
#include "app/pages/auth_page_frame.h"
#include "app/pages/page_router.h"
#include "app/panel/panel_account.h"
#include "app/store/store.h"

namespace zelk::app::pages {

class ResetPasswordPage : public Page {
 public:
  ResetPasswordPage(ui::store::Container& container, PanelAccount& account, std::function<void()> back);
  Gtk::Widget& widget() override { return frame_.widget(); }

  // What the tests read of the page as drawn.
  AuthPageFrame& frame() { return frame_; }
  widgets::TextField& emailField() { return *email_; }
  EmailCodeRow& codeRow() { return *code_; }
  widgets::TextField& passwordField() { return *password_; }
  Gtk::Widget& captchaRow() { return captcha_row_; }
  widgets::TextField& captchaField() { return *captcha_; }
  CaptchaTile& captchaTile() { return tile_; }
  AuthSubmitButton& resetButton() { return reset_; }
  Gtk::Button& backToLoginButton() { return back_to_login_; }
  std::optional<std::string> errorMessage() const { return frame_.banner().message(); }
  bool settingsLoaded() const { return settings_loaded_; }

 private:
  void BuildForm();
  ui::Task<void> LoadSettings();
  ui::Task<void> LoadCaptcha();
  ui::Task<void> Reset();
  void ShowError(std::optional<std::string> message) { frame_.banner().show(std::move(message)); }

  PanelAccount& account_;
  std::function<void()> back_;
  AuthPageFrame frame_;
  std::unique_ptr<widgets::TextField> email_, password_, captcha_;
  std::unique_ptr<EmailCodeRow> code_;
  Gtk::Box captcha_row_{Gtk::Orientation::HORIZONTAL};
  CaptchaTile tile_;
  AuthSubmitButton reset_;
  Gtk::Button back_to_login_;

  bool image_captcha_ = false, turnstile_ = false, settings_loaded_ = false;
  std::string turnstile_key_;
  std::optional<std::string> captcha_id_;
  bool captcha_loading_ = false, submitting_ = false;
  ui::TaskScope scope_;  // last: the page's work ends with it
};

}  // namespace zelk::app::pages
