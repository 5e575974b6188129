/*
 * Builds the cards of the feature sheet and binds them to the store. A card that shows a stored
 * value listens to its providers, and both the listener and the constructor call the card's
 * Follow, which reads the store afresh instead of using the value it was handed. A switch card
 * gets its reads, writes and settings rows as the callbacks of an Options value, so one class
 * serves TUN, system proxy and VPN. User toggles go out through onChanged and store changes come
 * in through Follow, with following_ keeping the second from setting off the first.
 * FeatureSheetBody puts the cards together.
 */
#include "app/pages/dashboard/feature_cards.h"

#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <algorithm>
#include <cctype>

#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/pages/campus/campus_card.h"
#include "app/pages/dashboard/quick_options.h"
#include "app/pages/landing/landing_proxy_view.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/network_detection.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/grid/grid.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

constexpr int kCardHeight = 88;  // one row of the sheet's grid

// Each Frame call passes these rules again under the same key, with the colours the scheme has at
// that moment.
void InstallFeatureCss() {
  const auto& s = widgets::Scheme();
  pages::InstallPageCss(
      "feature-cards",
      ".zk-feature { border-radius: 20px; padding: 12px 14px; background: " + CssColor(s.surfaceContainer) +
          "; }\n"
          ".zk-feature label { color: " +
          CssColor(s.onSurface) +
          "; }\n"
          ".zk-feature .zk-feature-title { font-weight: 600; font-size: 14px; color: " +
          CssColor(s.onSurfaceVariant) +
          "; }\n"
          ".zk-feature image { color: " +
          CssColor(s.onSurfaceVariant) +
          "; }\n"
          ".zk-feature .zk-feature-muted { font-size: 12px; color: " +
          CssColor(s.onSurfaceVariant.withAlpha(0.8)) +
          "; }\n"
          ".zk-feature .zk-feature-value { font-size: 15px; color: " +
          CssColor(s.onSurface.withAlpha(0.8)) +
          "; }\n"
          ".zk-feature .zk-feature-timeout { font-size: 15px; color: #F44336; }\n"
          ".zk-feature image.zk-feature-chevron { color: " +
          CssColor(s.onSurfaceVariant.withAlpha(0.45)) +
          "; }\n"
          ".zk-feature .zk-feature-flag { font-family: Twemoji, sans-serif; font-size: 16px; }\n");
}

// The card constructors call this before they append anything: a Gtk::Box is horizontal by
// default, and the header and value have to stack.
void Frame(Gtk::Box& card) {
  InstallFeatureCss();
  card.set_orientation(Gtk::Orientation::VERTICAL);
  card.add_css_class("zk-feature");
  // The request is a minimum, and -1 leaves the width to the grid, so a card with taller content
  // grows past 88 pixels instead of being clipped.
  card.set_size_request(-1, kCardHeight);
}

// The row comes back managed but without a parent, so the caller has to append it. A null icon
// leaves the image out, which the network card uses to put its flag there instead.
Gtk::Box* Header(const std::string& title, const char* icon) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  if (icon) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon);
    image->set_pixel_size(18);
    row->append(*image);
  }
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->add_css_class("zk-feature-title");
  label->set_ellipsize(Pango::EllipsizeMode::END);
  label->set_xalign(0);
  // A long title is cut with an ellipsis, so the tooltip is where it can be read in full.
  label->set_tooltip_text(title);
  row->append(*label);
  return row;
}

// A primary click on the card that did not land on the given control runs the action.
void OnCardTap(Gtk::Widget& card, Gtk::Widget* control, std::function<void()> action) {
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  // The gesture belongs to the card it refers to, so the captured reference lasts as long as the
  // handler can run. The action often captures the card itself, which holds for the same reason.
  click->signal_released().connect([&card, control, action = std::move(action)](int, double x, double y) {
    Gtk::Widget* hit = card.pick(x, y);
    // pick returns the deepest widget under the pointer, which may be an inner part of the
    // control, so the search climbs the parents until it meets the control or the card. With a
    // null control the loop is skipped and a tap anywhere runs the action.
    for (Gtk::Widget* w = hit; control && w && w != &card; w = w->get_parent())
      if (w == control) return;
    action();
  });
  card.add_controller(click);
  card.set_cursor("pointer");
}

