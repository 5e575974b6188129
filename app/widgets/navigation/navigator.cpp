/*
 * Shows a stack of pages in one widget and animates them in and out, while a RouteStack decides
 * what a back action ends. A push creates the route first, then the page record with its motion.
 * On a pop the stack drops the route, its listener calls Leave, the motion reverses, and Settle
 * unparents the page once that motion is dismissed. So a page can still be in pages_ and on screen
 * when its route is already gone. Widgets inside a page find their navigator, route and activity
 * through attached scopes.
 */
#include "app/widgets/navigation/navigator.h"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

struct NavigatorLink {
  Navigator* navigator;
};
// Holds the route's id and not its address: a pop frees the route while its page is still moving
// out, and a lookup by id then gives null instead of a dangling pointer.
struct RouteLink {
  Navigator* navigator;
  uint64_t route;
};
struct ActivityState {
  bool active = true;
  sigc::signal<void(bool)> changed;
};
struct ActivityLink {
  std::shared_ptr<ActivityState> state;
};

}  // namespace

void PageActivity::Attach(Gtk::Widget& page, bool active) {
  auto state = std::make_shared<ActivityState>();
  state->active = active;
  Scope<ActivityLink>::Attach(page, ActivityLink{state});
}

// Does nothing without an attached activity or when the value is the same, so listeners hear real
// changes only. The value is stored before the signal goes out, so a listener that asks IsActiveOf
// gets the new one.
void PageActivity::SetActive(Gtk::Widget& page, bool active) {
  ActivityLink* link = Scope<ActivityLink>::Find(page);
  if (!link || link->state->active == active) return;
  link->state->active = active;
  link->state->changed.emit(active);
}

bool PageActivity::IsActiveOf(const Gtk::Widget& widget) {
  ActivityLink* link = Scope<ActivityLink>::Find(widget);
  return !link || link->state->active;
}

// Without an attached activity the listener is dropped and the connection is empty. The listener
// is not tied to the widget's life: the caller has to disconnect it before anything it captures
// goes away.
sigc::connection PageActivity::OnChange(const Gtk::Widget& widget, std::function<void(bool)> listener) {
  ActivityLink* link = Scope<ActivityLink>::Find(widget);
  if (!link) return {};
  return link->state->changed.connect(std::move(listener));
}

// Adds nothing to the layout: the one child set here is measured and placed as if it were the
// scope, and both vfuncs rely on it being there. The navigator checks the page widget itself for
// this type, so a scope nested deeper in a page is not asked.
CommonPopScope::CommonPopScope(Gtk::Widget& child, std::function<ui::Future<bool>()> onPop)
    : Glib::ObjectBase("ZelkPopScope"), on_pop_(std::move(onPop)) {
  child.set_parent(*this);
  UnparentChildrenOnDestroy(*this);
  set_hexpand(true);
  set_vexpand(true);
}

CommonPopScope::~CommonPopScope() { UnparentAll(*this); }

void CommonPopScope::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                   int& natBaseline) const {
  get_first_child()->measure(o, forSize, minimum, natural, minBaseline, natBaseline);
}

void CommonPopScope::size_allocate_vfunc(int width, int height, int baseline) {
  get_first_child()->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

Navigator::Navigator(Gtk::Widget& home) : Glib::ObjectBase("ZelkNavigator") {
  Scope<NavigatorLink>::Attach(*this, NavigatorLink{this});
  UnparentChildrenOnDestroy(*this);
  set_hexpand(true);
  set_vexpand(true);
  // The home page gets a route like any other but no motion, so Settle counts it as fully entered
  // from the start.
  Route& route = stack_.push();
  home.set_parent(*this);
  Scope<RouteLink>::Attach(home, RouteLink{this, route.id()});
  if (auto* scope = dynamic_cast<CommonPopScope*>(&home)) route.setPopScope(scope->onPop());
  pages_.push_back({&home, route.id(), RouteKind::desktop, nullptr});
  // push() records its page itself, so only routes that go away matter here.
  stack_.onChange([this](Route& r, bool pushed) {
    if (!pushed) Leave(r.id());
  });
  auto keys = Gtk::EventControllerKey::create();
  // The key is consumed only when back() found something to do; otherwise Escape goes on to the
  // widgets around, such as an outer navigator.
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) { return key == GDK_KEY_Escape && back(); }, false);
  add_controller(keys);
}

Navigator::~Navigator() { UnparentAll(*this); }

Navigator* Navigator::Of(const Gtk::Widget& widget) {
  NavigatorLink* link = Scope<NavigatorLink>::Find(widget);
  return link ? link->navigator : nullptr;
}

Route* Navigator::RouteOf(const Gtk::Widget& widget) {
  RouteLink* link = Scope<RouteLink>::Find(widget);
  return link ? link->navigator->stack_.find(link->route) : nullptr;
}

ui::Future<std::optional<std::any>> Navigator::push(Gtk::Widget& page, RouteKind kind, MotionFollower follower) {
  Route& route = stack_.push();
  if (auto* scope = dynamic_cast<CommonPopScope*>(&page)) route.setPopScope(scope->onPop());
  page.set_parent(*this);
  Scope<RouteLink>::Attach(page, RouteLink{this, route.id()});
  auto motion = std::make_shared<Animation>(
      *this, std::chrono::milliseconds(kind == RouteKind::desktop ? kDesktopMillis : kCommonMillis));
  // The callbacks take the raw pointer because the motion owns them: a shared pointer captured
  // there would keep the motion alive in a cycle.
  Animation* m = motion.get();
  motion->onValue([this, m, follower](double value) {
    queue_allocate();
    queue_draw();
    if (follower) follower(value, m->status());
  });
  // The follower hears the status before Settle, which may remove a page that has just finished
  // leaving.
  motion->onStatus([this, m, follower](Animation::Status status) {
    if (follower) follower(m->value(), status);
    Settle();
  });
  pages_.push_back({&page, route.id(), kind, motion});
  // Only the new page may take the focus, so the keyboard cannot reach the pages below while they
  // still show; Leave gives the focus back to the newest page that stays.
  for (auto& p : pages_) p.widget->set_can_focus(p.widget == &page);
  motion->forward();
  page.child_focus(Gtk::DirectionType::TAB_FORWARD);
  return route.result();
}

