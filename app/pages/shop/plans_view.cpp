/*
 * Shows the panel's plans as a grid of cards under a header bar and three filter tabs. Loading
 * fills plans_ and hands over to Show, which filters them, keeps the cards that did not change and
 * has BuildCard make the rest. A press on a card's buy button starts Buy, which fetches the plan's
 * detail and passes it to the page link with the chosen period. loading_ and the retry button's
 * visibility tell Show whether it may touch the status text, so both must be set before it is
 * called.
 */
#include "app/pages/shop/plans_view.h"

#include <gtkmm/spinner.h>

#include <algorithm>

#include "app/l10n/l10n.h"
#include "app/pages/shop/plan_options.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/catalogue_client.h"
#include "app/panel/plan_client.h"
#include "app/panel/session_auth.h"
#include "app/panel/shop_money.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {
namespace {

// The stock of a capacity: sold out, the number left, or in stock.
Gtk::Label* StockBadge(const std::optional<int64_t>& capacity) {
  const auto& l = AppLocalizations::of();
  if (capacity && *capacity == 0) return MakeLabel(l.planSoldOut(), "zk-badge zk-soldout");
  if (capacity && *capacity > 0) return MakeLabel(l.planStockRemaining(*capacity), "zk-badge");
  // Reached with no capacity at all, and also with a negative one.
  return MakeLabel(l.planStockAvailable(), "zk-badge");
}

// With features, shows the description and one ticked or crossed line for each; otherwise the
// plain text. Content with neither gives an empty box, never null, so the caller can append the
// result directly.
Gtk::Widget* ContentPreview(const PlanContent& content) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  if (content.features) {
    if (content.description) box->append(*MakeLabel(*content.description, "zk-bold"));
    for (const auto& line : content.lines) {
      box->append(*MakeLabel((line.supported ? "✓ " : "✗ ") + line.text, line.supported ? "" : "zk-strike"));
    }
  } else if (!content.text.empty()) {
    box->append(*MakeLabel(content.text, "zk-dim"));
  }
  return box;
}

}  // namespace

PlansView::PlansView(PanelAccount& account, ShopLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), account_(account), links_(std::move(links)) {
  InstallShopCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-shop");
  bar_.add_css_class("zk-shop-bar");
  bar_.set_spacing(8);
  auto* title = MakeLabel(l.plans(), "zk-shop-title");
  title->set_hexpand(true);
  bar_.append(*title);
  orders_.set_label(l.orders());
  orders_.add_css_class("zk-text");
  widgets::SetAccessibleName(orders_, l.orders());
  orders_.signal_clicked().connect([this] {
    // The links are optional callbacks, so each is tested when clicked; an unset one makes the
    // button do nothing.
    if (links_.openOrders) links_.openOrders();
  });
  refresh_.set_icon_name("view-refresh-symbolic");
  refresh_.add_css_class("zk-text");
  refresh_.set_tooltip_text(l.refresh());
  widgets::SetAccessibleName(refresh_, l.refresh());
  refresh_.signal_clicked().connect([this] { reload(); });
  recharge_.set_label(l.balanceRecharge());
  recharge_.add_css_class("zk-text");
  widgets::SetAccessibleName(recharge_, l.balanceRecharge());
  recharge_.signal_clicked().connect([this] {
    if (links_.openRecharge) links_.openRecharge();
  });
  bar_.append(recharge_);
  bar_.append(orders_);
  bar_.append(refresh_);
  append(bar_);

  tabs_.add_css_class("zk-shop-tabs");
  tabs_.set_homogeneous(true);
  tabs_.set_halign(Gtk::Align::CENTER);
  tabs_.set_size_request(360, -1);
  // The order must follow PlanFilter, because the loop index is cast to it: 0 is all, 1 periodic,
  // 2 one-time. Show relies on the same match to mark the selected tab.
  const std::string names[] = {l.all(), l.periodic(), l.oneTimePrice()};
  for (int i = 0; i < 3; ++i) {
    filters_[i].set_label(names[i]);
    widgets::SetAccessibleName(filters_[i], names[i]);
    filters_[i].signal_clicked().connect([this, i] { Show(static_cast<PlanFilter>(i)); });
    tabs_.append(filters_[i]);
  }
  append(tabs_);

  grid_.set_selection_mode(Gtk::SelectionMode::NONE);
  grid_.set_homogeneous(true);
  grid_.set_min_children_per_line(1);
  grid_.set_max_children_per_line(2);
  grid_.set_column_spacing(12);
  grid_.set_row_spacing(12);
  grid_.set_valign(Gtk::Align::START);
  grid_.set_margin_start(16);
  grid_.set_margin_end(16);
  grid_.set_margin_bottom(24);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  status_.set_wrap(true);
  status_.set_margin_top(32);
  retry_.set_label(l.retry());
  retry_.add_css_class("zk-outlined");
  retry_.set_halign(Gtk::Align::CENTER);
  retry_.set_visible(false);
  retry_.signal_clicked().connect([this] { reload(); });
  content->append(status_);
  content->append(retry_);
  content->append(grid_);
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_child(*content);
  scroller_.set_vexpand(true);
  append(scroller_);
  // The prices follow the panel's currency symbol when it changes.
  currency_listener_ = account_.currency().listen([this] {
    // During a load nothing is drawn here, as Load ends in Show, which reads the symbol current at
    // that time.
    if (!loading_) Show(filter_);
  });
  reload();
}