// Expanding vertically while aligned to the end takes the height left under the header and sets
// the text at the bottom of the card.
void Value(Gtk::Label& value) {
  value.add_css_class("zk-feature-value");
  value.set_ellipsize(Pango::EllipsizeMode::END);
  value.set_single_line_mode(true);
  value.set_xalign(0);
  value.set_valign(Gtk::Align::END);
  value.set_vexpand(true);
}

}  // namespace

// Letters are raised to upper case first, so "de" and "DE" give the same flag. The unsigned char
// casts are needed because the cctype functions are undefined for negative char values.
std::string CountryFlag(const std::string& code) {
  std::string upper;
  for (char c : code) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The untouched code is returned, not its upper-case copy: "abc" stays "abc", and an empty code
  // stays empty.
  if (upper.size() != 2 || !std::isupper(static_cast<unsigned char>(upper[0])) ||
      !std::isupper(static_cast<unsigned char>(upper[1])))
    return code;
  std::string flag;
  for (char c : upper) {
    // U+1F1E6 + (c - 'A') in UTF-8: F0 9F 87 A6+.
    const unsigned offset = static_cast<unsigned>(c - 'A');
    flag += "\xF0\x9F\x87";
    // For "DE" the offsets are 3 and 4, giving last bytes A9 and AA. The largest offset, 25 for Z,
    // gives BF, the highest UTF-8 continuation byte, so the three leading bytes fit all 26
    // letters.
    flag.push_back(static_cast<char>(0xA6 + offset));
  }
  return flag;
}

QuickSwitchCard::QuickSwitchCard(ui::store::Container& container, Options options)
    : container_(container), options_(std::move(options)) {
  Frame(*this);
  append(*Header(options_.title, options_.icon.c_str()));
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  row->set_vexpand(true);
  row->set_valign(Gtk::Align::END);
  options_label_.set_text(AppLocalizations::of().options());
  options_label_.add_css_class("zk-feature-muted");
  options_label_.set_ellipsize(Pango::EllipsizeMode::END);
  options_label_.set_hexpand(true);
  options_label_.set_xalign(0);
  row->append(options_label_);
  switch_.set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(switch_, options_.title);
  // The active property changes both when the user toggles and when Follow sets it; following_
  // tells the two apart, so only a user's change reaches onChanged.
  switch_.property_active().signal_changed().connect([this] {
    if (following_) return;
    options_.onChanged(container_, switch_.get_active());
  });
  row->append(switch_);
  append(*row);
  // The switch is named as the control, so toggling it does not open the options as well.
  OnCardTap(*this, &switch_, [this] { openOptions(); });
  // The card can't tell which provider its value callback reads, so it listens to all three that
  // the switches here use. The parameters are generic because each provider has its own state
  // type. An Options reading another provider would need a listen added here.
  auto follow = [this](auto*, const auto&) { Follow(); };
  subscriptions_.push_back(container_.listen(patchVortaConfigProvider, follow));
  subscriptions_.push_back(container_.listen(networkSettingProvider, follow));
  subscriptions_.push_back(container_.listen(vpnSettingProvider, follow));
  Follow();
}

// A card without optionItems ignores the tap. The sheet type is settled before the builder runs,
// so the sheet and its scaffold agree on it. The builder reaches the container and options through
// this, so the card must still exist when it runs.
void QuickSwitchCard::openOptions() {
  if (!options_.optionItems) return;
  const widgets::SheetType type =
      widgets::IsMobileView(*this) ? widgets::SheetType::bottomSheet : widgets::SheetType::sideSheet;
  (void)widgets::showSheet(*this, [this, type]() -> Gtk::Widget* {
    const auto& l = AppLocalizations::of();
    return widgets::AdaptiveSheetScaffold(*QuickOptionsBody(options_.optionItems(container_)), options_.title, {}, type,
                                          l.close(), l.back());
  });
}

