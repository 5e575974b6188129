/*
 * Shows one proxy as a reusable grid card and keeps it in step with the store. bind drops the old
 * listeners, subscribes to the group's selection and stored pick and to the proxy's delay and
 * pending flag, then draws once through ShowMarks and ShowChip; after that the listeners call
 * those two. Presses go the other way: the card starts changeProxy, the chip starts
 * proxyDelayTest, and new store values bring the result back. ShowMarks and ShowChip dereference
 * data_, so they may run only between bind and unbind.
 */
#include "app/pages/proxies/proxy_card.h"

#include "app/pages/page_style.h"
#include "app/providers/delay_views.h"
#include "app/providers/group_views.h"
#include "app/widgets/context/context.h"
#include "app/widgets/text/emoji_text.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

using widgets::CssColor;

// The bounds must stay those of proxyCardDelayColour, because the style sheet pairs each class
// with that function's colour: -1 is failed, 0 and 599 are fast, 600 is slow.
const char* ColourClass(int64_t delay) { return delay < 0 ? "failed" : delay < 600 ? "fast" : "slow"; }

// An empty test URL becomes nullopt. Listeners and reads both build their key here, so they look
// at the same store entry.
DelayViewKey KeyOf(const ProxyCardData& d) {
  return {d.proxy.name, d.testUrl.empty() ? std::nullopt : std::optional<std::string>(d.testUrl)};
}

}  // namespace

// Builds the whole sheet from the current colour scheme on each call and compares it with the last
// one installed, so creating many cards under one scheme installs it once.
void InstallProxyCardCss() {
  static std::string installed;
  const auto& s = widgets::Scheme();
  std::string css =
      "button.zk-proxy-chip { min-height: 18px; min-width: 0; padding: 0 7px; border-radius: 9999px; "
      "background: " +
      CssColor(s.surfaceContainerHighest.withAlpha(0.7)) +
      "; border: 1px solid transparent; box-shadow: none; }\n"
      "button.zk-proxy-chip label { font-size: 11px; font-weight: 600; }\n"
      "button.zk-proxy-chip image, button.zk-proxy-chip spinner { color: " +
      CssColor(s.primary) +
      "; }\n"
      "image.zk-proxy-check { color: " +
      CssColor(s.primary) +
      "; }\n"
      "box.zk-proxy-badge { background: " +
      CssColor(s.primary) +
      "; border-radius: 9999px; min-width: 16px; min-height: 16px; }\n"
      "box.zk-proxy-badge image { color: " +
      CssColor(s.onPrimary) + "; }\n";
  // One sample delay for each colour band, giving failed, fast and slow in turn. A new band in
  // ColourClass needs a sample here, or its chips get no rule.
  for (int64_t d : {-1, 0, 600}) {
    const auto c = proxyCardDelayColour(d);
    const std::string cls = std::string("button.zk-proxy-chip.") + ColourClass(d);
    css += cls + " { background: " + CssColor(c.withAlpha(0.12)) + "; border-color: " + CssColor(c.withAlpha(0.28)) +
           "; }\n";
    css += cls + " label { color: " + CssColor(c) + "; }\n";
  }
  if (css == installed) return;
  installed = css;
  InstallPageCss("proxy-card", css);
}

ProxyCard::ProxyCard(ui::store::Container& container, std::function<void()> onChosen)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), on_chosen_(std::move(onChosen)) {
  InstallProxyCardCss();
  column_.set_margin_start(12);
  column_.set_margin_end(12);
  column_.set_margin_top(8);
  column_.set_margin_bottom(8);
  column_.set_spacing(4);
  name_.set_xalign(0);
  name_.set_yalign(0);
  name_.set_valign(Gtk::Align::START);
  // The label takes the column's spare height while its text stays at the top.
  name_.set_vexpand(true);
  name_.set_wrap(true);
  name_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  // GTK applies the line limit only to a label that both wraps and ellipsizes, so the settings
  // around this one belong together.
  name_.set_lines(2);
  name_.set_ellipsize(Pango::EllipsizeMode::END);
  name_.set_margin_end(22);  // clear of the mark in the corner
  column_.append(name_);
  chip_.add_css_class("zk-proxy-chip");
  chip_.set_halign(Gtk::Align::END);
  chip_.set_valign(Gtk::Align::END);
  chip_.set_focus_on_click(false);
  spinner_.set_size_request(14, 14);
  bolt_.set_from_icon_name("weather-storm-symbolic");
  bolt_.set_pixel_size(16);
  chip_.set_child(bolt_);
  chip_.signal_clicked().connect([this] {
    // A press is ignored while the card is unbound or a test of this proxy is still pending.
    if (!data_ || chip_look_.kind == DelayChipKind::testing) return;
    // The lambda captures nothing and takes the proxy and URL by value, so they live in the
    // coroutine's own frame. Captures would die with the temporary closure, and the card may be
    // bound to another proxy before the test ends.
    ui::Spawn([](ui::store::Container& c, Proxy p, std::string url) -> ui::Task<void> {
      co_await proxyDelayTest(c, std::move(p), std::move(url));
    }(container_, data_->proxy, data_->testUrl));
  });
  // The chip lies over the card rather than in it, so that its press stays its own.
  name_.set_margin_bottom(24);  // the chip's place
  chip_.set_margin_end(12);
  chip_.set_margin_bottom(8);
  overlay_.add_overlay(chip_);
  check_.set_from_icon_name("emblem-ok-symbolic");
  check_.set_pixel_size(18);
  check_.add_css_class("zk-proxy-check");
  InCorner(check_);
  badge_icon_.set_from_icon_name("object-select-symbolic");
  badge_icon_.set_pixel_size(12);
  badge_icon_.set_hexpand(true);
  badge_.append(badge_icon_);
  badge_.add_css_class("zk-proxy-badge");
  InCorner(badge_);
  widgets::CommonCardOptions options;
  options.type = widgets::CommonCardType::plain;
  options.radius = 12;
  // changeProxy takes its group name, proxy and callback by value, so rebinding the card during
  // the change does not alter them.
  options.onPressed = [this] {
    if (!data_) return;
    ui::Spawn(changeProxy(container_, data_->groupName, data_->groupType, data_->proxy, on_chosen_));
  };
  card_ = Gtk::make_managed<widgets::CommonCard>(column_, std::move(options));
  card_->set_vexpand(true);
  overlay_.set_child(*card_);
  overlay_.set_vexpand(true);
  append(overlay_);
  // Must come after card_ is created, since unbind dereferences it.
  unbind();
}

