// The registration page "/register", opened over the sign-in page: it reads what the panel asks of
// a new account (an e-mail code, an invitation code, a list of allowed domains, the panel's
// picture captcha), registers and then signs the new account in, which opens the home shell with
// nothing below it. An invitation link on the clipboard fills the invitation field. A check that
// needs a web view (Turnstile, reCAPTCHA) cannot run in this desktop build: a panel asking for one
// ends the registration with the security-verification message. Main loop only.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/auth_form_kit.h"
#include "app/pages/auth_page_frame.h"
#include "app/pages/page_router.h"
#include "app/pages/whitelist_email_field.h"
#include "app/panel/panel_account.h"
#include "app/panel/register_captcha.h"
#include "app/store/store.h"

namespace zelk::app::pages {

// The invitation code of a copied link: "code", else "invite", of the query behind a "#", else
// of the link's own query; none when there is neither.
std::optional<std::string> ExtractInviteCode(const std::string& text);

// An address of the shape the page asks for when the panel names no allowed domains:
// "name@domain.tld", the name of letters, digits and "._%+-", the domain of letters, digits,
// '.' and '-' ending in a dot and two letters or more (ASCII alone).
bool IsPlainEmailAddress(std::string_view text);

class RegisterPage : public Page {
 public:
  RegisterPage(ui::store::Container& container, PanelAccount& account, std::function<void()> signedIn,
               std::function<void()> back);
  Gtk::Widget& widget() override { return frame_.widget(); }

  // What the tests read of the page as drawn.
  AuthPageFrame& frame() { return frame_; }
  widgets::TextField& emailField() { return whitelist_ ? whitelist_->field() : *email_; }
  WhitelistEmailField* whitelistField() { return whitelist_.get(); }
  widgets::TextField& passwordField() { return *password_; }
  widgets::TextField& inviteField() { return *invite_; }
  widgets::TextField* captchaField() { return captcha_.get(); }
  CaptchaTile* captchaTile() { return tile_.get(); }
  EmailCodeRow* codeRow() { return code_.get(); }
  AuthSubmitButton& registerButton() { return *register_; }
  Gtk::Button& backToLoginButton() { return back_to_login_; }
  std::optional<std::string> errorMessage() const { return frame_.banner().message(); }
  const RegisterCaptchaConfig& captchaConfig() const { return captcha_config_; }

 private:
  ui::Task<void> InitConfig();
  void ApplySettings(const ui::Json& settings);
  void BuildForm();
  std::string ResolvedEmail() const;
  std::optional<std::string> ValidateEmail(const std::string& value) const;
  void ShowError(std::optional<std::string> message) { frame_.banner().show(std::move(message)); }
  ui::Task<void> Register();
  ui::Task<void> LoadCaptcha();
  void CheckClipboard();
  void FillInvite();

  PanelAccount& account_;
  std::function<void()> signed_in_, back_;
  AuthPageFrame frame_;
  // The form, built once the panel's settings are known.
  std::unique_ptr<widgets::TextField> email_, password_, invite_, captcha_;
  std::unique_ptr<WhitelistEmailField> whitelist_;
  std::unique_ptr<CaptchaTile> tile_;
  std::unique_ptr<EmailCodeRow> code_;
  std::unique_ptr<AuthSubmitButton> register_;
  Gtk::Button back_to_login_;

  bool email_code_required_ = false, invite_required_ = false;
  RegisterCaptchaConfig captcha_config_;
  std::optional<std::string> token_;
  std::optional<std::string> captcha_id_;
  std::vector<std::string> suffixes_;
  std::optional<std::string> pending_invite_;  // found on the clipboard
  bool registering_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope scope_;  // last: the page's work ends with it
};

}  // namespace zelk::app::pages
