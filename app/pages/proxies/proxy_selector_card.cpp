/*
 * Builds the widgets once and then redraws them from the store, keeping only derived state between
 * changes. Any change of the groups, picks, subscription status, profiles or view size leads to
 * Follow(), which recomputes that state through the selection functions and then hands over to
 * FollowDelay() for the pill. A press on the card acts on the usable_ flag which the latest
 * Follow() left: it opens the sheet or reveals the alert. The callbacks given to the sheet check a
 * shared alive flag before they touch the selector.
 */
#include "app/pages/proxies/proxy_selector_card.h"

#include "app/actions/profiles/profiles_action.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/delay_views.h"
#include "app/providers/group_views.h"
#include "app/providers/subscription_status.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

using widgets::CssColor;

// The comparison in Follow() is strict: a view 399 wide gets the compact card, one 400 wide does
// not.
constexpr double kCompactWidth = 400;

// The style text is handed over as a function, so the scheme's colours are read when that function
// runs and not here.
void InstallSelectorCss() {
  InstallPageCss("proxy-selector", [] {
    const auto& s = widgets::Scheme();
    // One pill class from a single colour at three strengths: full for the text, 12% for the fill,
    // 30% for the border. The class names must stay the ones selectorDelayClass() returns, or the
    // pill loses its colours.
    const auto delay = [](const char* cls, uint32_t argb) {
      const auto c = colour::Color::FromArgb(argb);
      return std::string("label.zk-sel-pill.") + cls + " { color: " + CssColor(c) +
             "; background: " + CssColor(c.withAlpha(0.12)) + "; border: 0.5px solid " + CssColor(c.withAlpha(0.30)) +
             "; }\n";
    };
    // The rules with "usable" or "compact" carry one class more than the plain ones and so win
    // over them; Follow() switches the look by toggling those two classes on the button alone.
    return "button.zk-sel { border-radius: 16px; padding: 5px 12px; box-shadow: none; background: " +
           CssColor(s.surface.withAlpha(s.dark ? 0.5 : 0.4)) + "; border: 1px solid " +
           CssColor(s.outline.withAlpha(0.20)) +
           "; }\n"
           "button.zk-sel.usable { border-color: " +
           CssColor(s.primary.withAlpha(s.dark ? 0.25 : 0.15)) +
           "; }\n"
           "button.zk-sel.compact { padding: 4px 12px; }\n"
           "box.zk-sel-badge { border-radius: 9999px; min-width: 34px; min-height: 34px; background: " +
           CssColor(s.onSurface.withAlpha(0.08)) +
           "; }\n"
           "button.zk-sel.compact box.zk-sel-badge { min-width: 32px; min-height: 32px; }\n"
           "box.zk-sel-badge image { color: " +
           CssColor(s.onSurface.withAlpha(0.5)) +
           "; }\n"
           "button.zk-sel.usable box.zk-sel-badge { background: " +
           CssColor(s.primary.withAlpha(0.12)) +
           "; }\n"
           "button.zk-sel.usable box.zk-sel-badge image { color: " +
           CssColor(s.primary) +
           "; }\n"
           "label.zk-sel-caption { font-size: 12px; font-weight: 500; letter-spacing: 0.25px; color: " +
           CssColor(s.onSurface.withAlpha(0.7)) +
           "; }\n"
           "button.zk-sel.compact label.zk-sel-caption { font-size: 11px; }\n"
           "label.zk-sel-text { font-family: sans-serif, Twemoji; font-size: 14px; font-weight: 600; color: " +
           CssColor(s.onSurface.withAlpha(0.6)) +
           "; }\n"
           "button.zk-sel.compact label.zk-sel-text { font-size: 13px; }\n"
           "button.zk-sel.usable label.zk-sel-text { color: " +
           CssColor(s.primary) +
           "; }\n"
           "label.zk-sel-pill { font-size: 10.5px; font-weight: 600; border-radius: 11px; min-height: 20px; padding: 0 "
           "7px; }\n"
           "button.zk-sel.compact label.zk-sel-pill { font-size: 10px; min-height: 19px; }\n" +
           delay("fast", 0xFF4CAF50) + delay("medium", 0xFFFF9800) + delay("slow", 0xFFF44336) +
           "box.zk-sel-arrow { border-radius: 9999px; padding: 3px; }\n"
           "box.zk-sel-arrow image { color: " +
           CssColor(s.onSurface.withAlpha(0.3)) +
           "; }\n"
           "button.zk-sel.usable box.zk-sel-arrow { background: " +
           CssColor(s.primary.withAlpha(0.12)) +
           "; }\n"
           "button.zk-sel.usable box.zk-sel-arrow image { color: " +
           CssColor(s.primary) +
           "; }\n"
           "box.zk-sel-alert { background: #F44336; border-radius: 4px; padding: 6px 12px; }\n"
           "box.zk-sel-alert label, box.zk-sel-alert button { color: #FFFFFF; }\n"
           "box.zk-sel-alert button { background: none; box-shadow: none; border: none; font-weight: 600; }\n";
  });
}

