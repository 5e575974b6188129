/*
 * Shows a group's proxies as a scrolling grid of recycled ProxyCards. setGroup fills proxies_ and
 * then a model of names; the grid answers by binding cards, which look up their proxy in proxies_
 * by position, so the two lists must keep the same order and length. The scroll offset is kept per
 * profile and group in a shared map, and restored_ decides whether a scroll may be saved and
 * whether the kept offset is still to be applied.
 */
#include "app/pages/proxies/proxy_group_view.h"

#include <gtkmm/noselection.h>
#include <gtkmm/signallistitemfactory.h>

#include <algorithm>

#include "app/actions/proxies/proxies_action.h"
#include "app/pages/page_style.h"
#include "app/providers/config_state.h"
#include "app/providers/group_views.h"

namespace zelk::app::pages {

std::vector<Proxy> proxiesShownOf(const Group& group, Mode mode) {
  // Only the global group in global mode is filtered; otherwise the group's full list is shown.
  // The two names are matched in exact case.
  if (mode != Mode::global || group.name != ProxiesAction::kGlobalGroup) return group.all;
  std::vector<Proxy> out;
  for (const auto& p : group.all) {
    if (p.name != "DIRECT" && p.name != "REJECT") out.push_back(p);
  }
  return out;
}

// Shared by the views and alive until the program ends, so an offset outlives the view that saved
// it.
std::map<std::string, double>& proxyGridOffsets() {
  static std::map<std::string, double> offsets;
  return offsets;
}

ProxyGroupView::ProxyGroupView(ui::store::Container& container, std::function<void()> onChosen)
    : container_(container), on_chosen_(std::move(onChosen)), model_(Gtk::StringList::create({})) {
  InstallPageCss("proxy-grid",
                 "gridview.zk-proxy-grid { background: transparent; padding: 5px 11px; }\n"
                 "gridview.zk-proxy-grid > child { padding: 5px; background: transparent; }\n");
  set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  set_vexpand(true);
  set_hexpand(true);
  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    // The card handles its own presses, so the list item must not react to them as well.
    item->set_activatable(false);
    item->set_selectable(false);
    item->set_child(*Gtk::make_managed<ProxyCard>(container_, on_chosen_));
  });
  factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* card = dynamic_cast<ProxyCard*>(item->get_child());
    const auto at = item->get_position();
    // The position indexes proxies_, not the model, so it is checked against that list.
    if (!card || at >= proxies_.size()) return;
    card->bind({group_.name, proxies_[at], group_.type, group_.testUrl.value_or(""), card_type_});
    bound_.push_back(card);
  });
  factory->signal_unbind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* card = dynamic_cast<ProxyCard*>(item->get_child());
    if (!card) return;
    card->unbind();
    // Removed on unbind so that bound_ holds only cards now in use.
    std::erase(bound_, card);
  });
  grid_.set_factory(factory);
  grid_.set_model(Gtk::NoSelection::create(model_));
  grid_.add_css_class("zk-proxy-grid");
  set_child(grid_);
  get_vadjustment()->signal_value_changed().connect([this] {
    // Nothing is saved before the restore, or a scroll value from the first layout could overwrite
    // the kept offset.
    if (restored_ && !storage_key_.empty()) proxyGridOffsets()[storage_key_] = get_vadjustment()->get_value();
  });
  get_vadjustment()->signal_changed().connect([this] {
    // The kept offset comes back once the grid has its height.
    if (restored_ || get_vadjustment()->get_upper() <= get_vadjustment()->get_page_size()) return;
    // Done once, so later height changes do not pull the user back.
    restored_ = true;
    auto it = proxyGridOffsets().find(storage_key_);
    if (it != proxyGridOffsets().end()) get_vadjustment()->set_value(it->second);
  });
}

ProxyGroupView::~ProxyGroupView() {
  // The callback captures this, so a pending one must not outlive the view.
  if (jump_tick_ && gobj()) remove_tick_callback(jump_tick_);
}

std::string ProxyGroupView::StorageKey() const {
  const auto profile = container_.read(currentProfileProvider);
  // Profile 3 and group Auto give "3_proxiesTabList_Auto".
  return (profile ? std::to_string(profile->id) : std::string("null")) + "_proxiesTabList_" + group_.name;
}

void ProxyGroupView::setGroup(const Group& group, int64_t columns, ProxyCardType cardType) {
  auto shown = proxiesShownOf(group, container_.read(patchVortaConfigProvider).mode);
  // Compared before group_ is overwritten below. A change of columns alone is still applied, but
  // the cards are not rebound.
  const bool sameCells = shown == proxies_ && group.name == group_.name && group.type == group_.type &&
                         group.testUrl == group_.testUrl && cardType == card_type_;
  group_ = group;
  columns_ = std::max<int64_t>(columns, 1);
  grid_.set_max_columns(static_cast<guint>(columns_));
  grid_.set_min_columns(static_cast<guint>(columns_));
  if (storage_key_.empty()) storage_key_ = StorageKey();
  if (sameCells) return;
  proxies_ = std::move(shown);
  card_type_ = cardType;
  std::vector<Glib::ustring> names;
  names.reserve(proxies_.size());
  for (const auto& p : proxies_) names.emplace_back(p.name);
  // Must come last: the splice makes the grid bind cards, and the bind handler reads group_,
  // proxies_ and card_type_.
  model_->splice(0, model_->get_n_items(), names);
}

// Jumps at once if the grid has its height, and again on the next frame, when new contents may
// have been laid out. One callback at most is pending.
void ProxyGroupView::scrollToSelected() {
  JumpIfReady();
  if (jump_tick_) return;
  jump_tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Returning false removes the callback, so its id is cleared to keep the destructor from
    // removing it twice.
    jump_tick_ = 0;
    JumpIfReady();
    return false;
  });
}

void ProxyGroupView::JumpIfReady() {
  auto adj = get_vadjustment();
  const double max = adj->get_upper() - adj->get_page_size();
  // No range means that the grid is not laid out yet or that everything fits.
  if (!get_mapped() || max <= 0) return;
  // The 16 is the top allowance: the first row's -8 becomes 8.
  const double offset = getScrollToSelectedOffset(columns_, group_.name, proxies_, container_) + 16;
  // Set before scrolling, so the kept offset cannot replace this jump later and the new position
  // is saved.
  restored_ = true;
  adj->set_value(std::min(offset, max));
}

}  // namespace zelk::app::pages
