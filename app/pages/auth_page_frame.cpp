/*
 * Builds the frame the account-entry forms sit in and the style rules for it. The constructor
 * makes the wide and the narrow layout up front, while one shared column with the texts, banner
 * and form is moved between them. Layout changes from the store and loading changes from the page
 * each set a flag and then run the same arranging step, which derives the whole arrangement from
 * those two flags. The back button lies in the outer overlay, so it stays while the content under
 * it is swapped.
 */
#include "app/pages/auth_page_frame.h"

#include <glibmm/main.h>

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/pages/auth_page_colors.h"
#include "app/pages/login_toolbar.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/progress/circle_loading.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {

using widgets::CssColor;

namespace {

// Reads the scheme on each call, so the returned text holds the colours of that moment and has to
// be built again to follow a change of scheme.
std::string AuthPageCss() {
  const auto& s = widgets::Scheme();
  // Used for both ends of the gradient, which makes it a flat veil over the primary colour. At 0.4
  // a channel of 200 is drawn as 120, at 0.6 as 80.
  const std::string left = s.dark ? "rgba(0,0,0,0.6)" : "rgba(0,0,0,0.4)";
  const std::string card = CssColor(s.dark ? s.surface : colour::Color{1, 1, 1, 1});
  return std::string(
      ".zk-login { background-color: " + CssColor(s.surface) +
      "; }\n"
      ".zk-login-left { background-color: " +
      CssColor(s.primary) + "; background-image: linear-gradient(" + left + ", " + left +
      "); }\n"
      ".zk-login-brand { color: white; font-size: 28px; font-weight: bold; }\n"
      ".zk-login-tag { color: rgba(255,255,255,0.85); font-size: 14px; }\n"
      ".zk-login-footer { color: rgba(255,255,255,0.7); font-size: 12px; }\n"
      ".zk-login-title { color: " +
      CssColor(s.primary) +
      "; font-size: 30px; font-weight: bold; }\n"
      ".zk-login-subtitle { color: " +
      CssColor(s.onSurfaceVariant) +
      "; font-size: 14px; }\n"
      ".zk-login-banner { background-color: " +
      CssColor(s.errorContainer) +
      "; border-radius: 12px; padding: 12px; }\n"
      ".zk-login-banner label { color: " +
      CssColor(s.onErrorContainer) +
      "; }\n"
      "button.zk-login-button { background: " +
      CssColor(s.primary) +
      "; border-radius: 16px; min-height: 52px; }\n"
      "button.zk-login-button label, button.zk-login-button image { color: white; font-weight: bold; font-size: 16px; "
      "}\n"
      "button.zk-login-button:disabled { background: " +
      CssColor(s.primary.opacity60()) +
      "; }\n"
      "button.zk-login-retry { background: " +
      CssColor(s.primary.opacity80()) +
      "; color: white; border-radius: 12px; }\n"
      "label.zk-login-countdown { color: white; font-size: 12px; background: " +
      CssColor(s.primary.withAlpha(0.9)) +
      "; border-radius: 12px; padding: 6px 10px; }\n"
      ".zk-login-mobile-brand { color: white; font-size: 26px; font-weight: bold; letter-spacing: 1px; }\n"
      ".zk-login-mobile-tag { color: rgba(255,255,255,0.88); font-size: 14px; }\n"
      ".zk-login-mobile-footer { color: " +
      CssColor(s.onSurfaceVariant) +
      "; font-size: 13pt; }\n"
      ".zk-login-card { background-color: " +
      card +
      "; border-radius: 20px; box-shadow: 0 4px 16px rgba(0,0,0,0.12); padding: 24px 20px; }\n"
      "button.zk-captcha-tile { padding: 0; border-radius: 12px; border: 1px solid " +
      CssColor(s.outlineVariant) +
      "; }\n"
      "button.zk-captcha-tile image.accent { color: " +
      CssColor(s.primary) +
      "; }\n"
      // The e-mail code's send button: outlined in the primary colour, greyed while it waits.
      "button.zk-code-send { border-radius: 12px; font-weight: 600; color: " +
      CssColor(s.primary) + "; background: " + CssColor(s.primary.withAlpha(0.06)) + "; border: 1px solid " +
      CssColor(s.primary.withAlpha(0.45)) +
      "; }\n"
      "button.zk-code-send:disabled { color: " +
      CssColor(s.onSurfaceVariant.withAlpha(0.7)) +
      "; background: " + CssColor(s.surfaceContainerHighest.withAlpha(0.45)) +
      "; border-color: " + CssColor(s.outlineVariant.withAlpha(0.45)) +
      "; }\n"
      "button.zk-auth-link { color: " +
      CssColor(s.primary) +
      "; font-weight: 600; }\n"
      "label.zk-auth-line { color: " +
      CssColor(s.onSurfaceVariant) +
      "; }\n"
      // The page's picture: in a translucent circle on the left part, in a ring on the band.
      "box.zk-auth-info-ring { background: rgba(255,255,255,0.15); border-radius: 80px; min-width: 160px; min-height: "
      "160px; color: white; }\n"
      "box.zk-auth-ring { background: rgba(255,255,255,0.18); border: 1.5px solid rgba(255,255,255,0.35); "
      "border-radius: 44px; "
      "min-width: 88px; min-height: 88px; color: white; }\n");
}

}  // namespace