// Runs for changes to any of the three providers, many of which leave this flag as it was, hence
// the early return.
void QuickSwitchCard::Follow() {
  const bool on = options_.value(container_);
  if (switch_.get_active() == on) return;
  // set_active notifies before it returns, so the flag has to be up around exactly this call.
  // Without it, a change arriving from the store would be written back through onChanged.
  following_ = true;
  switch_.set_active(on);
  following_ = false;
}

QuickSwitchCard::Options TunSwitch() {
  return {AppLocalizations::of().tun(), "network-vpn-symbolic",
          [](ui::store::Container& c) { return c.read(patchVortaConfigProvider).tun.enable; },
          [](ui::store::Container& c, bool on) {
            // The config is read at the moment of the toggle and copied with one field changed, so
            // edits made to its other fields since the card was built are kept.
            c.notifier(patchVortaConfigProvider)
                .setValue(CopyWith(c.read(patchVortaConfigProvider), [on](PatchVortaConfig& p) { p.tun.enable = on; }));
          },
          [](ui::store::Container& c) {
            return std::vector<Gtk::Widget*>{TunItem(c), TunStackItem(c)};
          }};
}

QuickSwitchCard::Options SystemProxySwitch() {
  return {AppLocalizations::of().systemProxy(), "media-playlist-shuffle-symbolic",
          [](ui::store::Container& c) { return c.read(networkSettingProvider).systemProxy; },
          [](ui::store::Container& c, bool on) {
            c.notifier(networkSettingProvider).update([on](const NetworkProps& n) {
              // The current value arrives const, so the change is made on a copy that carries the
              // other network settings along.
              NetworkProps next = n;
              next.systemProxy = on;
              return next;
            });
          },
          [](ui::store::Container& c) {
            return std::vector<Gtk::Widget*>{SystemProxyItem(c), BypassDomainItem(c)};
          }};
}

// Offered only where the stored list of dashboard cards names it.
QuickSwitchCard::Options VpnSwitch() {
  return {"VPN", "network-vpn-symbolic", [](ui::store::Container& c) { return c.read(vpnSettingProvider).enable; },
          [](ui::store::Container& c, bool on) { WriteVpn(c, [on](VpnProps& v) { v.enable = on; }); },
          [](ui::store::Container& c) {
            return std::vector<Gtk::Widget*>{VpnItem(c), VpnSystemProxyItem(c), TunStackItem(c)};
          }};
}

// This card shows no stored value and so has no listener; the container is only kept to be handed
// to the sheet.
LandingProxyCard::LandingProxyCard(ui::store::Container& container) : container_(container) {
  Frame(*this);
  append(*Header(AppLocalizations::of().landingProxy(), "call-start-symbolic"));
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("go-next-symbolic");
  chevron->set_pixel_size(20);
  chevron->add_css_class("zk-feature-chevron");
  chevron->set_halign(Gtk::Align::END);
  chevron->set_valign(Gtk::Align::END);
  chevron->set_vexpand(true);
  append(*chevron);
  widgets::SetAccessibleName(*this, AppLocalizations::of().landingProxy());
  OnCardTap(*this, nullptr, [this] { open(); });
}

// The width class is read once, when tapped, and picks a page for the mobile view or a side sheet
// otherwise.
void LandingProxyCard::open() {
  const bool mobile = widgets::IsMobileView(*this);
  (void)widgets::showExtend(*this,
                            [this, mobile]() -> Gtk::Widget* {
                              return landing::LandingProxySheet(
                                  container_, mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet);
                            },
                            {.maxWidth = 400});
}