// The listener captures this view, while the account is only referenced and lives on, so the
// listener has to be removed here.
PlansView::~PlansView() { account_.currency().unlisten(currency_listener_); }

void PlansView::reload() {
  if (refresh_.get_sensitive() == false && !loading_) return;
  tasks_.Spawn(Load());
}

// Fetches the plans and redraws. The old cards stay on screen until the answer arrives, because
// Show is not called before the await.
ui::Task<void> PlansView::Load() {
  const auto& l = AppLocalizations::of();
  loading_ = true;
  refresh_.set_sensitive(false);
  status_.set_text(l.loading());
  status_.set_visible(true);
  retry_.set_visible(false);
  CatalogueClient catalogue(account_.api(), account_.davive());
  auto plans = co_await catalogue.fetchPlans();
  // Done before the result is looked at, so that every way out leaves the refresh button usable.
  refresh_.set_sensitive(true);
  if (!plans) {
    if (isSessionInvalidApiError(plans.error())) {
      // Leaves for the login page without an error text or a retry button; loading_ stays true, so
      // currency changes draw nothing meanwhile.
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;
    }
    loading_ = false;
    status_.set_text(l.gettingPlanInfoFailed());
    status_.add_css_class("zk-error");
    // Must come before Show, which takes a visible retry button as the sign of a failed load and
    // then leaves the error text alone instead of writing "no data" over it.
    retry_.set_visible(true);
    plans_.clear();
    Show(filter_);
    co_return;
  }
  status_.remove_css_class("zk-error");
  plans_ = std::move(plans->data);
  // Cleared before Show, which writes the "no data" text only when no load is running. The status
  // hidden on the next line thus comes back if the list is empty.
  loading_ = false;
  status_.set_visible(false);
  Show(filter_);
}

// Redraws the grid for a filter and remembers it, so that reloads and currency changes can repeat
// the call with filter_.
void PlansView::Show(PlanFilter filter) {
  filter_ = filter;
  for (int i = 0; i < 3; ++i) {
    if (i == static_cast<int>(filter)) {
      filters_[i].add_css_class("zk-selected");
    } else {
      filters_[i].remove_css_class("zk-selected");
    }
  }
  std::vector<ShownCard> wanted;
  for (const auto& plan : plans_) {
    if (filter == PlanFilter::periodic && !hasPeriodicPrice(plan)) continue;
    if (filter == PlanFilter::onetime && !hasOnetimePrice(plan)) continue;
    // The symbol is part of what is compared: a card's price text is formatted when it is built,
    // so a new symbol has to make the card count as changed.
    wanted.push_back({plan, currentCurrencySymbol()});
  }
  // A card whose plan and symbol are the same keeps its widgets and its picked period; BuildCard
  // runs for the others.
  card_widgets_ =
      widgets::KeepUnchangedCards(shown_, std::move(wanted), [this](ShownCard& shown) { BuildCard(shown); });
  widgets::SetChildrenInOrder(grid_, card_widgets_);
  // Covers both an empty catalogue and a filter that no plan passes.
  if (!loading_ && card_widgets_.empty() && !retry_.get_visible()) {
    status_.set_text(AppLocalizations::of().noData());
    status_.set_visible(true);
  } else if (!loading_ && !retry_.get_visible()) {
    status_.set_visible(false);
  }
}

