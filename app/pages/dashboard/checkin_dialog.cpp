/*
 * Shows a modal invitation to check in, runs the call handed in by the opener and, when it
 * succeeds, stores the local date under the given key. The body's whole look follows from three
 * fields: loading_, done_ and text_. DoCheckIn and its coroutine change them, and Rebuild turns
 * them into visible widgets, so each change has to be followed by a Rebuild. Nothing here reads
 * the stored date back, so the dialog opens whenever it is asked to.
 */
#include "app/pages/dashboard/checkin_dialog.h"

#include <algorithm>
#include <ctime>

#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

constexpr int kCheckinMaxWidth = 360;

// The colours are read from the scheme inside the callback, so the sheet follows whichever scheme
// is current when that runs. The badge is a circle because its radius, 28, is half its 56 px side.
void InstallCheckinCss() {
  pages::InstallPageCss("checkin-dialog", [] {
    const auto& s = widgets::Scheme();
    return ".zk-checkin { border-radius: 16px; background: " + CssColor(s.surface) +
           "; }\n"
           ".zk-checkin .zk-checkin-head { padding: 28px 24px 20px 24px; background: linear-gradient(135deg, " +
           CssColor(s.primary) + ", " + CssColor(s.primary.withAlpha(0.75)) +
           "); }\n"
           ".zk-checkin .zk-checkin-badge { min-width: 56px; min-height: 56px; border-radius: 28px; background: " +
           CssColor(s.onPrimary.withAlpha(0.2)) +
           "; }\n"
           ".zk-checkin .zk-checkin-badge image { color: " +
           CssColor(s.onPrimary) +
           "; }\n"
           ".zk-checkin label.zk-checkin-title { font-size: 22px; font-weight: 700; color: " +
           CssColor(s.onPrimary) +
           "; }\n"
           ".zk-checkin label.zk-checkin-subtitle { font-size: 12px; color: " +
           CssColor(s.onPrimary.withAlpha(0.85)) +
           "; }\n"
           ".zk-checkin label.zk-checkin-desc { color: " +
           CssColor(s.onSurfaceVariant) +
           "; }\n"
           ".zk-checkin .zk-checkin-banner { border-radius: 10px; padding: 12px 16px; }\n"
           ".zk-checkin .zk-checkin-banner.success { background: " +
           CssColor(s.primaryContainer) +
           "; }\n"
           ".zk-checkin .zk-checkin-banner.success label, .zk-checkin .zk-checkin-banner.success image { color: " +
           CssColor(s.onPrimaryContainer) +
           "; }\n"
           ".zk-checkin .zk-checkin-banner.failure { background: " +
           CssColor(s.errorContainer) +
           "; }\n"
           ".zk-checkin .zk-checkin-banner.failure label, .zk-checkin .zk-checkin-banner.failure image { color: " +
           CssColor(s.onErrorContainer) +
           "; }\n"
           ".zk-checkin button { border-radius: 10px; padding-top: 12px; padding-bottom: 12px; box-shadow: none; }\n"
           ".zk-checkin button.zk-checkin-later { background: none; border: 1px solid " +
           CssColor(s.outline) + "; color: " + CssColor(s.primary) +
           "; }\n"
           ".zk-checkin button.zk-checkin-go { background: " +
           CssColor(s.primary) + "; border: none; color: " + CssColor(s.onPrimary) +
           "; }\n"
           ".zk-checkin button.zk-checkin-go spinner { color: " +
           CssColor(s.onPrimary) +
           "; }\n"
           ".zk-checkin button:disabled { opacity: 0.6; }\n";
  });
}

}  // namespace

// The day in the machine's own time zone: at 23:30 on 7 March, five hours behind UTC, this gives
// the 7th although UTC is already at the 8th. The text takes 10 characters and a terminator, which
// fit the 16 bytes.
std::string localDateToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