void ProxyCard::InCorner(Gtk::Widget& mark) {
  mark.set_halign(Gtk::Align::END);
  mark.set_valign(Gtk::Align::START);
  mark.set_margin_top(8);
  mark.set_margin_end(8);
  // Without this the mark would catch presses meant for the card below it.
  mark.set_can_target(false);
  overlay_.add_overlay(mark);
}

ProxyCard::~ProxyCard() { subscriptions_.clear(); }

void ProxyCard::bind(ProxyCardData data) {
  // Equal data keeps the present listeners. After unbind data_ is empty and equals nothing, so a
  // recycled card is set up in full.
  if (data_ == data) return;
  // The old listeners go before data_ changes, so none of them can draw with the new proxy's data.
  subscriptions_.clear();
  data_ = std::move(data);
  const auto& d = *data_;
  name_text_ = d.proxy.name;
  auto style = widgets::Texts().bodyMedium;
  style.weight = 600;
  // The line height follows the font size: size 14 gives 17.5.
  style.lineHeight = style.size * 1.25;
  auto* measure = widgets::CurrentMeasure();
  name_.set_markup(
      widgets::SpanMarkup(widgets::EmojiSpans(d.proxy.name, style), measure ? measure->textScaleFactor() : 1.0));
  widgets::SetAccessibleName(*card_, d.proxy.name);
  // Only the height is fixed, and the cast drops any fraction; -1 leaves the width to the grid.
  set_size_request(-1, static_cast<int>(getSheetItemHeight(d.cardType)));
  // The selected flag alone rebuilds the card; the chip alone follows the delay.
  subscriptions_.push_back(
      container_.listen(selectedProxyNameProvider(d.groupName), [this](auto*, const auto&) { ShowMarks(); }));
  // The fixed pick can change while the effective selection stays the same, for example when a
  // pick is released, so the badge needs its own listener.
  subscriptions_.push_back(
      container_.listen(proxyNameProvider(d.groupName), [this](auto*, const auto&) { ShowMarks(); }));
  subscriptions_.push_back(container_.listen(delayProvider(KeyOf(d)), [this](auto*, const auto&) { ShowChip(); }));
  subscriptions_.push_back(
      container_.listen(delayTestPendingProvider(KeyOf(d)), [this](auto*, const auto&) { ShowChip(); }));
  ShowMarks();
  ShowChip();
}

// Leaves the chip's widgets and chip_look_ alone together, so the next ShowChip still compares
// with what the chip really shows.
void ProxyCard::unbind() {
  subscriptions_.clear();
  data_.reset();
  selected_ = false;
  card_->setSelected(false);
  check_.set_visible(false);
  badge_.set_visible(false);
}

void ProxyCard::ShowMarks() {
  const auto& d = *data_;
  const bool selected = container_.read(selectedProxyNameProvider(d.groupName)) == d.proxy.name;
  // selected_ mirrors the card's flag, so setSelected runs only when it flips.
  if (selected != selected_) {
    selected_ = selected;
    card_->setSelected(selected);
  }
  const bool computed = IsComputedSelected(d.groupType);
  // The two marks share a corner but exclude each other through `computed`. In a URL-test group
  // with pick A and effective proxy B, A has the badge, B is drawn selected, and neither has the
  // check.
  check_.set_visible(selected && !computed);
  badge_.set_visible(computed && container_.read(proxyNameProvider(d.groupName)) == d.proxy.name);
}

void ProxyCard::ShowChip() {
  const auto& d = *data_;
  const auto look =
      delayChipOf(container_.read(delayProvider(KeyOf(d))), container_.read(delayTestPendingProvider(KeyOf(d))));
  // A fresh card starts as untested with an empty label and the bolt as child, so an untested
  // proxy needs no work here.
  if (look == chip_look_ && std::string(delay_.get_text()) == look.text) return;
  chip_look_ = look;
  for (const char* c : {"failed", "fast", "slow"}) chip_.remove_css_class(c);
  spinner_.set_spinning(look.kind == DelayChipKind::testing);
  delay_.set_text(look.text);
  // The casts give the three branches one common type, which the conditional operator needs.
  Gtk::Widget& shown = look.kind == DelayChipKind::testing    ? static_cast<Gtk::Widget&>(spinner_)
                       : look.kind == DelayChipKind::untested ? static_cast<Gtk::Widget&>(bolt_)
                                                              : static_cast<Gtk::Widget&>(delay_);
  if (chip_.get_child() != &shown) chip_.set_child(shown);
  chip_.set_sensitive(look.kind != DelayChipKind::testing);
  if (look.kind == DelayChipKind::measured) {
    // The class comes from the number, not from the look. Measured implies that a delay was
    // present, so the 0 is only a fallback.
    const auto delay = container_.read(delayProvider(KeyOf(d)));
    chip_.add_css_class(ColourClass(delay.value_or(0)));
  }
}

}  // namespace zelk::app::pages
