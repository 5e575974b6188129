/*
 * Builds the password form and sends the change to the panel. The button and the Enter key lead to
 * the same Submit, which validates the three fields, calls the panel, and on success clears the
 * local session and the subscription profile before it reports through the signedOut link.
 * submitting_ holds back a second run while one is under way, and scope_ ties the running task to
 * the page.
 */
#include "app/pages/change_password_page.h"

#include <glib.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "app/l10n/l10n.h"
#include "app/pages/auth_page_frame.h"
#include "app/pages/page_style.h"
#include "app/panel/change_password.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

// An empty optional means that the field is valid; a text is the error to show.
std::optional<std::string> Required(const std::string& text, const std::string& message) {
  if (text.empty()) return message;
  return std::nullopt;
}

// Reads the scheme's colours at each call; InstallPageCss is given the function itself, not a
// finished text. The badge's 40px radius is half its 80px minimum size, which makes it a disc
// around the 48px icon.
std::string PageCss() {
  const auto& s = widgets::Scheme();
  return ".zk-change-password { background-color: " + widgets::CssColor(s.surface) +
         "; }\n"
         "label.zk-change-password-title { font-size: 20px; font-weight: bold; }\n"
         "label.zk-change-password-line { color: " +
         widgets::CssColor(s.onSurfaceVariant) +
         "; }\n"
         "box.zk-change-password-badge { background: " +
         widgets::CssColor(s.primary.withAlpha(0.12)) +
         "; border-radius: 40px; min-width: 80px; min-height: 80px; color: " + widgets::CssColor(s.primary) + "; }\n";
}

}  // namespace

ChangePasswordPage::ChangePasswordPage(PanelAccount& account, ChangePasswordLinks links)
    : account_(account),
      links_(std::move(links)),
      submit_(AppLocalizations::of().confirmModify(), "view-refresh-symbolic") {
  const auto& l = AppLocalizations::of();
  InstallAuthPageCss();
  InstallPageCss("change-password", PageCss);
  root_.add_css_class("zk-change-password");

  bar_.set_spacing(8);
  bar_.set_margin_start(8);
  bar_.set_margin_end(8);
  bar_.set_size_request(-1, 56);
  back_.set_icon_name("go-previous-symbolic");
  back_.add_css_class("flat");
  back_.set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(back_, l.back());
  back_.signal_clicked().connect([this] {
    if (links_.back) links_.back();
  });
  bar_.append(back_);
  auto* title = Gtk::make_managed<Gtk::Label>(l.changePassword());
  title->add_css_class("title-3");
  title->set_halign(Gtk::Align::START);
  bar_.append(*title);
  root_.append(bar_);

  form_.set_spacing(16);
  form_.set_margin_start(24);
  form_.set_margin_end(24);
  form_.set_margin_top(16);
  form_.set_margin_bottom(32);
  // A minimum width only; -1 leaves the height to the content.
  form_.set_size_request(360, -1);
  form_.set_halign(Gtk::Align::CENTER);
  auto* badge = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  badge->add_css_class("zk-change-password-badge");
  badge->set_halign(Gtk::Align::CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("changes-prevent-symbolic");
  icon->set_pixel_size(48);
  icon->set_expand(true);
  badge->append(*icon);
  form_.append(*badge);
  auto* heading = Gtk::make_managed<Gtk::Label>(l.changePassword());
  heading->add_css_class("zk-change-password-title");
  form_.append(*heading);
  auto* line = Gtk::make_managed<Gtk::Label>(l.pleaseInputCurrentAndNewPassword());
  line->add_css_class("zk-change-password-line");
  line->set_wrap(true);
  form_.append(*line);

  current_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.currentPassword(),
                                .hint = l.pleaseInputCurrentPassword(),
                                .obscure = true,
                                .validator = [](const std::string& t) {
                                  // The message is looked up when the validation runs, not when
                                  // the page is built.
                                  return Required(t, AppLocalizations::of().pleaseInputCurrentPassword());
                                }});
  new_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.newPassword(),
                                .hint = l.pleaseInputNewPassword(),
                                .obscure = true,
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().pleaseInputNewPassword();
                                  // Counts characters, not bytes: "pässe" takes 6 bytes in UTF-8
                                  // but has 5 characters, so it is refused.
                                  if (g_utf8_strlen(t.c_str(), static_cast<gssize>(t.size())) < 6)
                                    return AppLocalizations::of().passwordLengthCannotBeLessThan6();
                                  return std::nullopt;
                                }});
  confirm_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.confirmNewPassword(),
                                .hint = l.inputNewPasswordAgain(),
                                .obscure = true,
                                .validator = [this](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().confirmNewPassword();
                                  // Reads the new password as it stands at this moment, so a
                                  // change made to it after confirming is caught at the next
                                  // validation.
                                  if (t != new_->text()) return AppLocalizations::of().inputNewPasswordAgainError();
                                  return std::nullopt;
                                }});
  for (widgets::TextField* field : {current_.get(), new_.get(), confirm_.get()}) {
    AddVisibilityToggle(*field);
    form_.append(*field);
  }
  submit_.set_margin_top(8);
  submit_.signal_clicked().connect([this] { scope_.Spawn(Submit()); });
  form_.append(submit_);
  MoveOnWithEnter({&current_->entry(), &new_->entry(), &confirm_->entry()}, [this] { scope_.Spawn(Submit()); });

  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_child(form_);
  scroller_.set_vexpand(true);
  root_.append(scroller_);
  // The constructor runs before the field is on screen, so focus is taken when it is mapped, and
  // again at each later mapping.
  current_->entry().signal_map().connect([this] { current_->entry().grab_focus(); });
}

ui::Task<void> ChangePasswordPage::Submit() {
  // No co_await stands between this check and the setting of the flag below, so a second click or
  // Enter cannot slip past while a first run is starting.
  if (submitting_) co_return;
  bool valid = current_->validate();
  // validate() stands on the left so that it runs even when an earlier field failed and each field
  // can show its own error; valid && new_->validate() would stop at the first.
  valid = new_->validate() && valid;
  valid = confirm_->validate() && valid;
  if (!valid) co_return;
  submitting_ = true;
  submit_.setBusy(true);
  // The page may end while the panel answers; its scope then ends this task first.
  auto done = co_await changePassword(account_.api(), current_->text(), new_->text());
  if (!done) {
    // The fields keep their text and the session stays, so the user can correct the entry and
    // submit again.
    globalState().showNotifier(done.error().Message());
    submitting_ = false;
    submit_.setBusy(false);
    co_return;
  }
  globalState().showNotifier(AppLocalizations::of().changePasswordSuccess());
  // Done only after the panel accepted the new password; any earlier, a refusal would leave the
  // user signed out with the password unchanged.
  co_await account_.session().clearLocalPanelSession();
  co_await account_.session().clearSubscriptionProfile();
  submitting_ = false;
  submit_.setBusy(false);
  // Comes last: the link may lead to the page being closed, and no member is used after the call.
  if (links_.signedOut) links_.signedOut();
}

}  // namespace zelk::app::pages