// A subscription profile without a URL does not count. Follow() uses this to keep the card usable
// while there are no groups and the status is invalid.
bool SubscriptionProfilePresent(ui::store::Container& c) {
  for (const auto& p : c.read(profilesProvider))
    if (p.id == ProfilesAction::kSubscriptionProfileId && !p.url.empty()) return true;
  return false;
}

}  // namespace

// Everything is built and connected first; the closing Follow() then fills in the first state, so
// the card is right before any provider changes.
ProxySelector::ProxySelector(ui::store::Container& container, ProxySelectorLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), links_(std::move(links)) {
  InstallSelectorCss();
  set_spacing(6);
  card_.add_css_class("zk-sel");
  card_.set_has_frame(false);
  badge_.add_css_class("zk-sel-badge");
  badge_.set_valign(Gtk::Align::CENTER);
  globe_.set_from_icon_name("network-workgroup-symbolic");
  globe_.set_halign(Gtk::Align::CENTER);
  globe_.set_valign(Gtk::Align::CENTER);
  badge_.set_halign(Gtk::Align::START);
  badge_.set_hexpand(false);
  badge_.set_homogeneous(true);
  badge_.append(globe_);
  row_.append(badge_);
  caption_.set_text(AppLocalizations::of().nodeSelection());
  caption_.add_css_class("zk-sel-caption");
  caption_.set_xalign(0);
  text_.add_css_class("zk-sel-text");
  text_.set_xalign(0);
  text_.set_single_line_mode(true);
  // A long node name is cut at its end here; Follow() puts the whole text in the tooltip.
  text_.set_ellipsize(Pango::EllipsizeMode::END);
  column_.set_spacing(2);
  column_.set_margin_start(10);
  // The column takes all the spare width, which pushes the pill and the arrow to the far end of
  // the row.
  column_.set_hexpand(true);
  column_.set_valign(Gtk::Align::CENTER);
  column_.append(caption_);
  column_.append(text_);
  row_.append(column_);
  pill_.add_css_class("zk-sel-pill");
  pill_.set_valign(Gtk::Align::CENTER);
  pill_.set_margin_end(5);
  row_.append(pill_);
  arrow_.set_from_icon_name("go-next-symbolic");
  arrow_box_.add_css_class("zk-sel-arrow");
  arrow_box_.set_valign(Gtk::Align::CENTER);
  arrow_box_.append(arrow_);
  row_.append(arrow_box_);
  card_.set_child(row_);
  card_.signal_clicked().connect([this] { OnTap(); });
  append(card_);

  alert_row_.add_css_class("zk-sel-alert");
  alert_row_.set_spacing(8);
  alert_text_.set_wrap(true);
  alert_text_.set_xalign(0);
  alert_text_.set_hexpand(true);
  alert_row_.append(alert_text_);
  alert_action_.set_label(AppLocalizations::of().buyPlan());
  // The alert closes in either case. Whether the plans open was decided when the alert was shown,
  // and a missing link is tolerated.
  alert_action_.signal_clicked().connect([this] {
    alert_.set_reveal_child(false);
    if (alert_goes_to_plans_ && links_.openPlans) links_.openPlans();
  });
  alert_row_.append(alert_action_);
  // A desktop's stand-in for swiping the bar away.
  alert_dismiss_.set_icon_name("window-close-symbolic");
  alert_dismiss_.set_tooltip_text(AppLocalizations::of().close());
  widgets::SetAccessibleName(alert_dismiss_, AppLocalizations::of().close());
  alert_dismiss_.signal_clicked().connect([this] { alert_.set_reveal_child(false); });
  alert_row_.append(alert_dismiss_);
  alert_.set_child(alert_row_);
  alert_.set_reveal_child(false);
  append(alert_);

  // Ignores the old and new values and reads everything again, so one generic lambda serves
  // providers of different types.
  auto follow = [this](auto*, const auto&) { Follow(); };
  subscriptions_.push_back(container_.listen(currentGroupsStateProvider, follow));
  subscriptions_.push_back(container_.listen(groupsProvider, follow));
  subscriptions_.push_back(container_.listen(selectedMapProvider, follow));
  subscriptions_.push_back(container_.listen(subscriptionStatusProvider, follow));
  subscriptions_.push_back(container_.listen(profilesProvider, follow));
  subscriptions_.push_back(container_.listen(viewSizeProvider, follow));
  Follow();
}

// The sheet's callbacks hold this flag weakly and may be called after the selector is gone; they
// then find it false or expired and do nothing.
ProxySelector::~ProxySelector() { *alive_ = false; }