// Hands over the builder function, not a finished text, so the colours are read when it is called.
void InstallAuthPageCss() { InstallPageCss("login", AuthPageCss); }

// Sets every property for both cases, so it can be run again on the same widgets when the layout
// flips. The side margins drop to 0 in the narrow layout because the card's own rule already pads
// it by 20 px.
void AlignAuthColumn(Gtk::Box& column, Gtk::Label& title, Gtk::Label& subtitle, bool mobile) {
  const Gtk::Align align = mobile ? Gtk::Align::CENTER : Gtk::Align::START;
  title.set_halign(align);
  subtitle.set_halign(align);
  subtitle.set_justify(mobile ? Gtk::Justification::CENTER : Gtk::Justification::LEFT);
  subtitle.set_xalign(mobile ? 0.5f : 0.0f);
  column.set_spacing(mobile ? 14 : 16);
  column.set_margin_start(mobile ? 0 : 32);
  column.set_margin_end(mobile ? 0 : 32);
}

namespace {

// A circle twice the icon's size around it.
Gtk::Box* Ring(const std::string& icon, const char* css, int iconSize) {
  // The circle comes from the style class, whose minimum size and radius must match the icon: 80
  // gives a 160 px box with radius 80, and 44 gives 88 px with radius 44. Change the icon size and
  // the rule together, or the shape is no longer a circle.
  auto* ring = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
  ring->add_css_class(css);
  ring->set_halign(Gtk::Align::CENTER);
  ring->set_valign(Gtk::Align::CENTER);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  image->set_pixel_size(iconSize);
  image->set_size_request(2 * iconSize, 2 * iconSize);
  ring->append(*image);
  return ring;
}

}  // namespace

