/*
 * Gives the account-entry pages their shared widgets and the flow that requests an e-mail code.
 * SendEmailCode ties most of them together: it marks the row as sending, awaits the panel, then
 * either starts the row's countdown or puts the formatted error in the banner. The row draws its
 * button from two states, sending and countdown running, and redraws whenever either changes.
 */
#include "app/pages/auth_form_kit.h"

#include <gdkmm/texture.h>
#include <glibmm/bytes.h>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/account_forms.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::pages {
namespace {

// Searches from the start after each removal, so a match formed by joining the remains goes too.
// The searched text must not be empty: it would be found at 0 forever.
void EraseAll(std::string& text, const std::string& what) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

bool LooksLikeParseFailure(const std::string& text) {
  return text.find("is not a subtype of type") != std::string::npos || text.find("type cast") != std::string::npos ||
         text.find("FormatException") != std::string::npos;
}

}  // namespace

bool IsPanelTechnicalParseError(const ui::Error& error) {
  return error.Kind() == ui::ErrorKind::kFormat || LooksLikeParseFailure(error.Message());
}

// The error kind is checked first, then the cleaned text. "Exception: Wrong password" becomes
// "Wrong password", while "Exception: " alone leaves nothing and gives the retry message.
std::string FormatPanelError(const ui::Error& error) {
  const auto& l = AppLocalizations::of();
  if (error.Kind() == ui::ErrorKind::kFormat) return l.panelResponseFormatError();
  std::string text = error.Message();
  // Removed before trimming, because the searched text ends in a space: trimming first would turn
  // a bare "Exception: " into "Exception:", which no longer matches.
  EraseAll(text, "Exception: ");
  EraseAll(text, "Instance of ");
  text = ui::Trim(text);
  if (text.empty()) return l.loginFailedRetry();
  return LooksLikeParseFailure(text) ? l.panelResponseFormatError() : text;
}

AuthErrorBanner::AuthErrorBanner() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8) {
  add_css_class("zk-login-banner");
  icon_.set_from_icon_name("dialog-error-symbolic");
  icon_.set_valign(Gtk::Align::START);
  append(icon_);
  text_.set_wrap(true);
  text_.set_xalign(0);
  text_.set_hexpand(true);
  append(text_);
  set_visible(false);
}

void AuthErrorBanner::show(std::optional<std::string> message) {
  // A blank text becomes none here, so the stored message and the banner's visibility agree.
  if (message && ui::Trim(*message).empty()) message.reset();
  message_ = message;
  text_.set_text(message.value_or(""));
  set_visible(message.has_value());
}

void EmailCountdown::start() {
  // Ends a countdown still running; otherwise two timers would tick and the seconds would fall
  // twice as fast.
  timer_.disconnect();
  remaining_ = 60;
  running_ = true;
  timer_ = Glib::signal_timeout().connect([this] { return Tick(); }, 1000);
  if (changed) changed();
}

// The first tick takes 60 to 59 and the sixtieth takes 1 to 0, where running turns false.
// Returning that flag also removes the timer. The state is updated before the callback, which
// reads it.
bool EmailCountdown::Tick() {
  if (remaining_ <= 1) {
    remaining_ = 0;
    running_ = false;
  } else {
    --remaining_;
  }
  if (changed) changed();
  return running_;
}

EmailCodeRow::EmailCodeRow(std::string label, std::function<void()> send) : Gtk::Box(Gtk::Orientation::HORIZONTAL, 10) {
  field_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = std::move(label),
                                .hint = AppLocalizations::of().pleaseInputEmailCode(),
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().pleaseInputEmailCode();
                                  return std::nullopt;
                                }});
  field_->set_hexpand(true);
  append(*field_);
  send_.add_css_class("zk-code-send");
  send_.set_valign(Gtk::Align::START);
  send_.set_margin_top(8);  // level with the outline under the floating label
  send_.set_size_request(72, 46);
  send_.signal_clicked().connect(std::move(send));
  append(send_);
  countdown_.changed = [this] { Refresh(); };
  Refresh();
}

void EmailCodeRow::setSending(bool sending) {
  sending_ = sending;
  Refresh();
}

void EmailCodeRow::relabel(std::string label) {
  field_->relabel(std::move(label), AppLocalizations::of().pleaseInputEmailCode());
  Refresh();
}

// The label follows the countdown alone, but the button is enabled only when neither state holds.
// While a request runs it still reads as the send text, greyed out.
void EmailCodeRow::Refresh() {
  const std::string text =
      countdown_.running() ? std::to_string(countdown_.remaining()) + "s" : AppLocalizations::of().send();
  send_.set_label(text);
  widgets::SetAccessibleName(send_, text);
  send_.set_sensitive(!countdown_.running() && !sending_);
}