void ProxySelector::Follow() {
  std::vector<std::string> names;
  for (const auto& g : container_.read(currentGroupsStateProvider).value) names.push_back(g.name);
  const SubscriptionStatus& status = container_.read(subscriptionStatusProvider);
  // Any one of the three is enough. With no groups and an invalid status, a subscription profile
  // with a URL still lets a press open the sheet.
  usable_ = !names.empty() || status.isValid || SubscriptionProfilePresent(container_);
  compact_ = container_.read(viewSizeProvider).width < kCompactWidth;
  shown_group_ = shownSelectorGroup(names);
  const auto& groups = container_.read(groupsProvider);
  // The names come from one provider and the members from another: a name missing from the groups
  // gives null here and counts as having no nodes.
  const Group* shown = shown_group_ ? getGroup(groups, *shown_group_) : nullptr;
  has_nodes_ = shown && !shown->all.empty();
  selection_ = selectionOf(shown_group_, has_nodes_, groups, container_.read(selectedMapProvider));
  std::optional<std::string> message = status.message;
  // An empty message is dropped so that selectorDisplayText() falls back to its own wording
  // instead of leaving the card blank.
  if (message && message->empty()) message.reset();
  text_.set_text(selectorDisplayText(has_nodes_, usable_, selection_, message));
  text_.set_tooltip_text(text_.get_text());
  for (auto [cls, on] : {std::pair{"usable", usable_}, std::pair{"compact", compact_}})
    on ? card_.add_css_class(cls) : card_.remove_css_class(cls);
  globe_.set_pixel_size(compact_ ? 16 : 17);
  arrow_.set_pixel_size(compact_ ? 20 : 21);
  widgets::SetAccessibleName(card_, caption_.get_text() + ": " + text_.get_text());

  // The pill follows the delay of the node the traffic finally uses.
  std::optional<DelayViewKey> key;
  // With the group "Auto" picked and using "HK 01", the name is "HK 01", tested with Auto's URL if
  // it has one, else with the shown group's. An empty URL goes into the key as none.
  const std::string name = selection_.resolvedName.value_or(selection_.selectedName.value_or(""));
  if (has_nodes_ && usable_ && !name.empty()) {
    const std::string& url = selection_.resolvedTestUrl.empty() ? selection_.groupTestUrl : selection_.resolvedTestUrl;
    key = DelayViewKey{name, url.empty() ? std::nullopt : std::optional<std::string>(url)};
  }
  // Subscribes again only when the node or its URL changes, since Follow() runs for many other
  // reasons. The key is stored before listening because FollowDelay() reads it.
  if (key != delay_key_) {
    delay_key_ = key;
    delay_.reset();
    if (key) delay_ = container_.listen(delayProvider(*key), [this](auto*, const auto&) { FollowDelay(); });
  }
  // Needed even with an unchanged key or none: it is what hides the pill when there is no node to
  // measure.
  FollowDelay();
}

// Reads the current value instead of taking it from the listener, so Follow() can call it too. No
// key, no delay yet, zero and negative values all hide the pill.
void ProxySelector::FollowDelay() {
  const std::optional<int64_t> delay = delay_key_ ? container_.read(delayProvider(*delay_key_)) : std::nullopt;
  // A failed test shows nothing here: the sheet's cards say it.
  pill_.set_visible(delay && *delay > 0);
  if (!delay || *delay <= 0) return;
  // The previous class has to go first, or two colours would compete. A delay of 150 leaves only
  // "medium" and the text "150ms".
  for (const char* cls : {"fast", "medium", "slow"}) pill_.remove_css_class(cls);
  pill_.add_css_class(selectorDelayClass(*delay));
  pill_.set_text(std::to_string(*delay) + "ms");
}

void ProxySelector::OnTap() {
  if (usable_) {
    ShowProxiesSheet();
  } else {
    ShowSubscriptionAlert();
  }
}

// Clearing scrolled_ gives each opening its own single scroll, however often onReady is called.
void ProxySelector::ShowProxiesSheet() {
  scrolled_ = false;
  ProxySelectorSheetOptions options;
  std::weak_ptr<bool> alive = alive_;
  options.isValid = [alive] {
    auto a = alive.lock();
    return a && *a;
  };
  options.onReady = [this, alive] {
    auto a = alive.lock();
    // The order matters: scrolled_ belongs to the selector and may be read only after the alive
    // check has passed.
    if (!a || !*a || scrolled_) return;
    scrolled_ = true;
    if (key_->view) {
      key_->view->scrollToGroupSelected();
      ++scrolls_;
    }
  };
  options.updateNodes = links_.updateNodes;
  options.closeOnSelect = links_.closeOnSelect;
  // The key is shared with the sheet; through its view this class reaches the open tab view, both
  // in onReady and in sheetTabView().
  options.key = key_;
  (void)showProxySelectorSheet(*this, container_, std::move(options));
}

// The text and the action's target are fixed at the press. A missing or empty status message is
// replaced by the general plan error.
void ProxySelector::ShowSubscriptionAlert() {
  const SubscriptionStatus& status = container_.read(subscriptionStatusProvider);
  alert_text_.set_text(status.message && !status.message->empty() ? *status.message
                                                                  : AppLocalizations::of().planError());
  // Without a storeShown link the shop counts as offered.
  alert_goes_to_plans_ = !links_.storeShown || links_.storeShown();
  // No timer: it stays until its action or its dismissal.
  alert_.set_reveal_child(true);
}

}  // namespace zelk::app::pages