AuthPageFrame::AuthPageFrame(ui::store::Container& container, std::string icon, std::function<void()> back) {
  InstallAuthPageCss();
  InstallAuthToolbarCss();
  root_.add_css_class("zk-login");
  // Wide: split 4 to 6.
  row_.set_column_homogeneous(true);
  left_.add_css_class("zk-login-left");
  left_.set_hexpand(true);
  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 24);
  centre->set_vexpand(true);
  centre->set_valign(Gtk::Align::CENTER);
  centre->append(*Ring(icon, "zk-auth-info-ring", 80));
  left_title_.add_css_class("zk-login-brand");
  left_title_.set_wrap(true);
  left_title_.set_justify(Gtk::Justification::CENTER);
  left_title_.set_margin_start(16);
  left_title_.set_margin_end(16);
  centre->append(left_title_);
  left_.append(*centre);
  // Of ten equal columns the left part spans the first 4 and the right part the other 6, so the
  // split holds at any width.
  row_.attach(left_, 0, 0, 4, 1);
  right_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  right_.set_hexpand(true);
  right_.set_vexpand(true);
  row_.attach(right_, 4, 0, 6, 1);

  // The column both layouts show.
  title_.add_css_class("zk-login-title");
  subtitle_.add_css_class("zk-login-subtitle");
  subtitle_.set_wrap(true);
  // The column is filled here but gets no parent yet; Arrange puts it into the card or the right
  // part.
  column_.append(title_);
  column_.append(subtitle_);
  column_.append(banner_);
  form_.set_spacing(16);
  column_.append(form_);

  // Narrow: the band, the ring, the card.
  narrow_.set_child(backdrop_);
  narrow_column_.set_halign(Gtk::Align::CENTER);
  narrow_column_.set_margin_top(56);
  narrow_column_.set_margin_bottom(24);
  narrow_column_.append(*Ring(icon, "zk-auth-ring", 44));
  card_.add_css_class("zk-login-card");
  card_.set_margin_top(20);
  card_.set_halign(Gtk::Align::CENTER);
  narrow_column_.append(card_);
  narrow_scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  narrow_scroll_.set_child(narrow_column_);
  // Laid over the backdrop, so the ring and the card scroll while the band stays in place.
  narrow_.add_overlay(narrow_scroll_);
  // A page 400 wide gives a card of 360; from about 445 on the limit of 400 holds.
  backdrop_.sizeCard(card_);

  // While the page's settings load.
  loading_view_.set_spacing(16);
  loading_view_.set_valign(Gtk::Align::CENTER);
  loading_view_.set_halign(Gtk::Align::CENTER);
  loading_view_.append(
      *Gtk::make_managed<widgets::CommonCircleLoading>(widgets::LoadingIndicatorVariant::defaultStyle));
  auto* loadingText = Gtk::make_managed<Gtk::Label>(AppLocalizations::of().loadingConfig());
  loadingText->add_css_class("zk-login-subtitle");
  loading_view_.append(*loadingText);

  back_.set_icon_name("go-previous-symbolic");
  back_.add_css_class("zk-auth-back");
  back_.set_halign(Gtk::Align::START);
  back_.set_valign(Gtk::Align::START);
  back_.set_margin(16);
  // The button shows only an icon, so assistive tools need a name in words.
  widgets::SetAccessibleName(back_, AppLocalizations::of().backToLogin());
  back_.signal_clicked().connect(std::move(back));
  root_.add_overlay(back_);

  backdrop_.followPrimaryColour(container);
  // Has to come after the widgets are set up: the immediate first call runs Arrange, which gives
  // the root its first child. The callback holds this object's address, and the subscription is
  // the last member, so it is destroyed before the widgets the callback touches.
  layout_sub_ = container.listen(
      isMobileViewProvider,
      [this](const bool*, const bool& mobile) {
        mobile_ = mobile;
        Arrange();
      },
      /*fire_immediately=*/true);
}

// Fills both title labels whichever layout is showing, so a later switch needs no new texts.
void AuthPageFrame::setTexts(const std::string& title, const std::string& subtitle) {
  title_.set_text(title);
  left_title_.set_text(title);
  subtitle_.set_text(subtitle);
}

void AuthPageFrame::setLoading(bool loading) {
  // Without this a repeated call would take the column out and put it back, and a field being
  // typed in would lose the keyboard focus.
  if (loading == loading_) return;
  loading_ = loading;
  Arrange();
}

void AuthPageFrame::Arrange() {
  // A GTK widget can have only one parent, so the column is detached before it is placed again. On
  // the first call, and on the call after loading, it has none and this is skipped.
  if (auto* parent = column_.get_parent()) {
    if (parent == &card_) {
      card_.remove(column_);
    } else {
      // The scrolled window wraps a plain box in a viewport, so the column's parent here is that
      // viewport and not the scrolled window. That is why the test above is against the card, and
      // why the child is removed through the scrolled window.
      right_.unset_child();
    }
  }
  AlignAuthColumn(column_, title_, subtitle_, mobile_);
  form_.set_spacing(mobile_ ? 14 : 16);
  column_.set_margin_top(mobile_ ? 0 : 72);  // clear of the back button
  column_.set_margin_bottom(mobile_ ? 0 : 24);
  // Taken off first, so that going from narrow to wide leaves no narrow style behind.
  back_.remove_css_class("mobile");
  if (mobile_) back_.add_css_class("mobile");
  if (loading_) {
    // The column stays without a parent while loading. It is a member, so the fields and what was
    // typed in them are kept until the next call places it.
    root_.set_child(loading_view_);
  } else if (mobile_) {
    card_.append(column_);
    root_.set_child(narrow_);
  } else {
    right_.set_child(column_);
    root_.set_child(row_);
  }
}

}  // namespace zelk::app::pages
