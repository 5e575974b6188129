// The sign-in page "/login": e-mail and password (remembered from the last sign-in), the
// picture captcha when a ppanel panel asks for one, the error banner with the panel's own
// message, and the sign-in button. On open it probes the panel host silently; a failed probe
// offers a retry button at the top right, and a failed probe that was not silent is retried
// by itself after 2, 4, 8, 16 and 32 s with a countdown beside the button. A completed
// sign-in opens the home shell; two buttons under it open the registration and the password
// reset pages. The
// Turnstile check needs a web view, which this desktop build has none of: a panel that asks
// only for Turnstile ends the sign-in with the security-verification message. Its texts follow
// the language as soon as the catalogue of another one has loaded. The toolbar at the top left
// changes the language and the theme. A narrow window shows the form in a card under the brand,
// over a band in a deep shade of the primary colour. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/picture.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/pages/auth_page_backdrop.h"
#include "app/pages/login_toolbar.h"
#include "app/pages/page_router.h"
#include "app/panel/account_entry.h"
#include "app/panel/panel_account.h"
#include "app/store/store.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/progress/circle_loading.h"

namespace zelk::app::pages {

class LoginPage : public Page {
 public:
  // `signedIn` runs once a sign-in completed (the page replaces itself with the home shell);
  // `open` opens the registration or the password reset page over this one (their buttons show
  // only with it).
  LoginPage(ui::store::Container& container, PanelAccount& account, std::function<void()> signedIn,
            std::function<void(std::string)> open = nullptr);
  Gtk::Widget& widget() override { return root_; }

  // What the tests read of the page as drawn.
  widgets::TextField& emailField() { return *email_; }
  widgets::TextField& passwordField() { return *password_; }
  widgets::TextField* captchaField() { return captcha_.get(); }
  Gtk::Button& signInButton() { return sign_in_; }
  std::optional<std::string> errorMessage() const { return error_; }
  Gtk::Button& retryButton() { return retry_; }
  // The countdown beside the retry button ("" when none shows).
  std::string countdownText() const { return countdown_label_.get_visible() ? countdown_label_.get_text() : ""; }
  int retryCount() const { return retry_count_; }
  LoginToolbar& toolbar() { return *toolbar_; }
  bool mobileLayout() const { return mobile_layout_; }
  Gtk::Widget& formCard() { return card_; }
  Gtk::Button& registerButton() { return register_; }
  Gtk::Button& forgotButton() { return forgot_; }

 private:
  void BuildLeft();
  void BuildForm();
  void RefreshTexts();
  void RelabelLinks();
  void BuildMobile();
  void ApplyLayout(bool mobile);
  void ShowError(std::optional<std::string> message);
  void ShowCaptcha(bool required);
  void SetSigningIn(bool on);
  void SetConfigState(bool loading, bool failed);
  ui::Task<void> LoadConfig(bool manual, bool silent);
  void ScheduleRetry();
  void CancelAutoRetry();
  void ShowChip();
  ui::Task<void> LoadCaptchaOptions();
  ui::Task<void> LoadCaptcha();
  ui::Task<void> Login();
  std::string ProbeErrorMessage() const;

  PanelAccount& account_;
  std::function<void()> signed_in_;
  std::function<void(std::string)> open_;
  Gtk::Overlay root_;
  Gtk::Grid row_;
  Gtk::Box left_{Gtk::Orientation::VERTICAL};
  Gtk::Box right_{Gtk::Orientation::VERTICAL};
  Gtk::Box column_{Gtk::Orientation::VERTICAL};
  Gtk::Label tag_, title_, subtitle_;
  Gtk::Box banner_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label banner_text_;
  std::unique_ptr<widgets::TextField> email_, password_, captcha_;
  Gtk::Box captcha_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button captcha_tile_;
  Gtk::Picture captcha_picture_;
  Gtk::Button sign_in_;
  Gtk::Box sign_in_content_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label sign_in_label_;
  widgets::CommonCircleLoading busy_;
  Gtk::Box links_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button register_, forgot_;
  // The narrow layout: the backdrop, and over it a scrolled column with the brand, the card
  // holding the same form, and the footer.
  Gtk::Overlay mobile_;
  AuthPageBackdrop backdrop_;
  Gtk::ScrolledWindow mobile_scroll_;
  Gtk::Box mobile_column_{Gtk::Orientation::VERTICAL};
  Gtk::Label mobile_tag_;
  Gtk::Box card_{Gtk::Orientation::VERTICAL};
  bool mobile_layout_ = false;
  ui::store::Subscription layout_sub_;
  std::unique_ptr<LoginToolbar> toolbar_;
  Gtk::Box chip_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label countdown_label_;
  Gtk::Button retry_;
  widgets::CommonCircleLoading retry_busy_;

  std::optional<std::string> error_;
  bool signing_in_ = false;
  bool config_loading_ = false;
  bool config_failed_ = false;
  std::optional<ui::Future<ui::Unit>> config_load_;
  static constexpr int kMaxRetries = 5;
  int retry_count_ = 0;
  bool auto_retry_ = false;
  std::optional<int> countdown_;
  uint64_t retry_generation_ = 0;  // a newer schedule or a cancel ends the running countdown
  LoginCaptchaOptions captcha_options_;
  std::optional<std::string> captcha_id_;
  bool captcha_loading_ = false;
  ui::store::Subscription locale_sub_;
  ui::TaskScope scope_;  // last: the page's work ends with it
};

}  // namespace zelk::app::pages
