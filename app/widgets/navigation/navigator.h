// Navigator: the stack of pages of one area of the window, on a RouteStack. A pushed page
// enters over the one below: in the mobile view along a horizontal shared axis (sliding and
// fading, 300 ms), otherwise fading in (200 ms); a popped page leaves the same way back. The
// page below stays until the new one has entered. Escape is the back action: the newest local
// history entry first, then the page's pop scope, then the page itself.
#pragma once

#include <gtkmm/widget.h>

#include <any>
#include <functional>
#include <map>
#include <optional>

#include "app/common/async/future.h"
#include "app/widgets/motion/animation.h"
#include "app/widgets/navigation/route_stack.h"

namespace zelk::app::widgets {

// common: the shared axis of the mobile view; desktop: a fade; container: 300 ms that the page
// draws itself (the container transform), the navigator neither moves nor fades it.
enum class RouteKind { common, desktop, container };

// Whether the page that holds a widget is the one shown; true outside any page.
class PageActivity {
 public:
  static void Attach(Gtk::Widget& page, bool active);
  static void SetActive(Gtk::Widget& page, bool active);
  static bool IsActiveOf(const Gtk::Widget& widget);
  // Told when the activity of the page holding `widget` changes.
  static sigc::connection OnChange(const Gtk::Widget& widget, std::function<void(bool)> listener);
};

// A page that decides whether it may be left: the answer of onPop, unless an open layer (a local
// history entry of its route) takes the back action first.
class CommonPopScope : public Gtk::Widget {
 public:
  CommonPopScope(Gtk::Widget& child, std::function<ui::Future<bool>()> onPop);
  ~CommonPopScope() override;
  const std::function<ui::Future<bool>()>& onPop() const { return on_pop_; }

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;

 private:
  std::function<ui::Future<bool>()> on_pop_;
};

class Navigator : public Gtk::Widget {
 public:
  static constexpr int kCommonMillis = 300;
  static constexpr int kDesktopMillis = 200;

  // Takes the home page (managed).
  explicit Navigator(Gtk::Widget& home);
  ~Navigator() override;

  static Navigator* Of(const Gtk::Widget& widget);
  // The route of the page that holds the widget.
  static Route* RouteOf(const Gtk::Widget& widget);

  // Told of each value and status of a page's motion, for pages that draw their own.
  using MotionFollower = std::function<void(double value, Animation::Status status)>;

  // Pushes the page (managed); the future completes with the value it is popped with.
  ui::Future<std::optional<std::any>> push(Gtk::Widget& page, RouteKind kind, MotionFollower follower = {});
  bool pop(std::optional<std::any> value = std::nullopt);
  bool canPop() const { return stack_.canPop(); }
  // The back action; false when nothing took it.
  bool back();

  RouteStack& stack() { return stack_; }
  size_t pageCount() const { return pages_.size(); }
  Gtk::Widget* topPage() const { return pages_.empty() ? nullptr : pages_.back().widget; }
  // 0..1 of the running transition of the top page; 1 when none runs.
  double transition() const;

 protected:
  void measure_vfunc(Gtk::Orientation, int, int&, int&, int&, int&) const override;
  void size_allocate_vfunc(int, int, int) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Page {
    Gtk::Widget* widget;
    uint64_t route;
    RouteKind kind;
    std::shared_ptr<Animation> motion;
    bool leaving = false;
  };
  void Leave(uint64_t route);
  void Settle();

  RouteStack stack_;
  std::vector<Page> pages_;
};

// Pushes a secondary page as the view mode asks (a common route in the mobile view, a desktop
// route otherwise) on the navigator nearest to `context`.
ui::Future<std::optional<std::any>> PushPage(const Gtk::Widget& context, Gtk::Widget& page);

// What back means on the home shell: the current page's own navigator pops when it can;
// otherwise the close action runs (hide or quit). The home route itself is never popped.
CommonPopScope* HomeBackScopeContainer(Gtk::Widget& child, std::function<Navigator*()> currentPageNavigator,
                                       std::function<void()> closeAction);

}  // namespace zelk::app::widgets