NetworkDetectionCard::NetworkDetectionCard(ui::store::Container& container) : container_(container) {
  Frame(*this);
  const auto& l = AppLocalizations::of();
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  flag_.add_css_class("zk-feature-flag");
  head->append(flag_);
  // The header goes without an icon because the flag label before it takes that place.
  head->append(*Header(l.networkDetection(), nullptr));
  auto* info = Gtk::make_managed<Gtk::Button>();
  info->set_icon_name("dialog-information-symbolic");
  info->set_has_frame(false);
  info->set_tooltip_text(l.tip());
  info->signal_clicked().connect([] {
    const auto& t = AppLocalizations::of();
    (void)globalState().showMessage(t.detectionTip(), t.tip(), /*cancelable=*/false);
  });
  head->append(*info);
  append(*head);
  Value(value_);
  value_row_.append(value_);
  value_row_.set_vexpand(true);
  append(value_row_);
  detection_ = container_.listen(networkDetectionProvider, [this](auto*, const auto&) { Follow(); });
  Follow();
}

// The address is tested before isLoading, so a state that has both shows the address, not the
// ellipsis. With neither, the card reads "Timeout", whatever ended the check.
void NetworkDetectionCard::Follow() {
  const NetworkDetectionState& state = container_.read(networkDetectionProvider);
  flag_.set_text(state.ipInfo ? CountryFlag(state.ipInfo->countryCode) : "");
  flag_.set_visible(state.ipInfo.has_value());
  // Removed on each pass and added back only in the last branch, so the red of an earlier timeout
  // does not stay on a new address.
  value_.remove_css_class("zk-feature-timeout");
  if (state.ipInfo) {
    value_.set_text(state.ipInfo->ip);
    value_.set_tooltip_text(state.ipInfo->ip);
  } else if (state.isLoading) {
    value_.set_text("…");
  } else {
    value_.set_text("Timeout");  // the one untranslated text of the sheet
    value_.add_css_class("zk-feature-timeout");
  }
}

IntranetIpCard::IntranetIpCard(ui::store::Container& container) : container_(container) {
  Frame(*this);
  append(*Header(AppLocalizations::of().intranetIP(), "computer-symbolic"));
  Value(value_);
  append(value_);
  address_ = container_.listen(localIpProvider, [this](auto*, const auto&) { Follow(); });
  Follow();
}

// An unset address means the lookup has no result yet and shows the ellipsis; a set but empty one
// means there is no network.
void IntranetIpCard::Follow() {
  const auto& address = container_.read(localIpProvider);
  value_.set_text(!address ? "…" : address->empty() ? AppLocalizations::of().noNetwork() : *address);
}

// The returned scroller is managed and has no parent yet; the caller has to place it in the sheet.
Gtk::Widget* FeatureSheetBody(ui::store::Container& container) {
  auto* grid = Gtk::make_managed<widgets::Grid>(8, 8, 8);
  grid->append(*Gtk::make_managed<NetworkDetectionCard>(container), {4});
  grid->append(*Gtk::make_managed<QuickSwitchCard>(container, TunSwitch()), {4});
  grid->append(*Gtk::make_managed<QuickSwitchCard>(container, SystemProxySwitch()), {4});
  // The card list is read once, not listened to, so a change to it shows the next time the body is
  // built.
  if (const auto& cards = container.read(appSettingProvider).dashboardWidgets;
      std::ranges::find(cards, DashboardWidget::vpnButton) != cards.end())
    grid->append(*Gtk::make_managed<QuickSwitchCard>(container, VpnSwitch()), {4});
  grid->append(*Gtk::make_managed<IntranetIpCard>(container), {4});
  grid->append(*Gtk::make_managed<campus::CampusNetworkCard>(container), {4});
  grid->append(*Gtk::make_managed<LandingProxyCard>(container), {4});
  for (auto side : {&Gtk::Widget::set_margin_start, &Gtk::Widget::set_margin_end, &Gtk::Widget::set_margin_top,
                    &Gtk::Widget::set_margin_bottom})
    (grid->*side)(16);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With horizontal scrolling off, the grid is fitted to the sheet's width and only its height can
  // overflow.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(*grid);
  scroller->set_vexpand(true);
  return scroller;
}

}  // namespace zelk::app::dashboard
