/*
 * Runs one poll after another while the screen is mounted, resumed and on the active page. The
 * setters, fed by bind() or called directly, store one condition each and let Sync() start or stop
 * the chain. Run() starts a poll, its completion calls Schedule(), and the timer calls Run()
 * again, with the same generation handed along. A start or stop raises generation_, so a link of
 * an older chain fails Current() and ends there.
 */
#include "app/widgets/polling/active_polling.h"

#include <gdkmm/surface.h>
#include <gdkmm/toplevel.h>
#include <gtkmm/native.h>

#include "app/common/async/loop.h"
#include "app/common/print/print.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::widgets {
namespace {

// The error must not be null, since it is rethrown to reach its message.
std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ActivePolling::ActivePolling(std::string owner, Poll poll, StartTimer timer, Options options)
    : owner_(std::move(owner)), poll_(std::move(poll)), timer_(std::move(timer)), options_(std::move(options)) {
  if (!timer_) {
    timer_ = [](std::chrono::milliseconds delay, std::function<void()> fn) -> std::function<void()> {
      // Shared because a std::function must be copyable; the returned cancel function keeps the
      // timer alive.
      auto timer = std::make_shared<ui::Timer>(delay, std::move(fn));
      return [timer] { timer->Cancel(); };
    };
  }
}

ActivePolling::~ActivePolling() {
  *alive_ = false;
  for (auto& c : connections_) c.disconnect();
  window_state_.disconnect();
  page_.disconnect();
  // Makes canPoll() false, so no chain can start while this object goes away.
  resumed_ = false;
  stopPolling();
}

void ActivePolling::setMounted(bool mounted) {
  if (mounted == mounted_) return;
  mounted_ = mounted;
  Sync();
}

void ActivePolling::setAppResumed(bool resumed) {
  if (resumed == resumed_) return;
  resumed_ = resumed;
  Sync();
}

void ActivePolling::setPageActive(bool active) {
  if (active == page_active_) return;
  page_active_ = active;
  Sync();
}

// mayRestart is asked here and not in startPolling(), so a direct call starts the chain even when
// it answers false.
void ActivePolling::Sync() {
  if (!canPoll())
    stopPolling();
  else if (!polling_ && (!options_.mayRestart || options_.mayRestart()))
    startPolling();
}

void ActivePolling::startPolling() {
  if (!canPoll() || polling_) return;
  polling_ = true;
  if (options_.pauseFirst)
    Schedule(++generation_);
  else
    Run(++generation_);
}

void ActivePolling::stopPolling() {
  polling_ = false;
  ++generation_;
  // Emptied before the call, so timerPending() is already false while the cancel function runs.
  if (cancel_timer_) std::exchange(cancel_timer_, {})();
}

void ActivePolling::Run(uint64_t generation) {
  // The poll may outlive this object, so alive is checked before Current() touches it.
  ui::Future<ui::Unit> done = poll_(
      [this, alive = std::weak_ptr<bool>(alive_), generation] { return !alive.expired() && Current(generation); });
  std::erase_if(running_, [](const auto& r) { return r.first.IsDone(); });
  auto registration = done.OnComplete([this, done, generation] {
    if (done.HasError())
      ui::commonPrint().log(owner_ + " poll error: " + Describe(done.Exception()), ui::PrintLevel::warning);
    // Reached after a failure too: an error is logged and the chain goes on.
    if (Current(generation)) Schedule(generation);
  });
  running_.emplace_back(std::move(done), std::move(registration));
}

void ActivePolling::Schedule(uint64_t generation) {
  cancel_timer_ = timer_(options_.pause, [this, alive = std::weak_ptr<bool>(alive_), generation] {
    if (alive.expired()) return;
    cancel_timer_ = {};
    if (Current(generation)) Run(generation);
  });
}

void ActivePolling::bind(Gtk::Widget& widget) {
  // Looked up when shown: the window and the page are known once the widget is in the tree.
  auto shown = [this, &widget] {
    Gtk::Native* native = widget.get_native();
    auto toplevel = native ? std::dynamic_pointer_cast<Gdk::Toplevel>(native->get_surface()) : nullptr;
    // A widget can be mapped again in another window, so the old window's signal is dropped first.
    window_state_.disconnect();
    if (toplevel) {
      auto update = [this, weak = std::weak_ptr<Gdk::Toplevel>(toplevel)] {
        auto t = weak.lock();
        if (t) setAppResumed((t->get_state() & Gdk::Toplevel::State::MINIMIZED) != Gdk::Toplevel::State::MINIMIZED);
      };
      window_state_ = toplevel->property_state().signal_changed().connect(update);
      update();
    }
    page_.disconnect();
    page_ = PageActivity::OnChange(widget, [this](bool active) { setPageActive(active); });
    page_active_ = PageActivity::IsActiveOf(widget);
    setMounted(true);
    // setMounted returns early if the widget already counted as mounted, and page_active_ was set
    // directly, so the chain is synchronised once more.
    Sync();
  };
  connections_.push_back(widget.signal_map().connect(shown));
  connections_.push_back(widget.signal_unmap().connect([this] { setMounted(false); }));
  // A widget already on screen has sent its map signal, so the handler is run by hand.
  if (widget.get_mapped()) shown();
}

}  // namespace zelk::app::widgets