// The row and the banner are references used again after the await, so both must live until the
// task ends or is cancelled. The address is taken by value and stays with the coroutine.
ui::Task<void> SendEmailCode(ApiService& api, EmailCodeRow& row, AuthErrorBanner& banner, std::string email,
                             bool forPasswordReset, std::string empty) {
  if (row.countdown().running()) co_return;
  if (email.empty()) {
    banner.show(std::move(empty));
    co_return;
  }
  // Disables the button before the await; the check at the top covers just the countdown and would
  // let a second press through during the request.
  row.setSending(true);
  banner.show(std::nullopt);
  auto sent = co_await sendEmailVerify(api, std::move(email), forPasswordReset);
  if (sent) {
    // Started before sending is cleared below, so the button passes from sending to counting
    // without being enabled in between.
    row.countdown().start();
    globalState().showNotifier(AppLocalizations::of().emailCodeSendSuccess());
  } else {
    banner.show(FormatPanelError(sent.error()));
  }
  row.setSending(false);
}

CaptchaTile::CaptchaTile() {
  add_css_class("zk-captcha-tile");
  set_valign(Gtk::Align::START);
  set_margin_top(8);
  set_size_request(104, 44);
  picture_.set_content_fit(Gtk::ContentFit::COVER);
  picture_.set_size_request(104, 44);
  refresh_.set_from_icon_name("view-refresh-symbolic");
  refresh_.set_pixel_size(22);
  refresh_.add_css_class("accent");
  set_child(refresh_);
  widgets::SetAccessibleName(*this, AppLocalizations::of().captchaLoadFailedRefresh());
}

void CaptchaTile::setImage(const std::string& bytes) {
  // Set to true only after the texture has been created, so empty bytes or a decoding error both
  // end with the icon.
  has_image_ = false;
  if (!bytes.empty()) {
    try {
      picture_.set_paintable(Gdk::Texture::create_from_bytes(Glib::Bytes::create(bytes.data(), bytes.size())));
      has_image_ = true;
    } catch (const Glib::Error&) {
      picture_.set_paintable(nullptr);  // a picture GDK cannot read: the icon
    }
  }
  if (has_image_) {
    set_child(picture_);
  } else {
    set_child(refresh_);
  }
}

// The handlers share one list of plain pointers, so the entries must outlive any Enter press.
// Visibility is read at the press: with three fields and the second hidden, Enter in the first
// goes to the third, and Enter in the third submits.
void MoveOnWithEnter(std::vector<Gtk::Entry*> fields, std::function<void()> submit) {
  auto shared = std::make_shared<std::vector<Gtk::Entry*>>(std::move(fields));
  for (size_t i = 0; i < shared->size(); ++i) {
    (*shared)[i]->signal_activate().connect([shared, i, submit] {
      for (size_t next = i + 1; next < shared->size(); ++next) {
        if ((*shared)[next]->is_visible()) {
          (*shared)[next]->grab_focus();
          return;
        }
      }
      submit();
    });
  }
}

void AddVisibilityToggle(widgets::TextField& field) {
  Gtk::Entry& entry = field.entry();
  // Picks the icon from the entry's current visibility, so it must run again after every toggle.
  auto face = [&entry] {
    entry.set_icon_from_icon_name(entry.get_visibility() ? "view-conceal-symbolic" : "view-reveal-symbolic",
                                  Gtk::Entry::IconPosition::SECONDARY);
    entry.set_icon_activatable(true, Gtk::Entry::IconPosition::SECONDARY);
  };
  face();
  entry.signal_icon_release().connect([&entry, face](Gtk::Entry::IconPosition) {
    entry.set_visibility(!entry.get_visibility());
    face();
  });
}

AuthSubmitButton::AuthSubmitButton(std::string label, const std::string& icon)
    : ring_(widgets::LoadingIndicatorVariant::defaultStyle) {
  add_css_class("zk-login-button");
  content_.set_spacing(8);
  content_.set_halign(Gtk::Align::CENTER);
  icon_.set_from_icon_name(icon);
  content_.append(ring_);
  content_.append(icon_);
  content_.append(label_);
  ring_.set_visible(false);
  set_child(content_);
  relabel(label);
}

void AuthSubmitButton::relabel(const std::string& label) {
  label_.set_text(label);
  widgets::SetAccessibleName(*this, label);
}

// The ring takes the place of icon and label, and the button is insensitive meanwhile, so a second
// press cannot submit again.
void AuthSubmitButton::setBusy(bool busy) {
  busy_ = busy;
  ring_.set_visible(busy);
  icon_.set_visible(!busy);
  label_.set_visible(!busy);
  set_sensitive(!busy);
}

}  // namespace zelk::app::pages
