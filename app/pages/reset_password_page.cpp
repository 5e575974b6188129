/*
 * Builds the reset form, finds out which human check the panel wants, and sends the new password
 * with the e-mailed code. The constructor lays out every field at once, and the settings read on
 * mapping decide whether the captcha row shows. LoadCaptcha keeps the id of the picture on the
 * tile, which Reset sends along with the typed answer. The waiting work runs as tasks in scope_,
 * and the flags for loading and submitting keep a second click from starting the same work twice.
 */
#include "app/pages/reset_password_page.h"

#include <gtkmm/label.h>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/account_entry.h"
#include "app/panel/account_forms.h"
#include "app/state/global_state.h"

namespace zelk::app::pages {

ResetPasswordPage::ResetPasswordPage(ui::store::Container& container, PanelAccount& account, std::function<void()> back)
    : account_(account),
      back_(std::move(back)),
      frame_(container, "view-refresh-symbolic", [this] { back_(); }),
      reset_(AppLocalizations::of().resetPassword(), "view-refresh-symbolic") {
  const auto& l = AppLocalizations::of();
  frame_.setTexts(l.retrievePassword(), l.resetPasswordDesc());
  BuildForm();
  // After the first frame: which human check the panel asks for.
  frame_.widget().signal_map().connect([this] {
    // Until one read has finished, each mapping of the page starts one. A failed read counts as
    // finished too, so coming back to the page does not ask again.
    if (!settings_loaded_) scope_.Spawn(LoadSettings());
  });
}

// Fields appear in the order they are appended. The validators look up their messages when they
// run, not when the form is built.
void ResetPasswordPage::BuildForm() {
  const auto& l = AppLocalizations::of();
  Gtk::Box& form = frame_.form();
  email_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.email(),
                                .hint = l.pleaseInputEmail(),
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().pleaseInputEmail();
                                  return std::nullopt;
                                }});
  email_->entry().set_input_purpose(Gtk::InputPurpose::EMAIL);
  form.append(*email_);
  // The handler captures the page and goes through code_ when called, since the pointer is still
  // empty while the row is being constructed.
  code_ = std::make_unique<EmailCodeRow>(l.emailVerificationCode(), [this] {
    // The address as typed, blanks and all: the reset goes to the same one.
    scope_.Spawn(SendEmailCode(account_.api(), *code_, frame_.banner(), email_->text(), /*forPasswordReset=*/true,
                               AppLocalizations::of().pleaseInputEmail()));
  });
  form.append(*code_);
  password_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.newPassword(),
                                .hint = l.pleaseInputNewPassword(),
                                .obscure = true,
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().pleaseInputNewPassword();
                                  return std::nullopt;
                                }});
  AddVisibilityToggle(*password_);
  form.append(*password_);
  captcha_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.authCaptcha(),
                                .hint = l.authCaptchaHint(),
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  // Blanks alone count as no answer here, unlike in the e-mail and
                                  // password fields, which refuse only an empty text.
                                  if (ui::Trim(t).empty()) return AppLocalizations::of().pleaseInputAuthCaptcha();
                                  return std::nullopt;
                                }});
  captcha_->set_hexpand(true);
  captcha_row_.set_spacing(8);
  captcha_row_.append(*captcha_);
  captcha_row_.append(tile_);
  // Hidden until LoadSettings finds the picture check switched on. Reset validates the captcha
  // field only while this row is visible, so a hidden empty field does not block it.
  captcha_row_.set_visible(false);
  tile_.signal_clicked().connect([this] { scope_.Spawn(LoadCaptcha()); });
  form.append(captcha_row_);
  reset_.set_margin_top(8);
  reset_.signal_clicked().connect([this] { scope_.Spawn(Reset()); });
  form.append(reset_);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  line->set_halign(Gtk::Align::CENTER);
  auto* remember = Gtk::make_managed<Gtk::Label>(l.rememberPassword());
  remember->add_css_class("zk-auth-line");
  line->append(*remember);
  back_to_login_.set_label(l.backToLogin());
  back_to_login_.add_css_class("flat");
  back_to_login_.add_css_class("zk-auth-link");
  back_to_login_.signal_clicked().connect([this] { back_(); });
  line->append(back_to_login_);
  form.append(*line);
  // Enter moves on; in the last field shown it resets.
  MoveOnWithEnter({&email_->entry(), &code_->field().entry(), &password_->entry(), &captcha_->entry()},
                  [this] { scope_.Spawn(Reset()); });
  // The form is built before the page is in a window, so the focus is taken when the entry is
  // mapped. The mobile layout leaves the focus where it is.
  email_->entry().signal_map().connect([this] {
    if (!frame_.mobileLayout()) email_->entry().grab_focus();
  });
}

