/*
 * Turns the group state of the store into toggle buttons over a stack of pages, with page i
 * showing the group at index i. Each state change goes through Refresh(), which drops the grids of
 * vanished groups, makes the tabs again if the names differ and lets BuildPages() fill or empty
 * the pages. Tab presses, the more menu and a rebuild meet in OnIndex(), which switches the page
 * and queues the write of the group's name to the profile. key_map_ owns the grids by name while
 * the pages only parent them, so a grid can outlive its page and move to another.
 */
#include "app/pages/proxies/proxies_tab_view.h"

#include <glibmm/main.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "app/actions/proxies/proxies_action.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/proxies_tab.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/text/emoji_text.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

using widgets::CssColor;

// One entry of the more menu: a plain card with one line of text.
Gtk::Widget* SettingTextCard(const std::string& text, bool selected, std::function<void()> onTap) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup(widgets::SpanMarkup(widgets::EmojiSpans(text, widgets::Texts().bodyMedium), 1.0));
  label->set_margin_start(12);
  label->set_margin_end(12);
  label->set_margin_top(8);
  label->set_margin_bottom(8);
  widgets::CommonCardOptions o;
  o.type = widgets::CommonCardType::plain;
  o.isSelected = selected;
  o.onPressed = std::move(onTap);
  o.accessibleName = text;
  return Gtk::make_managed<widgets::CommonCard>(*label, std::move(o));
}

}  // namespace

ProxiesTabView::ProxiesTabView(ui::store::Container& container, std::function<void()> onChosen)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), on_chosen_(std::move(onChosen)) {
  const auto& s = widgets::Scheme();
  // An unchecked tab has the 2px bottom border too, but transparent, so checking it changes
  // colours and not its height.
  InstallPageCss("proxies-tabs",
                 "button.zk-proxy-tab { background: transparent; box-shadow: none; border: none; border-radius: 0; "
                 "padding: 10px 12px; border-bottom: 2px solid transparent; color: " +
                     CssColor(s.onSurfaceVariant) +
                     "; }\n"
                     "button.zk-proxy-tab:checked { color: " +
                     CssColor(s.primary) + "; border-bottom-color: " + CssColor(s.primary) +
                     "; }\n"
                     "button.zk-proxy-more { background: linear-gradient(to right, " +
                     CssColor(s.surface.withAlpha(0.1)) + ", " + CssColor(s.surface) +
                     " 10%); border-radius: 0; box-shadow: none; border: none; }\n");
  set_vexpand(true);
  // EXTERNAL lets the strip be narrower than its tabs without showing a scrollbar.
  strip_.set_policy(Gtk::PolicyType::EXTERNAL, Gtk::PolicyType::NEVER);
  strip_.set_child(tabs_);
  tabs_.set_margin_start(16);
  tabs_.set_margin_end(16);
  tabs_.set_halign(Gtk::Align::START);
  // The adjustment emits this when its bounds change, as with a new tab or window width, and not
  // on mere scrolling.
  strip_.get_hadjustment()->signal_changed().connect([this] { UpdateMore(); });
  top_.set_child(strip_);
  more_.add_css_class("zk-proxy-more");
  more_.set_halign(Gtk::Align::END);
  more_.set_valign(Gtk::Align::FILL);
  more_.set_icon_name(widgets::IsMobileView(*this) ? "pan-down-symbolic" : "go-next-symbolic");
  more_.set_tooltip_text(AppLocalizations::of().more());
  widgets::SetAccessibleName(more_, AppLocalizations::of().more());
  more_.set_visible(false);
  more_.signal_clicked().connect([this] { showMoreMenu(); });
  top_.add_overlay(more_);
  content_.append(top_);
  pages_.set_vexpand(true);
  pages_.set_transition_type(Gtk::StackTransitionType::NONE);
  content_.append(pages_);
  const auto& l = AppLocalizations::of();
  auto* empty =
      Gtk::make_managed<widgets::NullStatus>(l.nullTip(l.proxies()), widgets::NullStatusIllustration::proxies);
  switcher_ = Gtk::make_managed<widgets::NullStatusSwitcher>(*empty, content_, true);
  switcher_->set_vexpand(true);
  append(*switcher_);
  // Comes after the widgets are set up, because Refresh() uses switcher_, the strip and the stack.
  subscriptions_.push_back(container_.listen(
      proxiesTabStateProvider,
      [this](auto*, const ProxiesTabState& now) {
        state_ = now;
        Refresh();
      },
      true));
}

