// ActivePolling: a chain of polls of a screen's state. A poll starts when the screen may poll
// (it is shown, the application is in the foreground and the screen's page is the active one)
// and the next one starts a second after the previous one ended, so a slow poll stretches the
// period instead of overlapping the next. Anything that takes the right away stops the chain: a
// poll still running then finishes, but its is-current function answers false, so its result is
// not applied and it schedules nothing. Every start and stop raises the generation, which is
// how an older chain learns it is stale.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/future.h"

namespace zelk::app::widgets {

struct PollingOptions {
  std::chrono::milliseconds pause{1000};  // from the end of one poll to the start of the next
  bool pauseFirst = false;                // a start waits one pause before its first poll
  // Asked when the screen may poll again (shown, resumed, active); false keeps it stopped
  // until startPolling(). None: it always starts again.
  std::function<bool()> mayRestart;
};

class ActivePolling {
 public:
  // The poll: applies its result only while isCurrent() answers true.
  using Poll = std::function<ui::Future<ui::Unit>(std::function<bool()> isCurrent)>;
  // Runs fn after the delay; the returned function cancels it. A main-loop timer by default.
  using StartTimer = std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;
  static constexpr std::chrono::milliseconds kPause{1000};
  using Options = PollingOptions;

  // `owner` names the screen in the warning of a failed poll.
  ActivePolling(std::string owner, Poll poll, StartTimer timer = {}, Options options = {});
  ~ActivePolling();
  ActivePolling(const ActivePolling&) = delete;
  ActivePolling& operator=(const ActivePolling&) = delete;

  // What decides whether the screen may poll; each change synchronises the chain.
  void setMounted(bool mounted);
  void setAppResumed(bool resumed);
  void setPageActive(bool active);
  // Follows a widget: mounted while it is mapped, the application resumed while its window is
  // not minimised, the page active as the page holding it says.
  void bind(Gtk::Widget& widget);

  bool canPoll() const { return mounted_ && resumed_ && page_active_; }
  bool polling() const { return polling_; }
  uint64_t generation() const { return generation_; }
  bool timerPending() const { return static_cast<bool>(cancel_timer_); }

  void startPolling();
  void stopPolling();

 private:
  void Sync();
  void Run(uint64_t generation);
  void Schedule(uint64_t generation);
  bool Current(uint64_t generation) const { return canPoll() && polling_ && generation == generation_; }

  std::string owner_;
  Poll poll_;
  StartTimer timer_;
  Options options_;
  std::function<void()> cancel_timer_;
  bool mounted_ = false;
  bool resumed_ = true;
  bool page_active_ = true;
  bool polling_ = false;
  uint64_t generation_ = 0;
  std::vector<std::pair<ui::Future<ui::Unit>, ui::Registration>> running_;
  std::vector<sigc::connection> connections_;
  sigc::connection window_state_;
  sigc::connection page_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelk::app::widgets