bool Navigator::pop(std::optional<std::any> value) { return stack_.pop(std::move(value)); }

bool Navigator::back() { return stack_.maybePop() != RouteStack::BackOutcome::nothing; }

// Starts the way out of the page whose route has gone. It takes no more clicks or focus from here
// on, but keeps its place in pages_ until Settle finds its motion dismissed. Without a motion the
// Settle at the end removes it at once.
void Navigator::Leave(uint64_t route) {
  auto it = std::find_if(pages_.begin(), pages_.end(), [route](const Page& p) { return p.route == route; });
  if (it == pages_.end()) return;
  it->leaving = true;
  it->widget->set_can_target(false);
  it->widget->set_can_focus(false);
  // Settle may have hidden the pages below; they show again so that something is seen behind the
  // leaving page.
  for (auto& p : pages_)
    if (!p.leaving) p.widget->set_child_visible(true);
  if (!pages_.empty()) {
    for (auto r = pages_.rbegin(); r != pages_.rend(); ++r)
      if (!r->leaving) {
        r->widget->set_can_focus(true);
        r->widget->child_focus(Gtk::DirectionType::TAB_FORWARD);
        break;
      }
  }
  if (it->motion) it->motion->reverse();
  Settle();
}

// Pages that have left are removed; pages under a page that has fully entered are hidden.
void Navigator::Settle() {
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (it->leaving && (!it->motion || it->motion->status() == Animation::Status::dismissed)) {
      Gtk::Widget* w = it->widget;
      // The record is erased before the widget is unparented, so nothing that runs during
      // unparent() finds the page in pages_.
      it = pages_.erase(it);
      w->unparent();
    } else {
      ++it;
    }
  }
  // Goes from the newest page down. A leaving or still entering page does not cover what is under
  // it. With home, A (entered) and B (entering), B and A stay visible and A hides home; once B
  // completes, A is hidden too.
  bool covered = false;
  for (auto r = pages_.rbegin(); r != pages_.rend(); ++r) {
    r->widget->set_child_visible(!covered);
    if (!r->leaving && (!r->motion || r->motion->status() == Animation::Status::completed)) covered = true;
  }
  queue_allocate();
}

// While the newest page leaves, this falls from 1 towards 0, as the page stays last in pages_
// until it is dismissed.
double Navigator::transition() const {
  if (pages_.empty() || !pages_.back().motion) return 1;
  return pages_.back().motion->value();
}

void Navigator::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                              int& natBaseline) const {
  // Asks for the largest of all pages, hidden ones included, so the size does not jump when the
  // top page changes. A baseline of -1 means there is none.
  minimum = natural = 0;
  for (const auto& p : pages_) {
    int mn, nt, b1, b2;
    p.widget->measure(o, forSize, mn, nt, b1, b2);
    minimum = std::max(minimum, mn);
    natural = std::max(natural, nt);
  }
  minBaseline = natBaseline = -1;
}

void Navigator::size_allocate_vfunc(int width, int height, int baseline) {
  for (auto& p : pages_) {
    int x = 0;
    // A common page starts to the right of its place: where the curve gives 0.5 it stands at x =
    // 15, and at 1 it is at 0.
    if (p.motion && p.kind == RouteKind::common) x = static_cast<int>((1 - curves::kStandard(p.motion->value())) * 30);
    p.widget->size_allocate(Gtk::Allocation(x, 0, width, height), baseline);
  }
}

// Draws in stack order, so newer pages lie over older ones. Each push_opacity needs its pop()
// before the next page, or that page would be faded as well.
void Navigator::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  for (auto& p : pages_) {
    if (!p.widget->get_child_visible()) continue;
    const double t = p.motion ? p.motion->value() : 1;
    if (t >= 1 || p.kind == RouteKind::container) {
      snapshot_child(*p.widget, snapshot);
      continue;
    }
    snapshot->push_opacity(p.kind == RouteKind::common ? curves::kStandard(t) : t);
    snapshot_child(*p.widget, snapshot);
    snapshot->pop();
  }
}

// Without a navigator around `context` the page is not shown, and the caller gets a finished
// future with no value, the same result as a page left by a back action.
ui::Future<std::optional<std::any>> PushPage(const Gtk::Widget& context, Gtk::Widget& page) {
  Navigator* navigator = Navigator::Of(context);
  if (!navigator) return ui::MakeReadyFuture<std::optional<std::any>>(std::nullopt);
  return navigator->push(page, IsMobileView(context) ? RouteKind::common : RouteKind::desktop);
}

// The work is done inside the question, and the answer is always false so that the route holding
// this scope stays. The outer back() still counts as handled, because a scope was asked.
CommonPopScope* HomeBackScopeContainer(Gtk::Widget& child, std::function<Navigator*()> currentPageNavigator,
                                       std::function<void()> closeAction) {
  return Gtk::make_managed<CommonPopScope>(child, [currentPageNavigator, closeAction] {
    Navigator* page = currentPageNavigator ? currentPageNavigator() : nullptr;
    if (page && page->canPop())
      page->pop();
    else if (closeAction)
      closeAction();
    return ui::MakeReadyFuture(false);
  });
}

}  // namespace zelk::app::widgets