ProxiesTabView::~ProxiesTabView() {
  // The queued idle call captures this, so it must not outlive the view.
  store_name_.disconnect();
  subscriptions_.clear();
  // Members go in reverse order of declaration, pages_ before key_map_, so the grids are taken off
  // their pages while both still exist.
  for (auto& [name, view] : key_map_) {
    if (view->get_parent()) view->unparent();
  }
}

std::optional<Group> ProxiesTabView::currentGroup() const {
  // When the groups become empty the old tabs stay, so tab_count_ may be 3 with no groups; the
  // second test covers that.
  if (tab_count_ == 0 || index_ >= state_.groups.size()) return std::nullopt;
  return state_.groups[index_];
}

ProxyGroupView* ProxiesTabView::groupView(const std::string& name) const {
  auto it = key_map_.find(name);
  return it == key_map_.end() ? nullptr : it->second.get();
}

void ProxiesTabView::scrollToGroupSelected() {
  auto g = currentGroup();
  if (!g) return;
  // A grid can be in key_map_ without a page, after BuildPages() took it off; there is nothing to
  // scroll then.
  if (auto* view = groupView(g->name); view && view->get_parent()) view->scrollToSelected();
}

void ProxiesTabView::Refresh() {
  std::vector<std::string> names;
  names.reserve(state_.groups.size());
  for (const auto& g : state_.groups) names.push_back(g.name);
  // A group that went away takes its grid with it.
  for (auto it = key_map_.begin(); it != key_map_.end();) {
    if (std::ranges::find(names, it->first) == names.end()) {
      if (it->second->get_parent()) it->second->unparent();
      it = key_map_.erase(it);
    } else {
      ++it;
    }
  }
  // A changed order counts as a difference too. New delays, columns or card types with the same
  // names leave the tabs alone and reach the grids through BuildPages().
  if (names != names_) {
    names_ = names;
    std::optional<size_t> at;
    // With names A, B, C and C stored, at is 2; a stored name that is not in the list leaves it
    // empty, and the first tab is shown.
    if (state_.currentGroupName) {
      auto it = std::ranges::find(names_, *state_.currentGroupName);
      if (it != names_.end()) at = static_cast<size_t>(it - names_.begin());
    }
    UpdateTabController(names_.size(), at);
  }
  switcher_->setEmpty(state_.groups.empty() || tab_count_ == 0);
  if (tab_count_ == state_.groups.size()) BuildPages();
}

void ProxiesTabView::UpdateTabController(size_t length, std::optional<size_t> index) {
  if (length == 0) return;  // the tabs of the last names stay
  for (auto* b : tab_buttons_) tabs_.remove(*b);
  for (auto* p : page_boxes_) {
    // The grid leaves first, so it has no parent when its page goes and can be put on a new page.
    if (auto* child = p->get_first_child()) p->remove(*child);
    pages_.remove(*p);
  }
  tab_buttons_.clear();
  page_boxes_.clear();
  // These are positions in the old list of names and mean nothing in the new one.
  visited_.clear();
  tab_count_ = length;
  for (size_t i = 0; i < length; ++i) {
    auto* tab = Gtk::make_managed<Gtk::ToggleButton>();
    tab->add_css_class("zk-proxy-tab");
    tab->set_focus_on_click(false);
    tab->set_child(*Gtk::make_managed<widgets::EmojiText>(names_[i], widgets::Texts().titleSmall, 1.0, 1));
    widgets::SetAccessibleName(*tab, names_[i]);
    // A press on the checked tab toggles it off and also lands here; OnIndex() then checks it
    // again, so one tab stays checked.
    tab->signal_toggled().connect([this, i] {
      if (!switching_) selectTab(i);
    });
    tabs_.append(*tab);
    tab_buttons_.push_back(tab);
    auto* page = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL);
    page->set_vexpand(true);
    pages_.add(*page);
    page_boxes_.push_back(page);
  }
  // length is at least 1 after the early return, so length - 1 cannot wrap.
  OnIndex(std::min(index.value_or(0), length - 1));
}

void ProxiesTabView::selectTab(size_t index) {
  if (index >= tab_count_) return;
  OnIndex(index);
}