// Makes the widgets of one card and stores them in the entry. The signal handlers capture the
// plan's id and shared pointers but never the entry itself, since entries live in a vector and may
// move.
void PlansView::BuildCard(ShownCard& shown) {
  const auto& l = AppLocalizations::of();
  const Plan& plan = shown.plan;
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  card->add_css_class("zk-shop-card");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* name = MakeLabel(plan.name, "zk-shop-name");
  name->set_hexpand(true);
  name->set_lines(2);
  name->set_ellipsize(Pango::EllipsizeMode::END);
  head->append(*name);
  auto* badge = StockBadge(plan.capacityLimit);
  badge->set_valign(Gtk::Align::START);
  head->append(*badge);
  card->append(*head);

  // Shared, because the chips and the buy button use the options and the selected index long after
  // this method has returned.
  auto options = std::make_shared<std::vector<PlanPriceOption>>(priceOptionsFor(plan));
  auto selected = std::make_shared<size_t>(0);
  auto* price =
      MakeLabel(options->empty() ? l.pricePending() : formatMoney(options->front().price) + options->front().suffix,
                "zk-shop-price");
  card->append(*price);
  std::vector<Gtk::Button*> chips;
  // A single option leaves nothing to choose: no chips are made and the selected index stays 0.
  if (options->size() > 1) {
    auto* flow = Gtk::make_managed<Gtk::FlowBox>();
    flow->set_selection_mode(Gtk::SelectionMode::NONE);
    flow->set_homogeneous(true);
    flow->set_max_children_per_line(4);
    flow->set_min_children_per_line(3);
    flow->set_column_spacing(8);
    flow->set_row_spacing(8);
    for (size_t i = 0; i < options->size(); ++i) {
      auto* chip = MakeButton((*options)[i].label, i == 0 ? "zk-chip zk-selected" : "zk-chip");
      chips.push_back(chip);
      flow->append(*chip);
    }
    // A second loop is needed because each handler copies the whole chip list; connecting in the
    // first loop would capture a list that is still growing.
    for (size_t i = 0; i < chips.size(); ++i) {
      chips[i]->signal_clicked().connect([chips, i, options, selected, price] {
        *selected = i;
        for (size_t k = 0; k < chips.size(); ++k) {
          if (k == i) {
            chips[k]->add_css_class("zk-selected");
          } else {
            chips[k]->remove_css_class("zk-selected");
          }
        }
        price->set_text(formatMoney((*options)[i].price) + (*options)[i].suffix);
      });
    }
    card->append(*flow);
  }
  if (plan.content && !plan.content->empty()) card->append(*ContentPreview(PlanContent::from(*plan.content)));
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  // Takes up the spare height, so the buy button sits at the bottom of the card.
  spacer->set_vexpand(true);
  card->append(*spacer);
  auto* buy = MakeButton(l.buy(), "zk-filled");
  // Only a capacity of exactly 0 counts as sold out; no limit leaves the button on, provided there
  // is a price.
  buy->set_sensitive(!(plan.capacityLimit && *plan.capacityLimit == 0) && !options->empty());
  const int64_t id = plan.id;
  buy->signal_clicked().connect([this, id, options, selected] {
    // The button stays pressable during the fetch, so buying_ is what stops a second press from
    // starting another one. The empty check also keeps size() - 1 below from wrapping around.
    if (buying_.contains(id) || options->empty()) return;
    const auto& o = (*options)[std::min(*selected, options->size() - 1)];
    tasks_.Spawn(Buy(id, o.periodKey, o.months));
  });
  card->append(*buy);
  shown.card = card;
  shown.buy = buy;
  shown.chips = std::move(chips);
}

// The pointer leads into shown_, so it is good only until the next Show. Null means that the
// current filter hides the plan or that it is not listed.
const PlansView::ShownCard* PlansView::ShownOf(int64_t planId) const {
  auto it = std::find_if(shown_.begin(), shown_.end(), [&](const ShownCard& c) { return c.plan.id == planId; });
  return it == shown_.end() ? nullptr : &*it;
}

Gtk::Button* PlansView::buyButtonOf(int64_t planId) const {
  const ShownCard* shown = ShownOf(planId);
  return shown ? shown->buy : nullptr;
}

std::vector<Gtk::Button*> PlansView::chipsOf(int64_t planId) const {
  const ShownCard* shown = ShownOf(planId);
  return shown ? shown->chips : std::vector<Gtk::Button*>{};
}

// Takes the period by value, so the strings outlive the card, which may be rebuilt while the
// detail is being fetched.
ui::Task<void> PlansView::Buy(int64_t planId, std::string periodType, int64_t months) {
  const auto& l = AppLocalizations::of();
  buying_.insert(planId);
  if (auto* b = buyButtonOf(planId)) b->set_label(l.loading());
  PlanClient plans(account_.api(), account_.davive());
  auto detail = co_await plans.fetchPlanDetail(planId);
  // Released before the result is checked, so a failed fetch does not block the plan for good.
  buying_.erase(planId);
  // Looked up again instead of kept across the await, since a filter change or reload may have
  // replaced or removed the button.
  if (auto* b = buyButtonOf(planId)) b->set_label(l.buy());
  if (!detail) {
    if (isSessionInvalidApiError(detail.error())) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;
    }
    globalState().showNotifier(l.gettingPlanInfoFailed() + ": " + shownError(detail.error().Message()));
    co_return;
  }
  if (links_.openPlanDetail) links_.openPlanDetail(std::move(*detail), periodType, months);
}

}  // namespace zelk::app::shop