// Only a panel for which isDavive() holds is asked for its settings; with any other, both checks
// stay off.
ui::Task<void> ResetPasswordPage::LoadSettings() {
  if (account_.api().isDavive()) {
    auto settings = co_await fetchEmailWhitelistConfig(account_.api(), account_.config());
    if (settings) {
      image_captcha_ = panelSettingIsOne(*settings, "enable_reset_local_captcha");
      turnstile_ = panelSettingIsOne(*settings, "enable_reset_turnstile");
      auto key = settings->find("turnstile_site_key");
      // A missing or null key becomes an empty text, and a value that is not a string is taken as
      // its JSON text, so the number 42 becomes "42". With an empty key Reset skips the Turnstile
      // branch.
      turnstile_key_ = key == settings->end() || key->is_null()
                           ? ""
                           : ui::Trim(key->is_string() ? key->get<std::string>() : key->dump());
    }  // a failed read is silent: the reset goes out without a check
  } else {
    image_captcha_ = turnstile_ = false;
    turnstile_key_.clear();
  }
  // Set before the picture is fetched: a failed picture leaves the settings known, and only the
  // picture has to be loaded again.
  settings_loaded_ = true;
  captcha_row_.set_visible(image_captcha_);
  if (image_captcha_) co_await LoadCaptcha();
}

ui::Task<void> ResetPasswordPage::LoadCaptcha() {
  if (captcha_loading_) co_return;  // one load at a time
  captcha_loading_ = true;
  auto challenge = co_await fetchDaviveCaptchaGenerate(account_.api());
  // Released before the result is looked at, so a failed load does not lock out the next click on
  // the tile.
  captcha_loading_ = false;
  if (!challenge) {
    // Without a picture on the tile there must be no id either; Reset takes the missing id as the
    // sign to load a new one.
    captcha_id_.reset();
    tile_.setImage("");
    ShowError(FormatPanelError(challenge.error()));
    co_return;
  }
  captcha_id_ = challenge->id;
  tile_.setImage(challenge->image);
  // An answer typed for the previous picture does not fit the new one.
  captcha_->entry().set_text("");
}

ui::Task<void> ResetPasswordPage::Reset() {
  if (submitting_) co_return;
  const auto& l = AppLocalizations::of();
  bool valid = email_->validate();
  // Validation runs before "&& valid", so each shown field marks its own error. With the operands
  // swapped, an empty e-mail would keep the code and password from being checked.
  valid = code_->field().validate() && valid;
  valid = password_->validate() && valid;
  if (captcha_row_.get_visible()) valid = captcha_->validate() && valid;
  if (!valid) co_return;
  // Set before the first co_await, so a second click or Enter during the request returns at the
  // top.
  submitting_ = true;
  reset_.setBusy(true);
  ShowError(std::nullopt);
  // Each way out from here on goes through stop; a plain co_return would leave the button busy and
  // submitting_ set, and block later attempts.
  auto stop = [this](std::optional<std::string> message) {
    ShowError(std::move(message));
    submitting_ = false;
    reset_.setBusy(false);
  };
  ResetPasswordInput input{.email = email_->text(), .emailCode = code_->field().text(), .password = password_->text()};
  if (account_.api().isDavive()) {
    // A quick visitor can submit before the settings have arrived. The captcha row was then still
    // hidden and not validated above, which is why the answer is checked for emptiness again
    // below.
    if (!settings_loaded_) co_await LoadSettings();
    // The picture goes first: with both checks switched on, the Turnstile branch is not reached.
    if (image_captcha_) {
      const std::string answer = ui::Trim(captcha_->text());
      if (answer.empty()) co_return stop(l.pleaseInputAuthCaptcha());
      if (captcha_id_.value_or("").empty()) co_await LoadCaptcha();
      if (captcha_id_.value_or("").empty()) co_return stop(l.captchaLoadFailedRefresh());
      input.captcha = answer;
      input.captchaId = captcha_id_;
    } else if (turnstile_ && !turnstile_key_.empty()) {
      // The Turnstile check runs in a web view, which this build has none of.
      co_return stop(l.securityVerificationRequired());
    }
  }
  auto done = co_await resetPassword(account_.api(), std::move(input));
  if (!done) {
    // Spawned rather than awaited, so the error shows and the button is freed without waiting for
    // the new picture.
    if (image_captcha_) scope_.Spawn(LoadCaptcha());
    co_return stop(FormatPanelError(done.error()));
  }
  globalState().showNotifier(l.resetPasswordSuccess());
  // The page's state is settled before back_, which may lead to the page being dropped; nothing of
  // the page is used after that call.
  stop(std::nullopt);
  back_();
}

}  // namespace zelk::app::pages