void ProxiesTabView::OnIndex(size_t index) {
  index_ = index;
  visited_.insert(index);
  // set_active() emits toggled on a button that changes; without the flag each change would
  // re-enter OnIndex() through selectTab().
  switching_ = true;
  for (size_t i = 0; i < tab_buttons_.size(); ++i) tab_buttons_[i]->set_active(i == index);
  switching_ = false;
  if (index < page_boxes_.size()) pages_.set_visible_child(*page_boxes_[index]);
  if (tab_count_ == state_.groups.size()) BuildPages();
  // The profile learns the shown group after this frame, not during it.
  if (index >= state_.groups.size()) return;
  // Replaces a write that has not run yet: quick switches from tab 0 to 1 to 2 store only the name
  // of tab 2.
  store_name_.disconnect();
  store_name_ = Glib::signal_idle().connect([this, name = state_.groups[index].name] {
    container_.notifier(proxiesActionProvider).updateCurrentGroupName(name);
    return false;
  });
}

void ProxiesTabView::BuildPages() {
  for (size_t i = 0; i < page_boxes_.size() && i < state_.groups.size(); ++i) {
    const Group& group = state_.groups[i];
    // Adding 1 to i instead of subtracting it from index_ avoids unsigned wrap at 0. After showing
    // tab 0 and then 3, pages 0 and 3 count as visited and 2 and 4 as neighbours, while page 1
    // loses its grid.
    const bool built = visited_.contains(i) || (i + 1 >= index_ && i <= index_ + 1);
    Gtk::Box* page = page_boxes_[i];
    if (!built) {
      // Only the page lets go; the grid stays in key_map_ and is used again when the tab comes
      // back into range.
      if (auto* child = page->get_first_child()) page->remove(*child);
      continue;
    }
    // A new name gets a null entry here, filled on the next line.
    auto& view = key_map_[group.name];
    if (!view) view = std::make_unique<ProxyGroupView>(container_, on_chosen_);
    view->setGroup(group, state_.columns, state_.proxyCardType);
    // A grid already on its page stays put; otherwise it leaves its old page, and the page's
    // former child makes room.
    if (view->get_parent() != page) {
      if (view->get_parent()) view->unparent();
      if (auto* child = page->get_first_child()) page->remove(*child);
      page->append(*view);
    }
  }
}

void ProxiesTabView::UpdateMore() {
  auto adj = strip_.get_hadjustment();
  // The upper bound less the page size is the width that does not fit: 900 of tabs in a strip of
  // 600 leaves 300. Half a pixel is tolerated.
  const bool overflow = adj->get_upper() - adj->get_page_size() > 0.5;
  // The margin set below alters the bounds and can bring this handler back, and this return ends
  // that round. The wider margin only adds to an overflow and the narrower one only takes from the
  // width, so the button does not flicker.
  if (overflow == more_.get_visible()) return;
  more_.set_visible(overflow);
  tabs_.set_margin_end(overflow ? 32 : 16);
}

void ProxiesTabView::showMoreMenu() {
  const widgets::SheetType type =
      widgets::IsMobileView(*this) ? widgets::SheetType::bottomSheet : widgets::SheetType::sideSheet;
  widgets::showSheet(*this, [this, type]() -> Gtk::Widget* {
    const auto& l = AppLocalizations::of();
    auto* wrap = Gtk::make_managed<Gtk::FlowBox>();
    wrap->set_selection_mode(Gtk::SelectionMode::NONE);
    wrap->set_column_spacing(8);
    wrap->set_row_spacing(8);
    wrap->set_halign(Gtk::Align::CENTER);
    wrap->set_hexpand(true);
    wrap->set_homogeneous(false);
    const auto current = state_.currentGroupName;
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string name = names_[i];
      Gtk::Widget* card = SettingTextCard(name, current == name, [this, name, wrap] {
        // The groups may have changed while the sheet was open, so the position is looked up at
        // the tap; a name that is gone does nothing.
        auto it = std::ranges::find(names_, name);
        if (it == names_.end()) return;
        selectTab(static_cast<size_t>(it - names_.begin()));
        container_.notifier(proxiesActionProvider).updateCurrentGroupName(name);
        // Last, because the tapped card is itself inside the sheet.
        widgets::PopSheet(*wrap);
      });
      wrap->append(*card);
    }
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // Without horizontal scrolling the cards must wrap to the sheet's width; only a long list
    // scrolls, downwards.
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_propagate_natural_height(true);
    scroll->set_child(*wrap);
    return widgets::AdaptiveSheetScaffold(*scroll, l.proxyGroup(), {}, type, l.close(), l.back());
  });
}

}  // namespace zelk::app::pages