// Builds every widget once, for all states. Texts and icons that depend on the state, such as the
// later button's label, are left to the closing Rebuild, without which that button would be blank
// and both the description and the banner would show.
CheckinDialogBody::CheckinDialogBody(CheckInCall checkIn, Preferences& prefs, std::string key,
                                     std::function<void()> close)
    : Gtk::Box(Gtk::Orientation::VERTICAL), check_in_call_(std::move(checkIn)), prefs_(prefs), key_(std::move(key)) {
  InstallCheckinCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-checkin");
  // Clips the header's gradient to the rounded corners; its square corners would otherwise stick
  // out over them.
  set_overflow(Gtk::Overflow::HIDDEN);
  set_valign(Gtk::Align::CENTER);
  // The header.
  header_.add_css_class("zk-checkin-head");
  badge_.add_css_class("zk-checkin-badge");
  badge_.set_halign(Gtk::Align::START);
  badge_icon_.set_pixel_size(32);
  badge_icon_.set_hexpand(true);
  badge_icon_.set_halign(Gtk::Align::CENTER);
  badge_.append(badge_icon_);
  header_.append(badge_);
  title_.set_text(l.checkinTitle());
  title_.add_css_class("zk-checkin-title");
  title_.set_xalign(0);
  title_.set_margin_top(12);
  header_.append(title_);
  subtitle_.set_text(l.checkinSubtitle());
  subtitle_.add_css_class("zk-checkin-subtitle");
  subtitle_.set_xalign(0);
  subtitle_.set_wrap(true);
  subtitle_.set_max_width_chars(30);  // wrapped text asks for no more than the dialog's width
  subtitle_.set_margin_top(4);
  header_.append(subtitle_);
  append(header_);
  // The body: the invitation, or the answer's banner, then the buttons.
  body_.set_margin_start(24);
  body_.set_margin_end(24);
  body_.set_margin_top(20);
  body_.set_margin_bottom(24);
  description_.set_text(l.checkinDesc());
  description_.add_css_class("zk-checkin-desc");
  description_.set_justify(Gtk::Justification::CENTER);
  description_.set_wrap(true);
  description_.set_max_width_chars(30);
  description_.set_margin_bottom(20);
  // Line height 1.6 of the body text.
  auto attrs = Pango::AttrList();
  auto spacing = Pango::Attribute::create_attr_line_height(1.6);
  attrs.insert(spacing);
  description_.set_attributes(attrs);
  body_.append(description_);
  banner_.add_css_class("zk-checkin-banner");
  banner_.set_spacing(10);
  banner_.set_margin_bottom(16);
  banner_icon_.set_pixel_size(18);
  banner_.append(banner_icon_);
  message_.set_wrap(true);
  message_.set_max_width_chars(26);
  message_.set_xalign(0);
  message_.set_hexpand(true);
  banner_.append(message_);
  body_.append(banner_);
  buttons_.set_spacing(12);
  // Equal widths while both buttons show; once Rebuild hides the check-in button, the other one
  // fills the row.
  buttons_.set_homogeneous(true);
  later_.add_css_class("zk-checkin-later");
  later_.signal_clicked().connect(std::move(close));
  buttons_.append(later_);
  check_in_.add_css_class("zk-checkin-go");
  // Holds spinner and label together, and Rebuild shows one of them at a time.
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  face->set_halign(Gtk::Align::CENTER);
  spinner_.set_size_request(18, 18);
  face->append(spinner_);
  check_in_label_.set_text(l.checkinButton());
  face->append(check_in_label_);
  check_in_.set_child(*face);
  // Named explicitly because the label is hidden while the call runs, and the button must still
  // have a name then.
  widgets::SetAccessibleName(check_in_, l.checkinButton());
  check_in_.signal_clicked().connect([this] { DoCheckIn(); });
  buttons_.append(check_in_);
  body_.append(buttons_);
  append(body_);
  Rebuild();
}

// Takes 82% of the window's width up to the cap, with the height left to the content: a width of
// 400 gives 328, while 440 gives 360.8, cut to 360.
void CheckinDialogBody::fitWindow(int width, int) {
  set_size_request(std::min(static_cast<int>(width * 0.82), kCheckinMaxWidth), -1);
}

// Can be repeated at any time, since it sets each property from the fields alone. No text means
// the invitation; a text means the banner, coloured by done_.
void CheckinDialogBody::Rebuild() {
  const auto& l = AppLocalizations::of();
  badge_icon_.set_from_icon_name(done_ ? "emblem-ok-symbolic" : "emblem-favorite-symbolic");
  description_.set_visible(!text_);
  banner_.set_visible(text_.has_value());
  if (text_) {
    message_.set_text(*text_);
    // The opposite class goes first: a retry that succeeds after a failure would otherwise carry
    // both colours.
    banner_.remove_css_class(done_ ? "failure" : "success");
    banner_.add_css_class(done_ ? "success" : "failure");
    banner_icon_.set_from_icon_name(done_ ? "emblem-ok-symbolic" : "dialog-information-symbolic");
  }
  const std::string laterText = done_ ? l.checkinClose() : l.checkinLater();
  later_.set_label(laterText);
  widgets::SetAccessibleName(later_, laterText);
  // Together with the layer not being dismissible, this keeps the user from closing the dialog
  // while a check-in is under way.
  later_.set_sensitive(!loading_);
  check_in_.set_visible(!done_);
  check_in_.set_sensitive(!loading_);
  spinner_.set_visible(loading_);
  spinner_.set_spinning(loading_);
  check_in_label_.set_visible(!loading_);
}

void CheckinDialogBody::DoCheckIn() {
  // A second call during a run, or after a success, does nothing. After a failure both flags are
  // false, so the button can try again.
  if (loading_ || done_) return;
  loading_ = true;  // an earlier failure's banner stays on show meanwhile
  Rebuild();
  // The task lives in the dialog's scope: a dialog closed meanwhile records nothing.
  tasks_.Spawn([](CheckinDialogBody* self) -> ui::Task<void> {
    auto answer = co_await self->check_in_call_();
    // The date is taken after the answer, so a call that crosses midnight records the new day.
    // loading_ stays set until the write ends, keeping both buttons disabled.
    if (answer) {
      // A failed write only means the invitation comes again at the next start.
      (void)co_await self->prefs_.setString(self->key_, localDateToday());
      self->done_ = true;
      self->text_ = *answer;
    } else {
      self->text_ = answer.error().Message();
    }
    self->loading_ = false;
    self->Rebuild();
  }(this));
}

// The result is empty in every case: at once when there is no modal host, otherwise when the later
// button closes the dialog. A successful check-in does not close it; the user does.
ui::Future<std::optional<int>> showCheckinDialog(Gtk::Widget& context, CheckInCall checkIn, Preferences& prefs,
                                                 std::string key) {
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (!host) return ui::MakeReadyFuture<std::optional<int>>(std::nullopt);
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  o.dismissible = false;
  o.barrierLabel = AppLocalizations::of().checkinTitle();
  // The builder captures by reference and moves checkIn and key out, so it must run just once, and
  // before this function returns.
  return widgets::ShowModal<int>(*host, o, [&](std::function<void(std::optional<int>)> close) -> Gtk::Widget* {
    auto* body = Gtk::make_managed<CheckinDialogBody>(std::move(checkIn), prefs, std::move(key),
                                                      [close] { close(std::nullopt); });
    body->fitWindow(host->get_width(), host->get_height());
    return body;
  });
}

}  // namespace zelk::app::dashboard
