/*
 * Checks when ActivePolling starts, stops and restarts its polls, on a clock the test moves by
 * hand, and finally with real widgets on a window. Clock::timers supplies the timers, and Screen
 * supplies a poll that notes its start time and stays open until finish completes its future.
 * Completion is delivered through the main loop, so a test that waits for the next start must
 * first finish the running poll, then advance the clock. The clock is declared before the screen
 * in these tests because the polling holds callbacks into it.
 */
#include "app/widgets/polling/active_polling.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/widgets/navigation/navigator.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app::widgets {
namespace {

using std::chrono::milliseconds;

// Timers on a clock of the test's own.
class Clock {
 public:
  ActivePolling::StartTimer timers() {
    // The returned function cancels the timer by its id, so calling it after the timer has fired
    // erases nothing.
    return [this](milliseconds delay, std::function<void()> fn) -> std::function<void()> {
      const uint64_t id = ++next_;
      due_.emplace(id, Due{now_ + delay.count(), std::move(fn)});
      return [this, id] { due_.erase(id); };
    };
  }
  // Fires what falls due up to the new time in order of due time, the older timer first on a tie,
  // since only a strictly earlier one replaces the choice. Timers started along the way count too:
  // one of 1000 that renews itself fires twice in advance(2000).
  void advance(long millis) {
    const long end = now_ + millis;
    for (;;) {
      auto next = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it)
        if (it->second.at <= end && (next == due_.end() || it->second.at < next->second.at)) next = it;
      if (next == due_.end()) break;
      // The clock stands at the due time during the callback, so a timer started there counts from
      // that moment, not from end.
      now_ = next->second.at;
      // Taken out of the map before the call, because the callback may add or cancel timers.
      auto fn = std::move(next->second.fn);
      due_.erase(next);
      fn();
      Turn();
    }
    now_ = end;
  }
  long now() const { return now_; }
  size_t pending() const { return due_.size(); }
  // Lets the main loop deliver completed futures.
  static void Turn() { ui::testing::RunLoopFor(milliseconds(5)); }

 private:
  struct Due {
    long at;
    std::function<void()> fn;
  };
  long now_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, Due> due_;
};

// A screen whose polls the test ends by hand.
struct Screen {
  // The poll callback writes to members declared after polling, so it must not run while polling
  // is being constructed.
  explicit Screen(Clock& clock, ActivePolling::Options options = {})
      : polling(
            "ConnectionsScreen",
            [this](std::function<bool()> current) {
              starts.push_back(clock_.now());
              running.emplace();
              currents.push_back(current);
              return running->future();
            },
            clock.timers(), std::move(options)),
        clock_(clock) {}
  // Ends the running poll; its result is applied only while it is current.
  void finish(bool fail = false) {
    // Needs a running poll, as an empty optional must not be dereferenced. The slot is emptied
    // before completion, so a poll that starts during delivery can fill it.
    auto done = std::move(*running);
    running.reset();
    if (currents.back()()) ++applied;
    if (fail)
      done.CompleteException(std::make_exception_ptr(std::runtime_error("timed out")));
    else
      done.Complete(ui::Unit{});
    Clock::Turn();
  }
  ActivePolling polling;
  Clock& clock_;
  std::vector<long> starts;
  std::vector<std::function<bool()>> currents;
  std::optional<ui::Completer<ui::Unit>> running;
  int applied = 0;
};

TEST(ActivePolling, TheNextPollStartsASecondAfterThePreviousOneEnded) {
  Clock clock;
  Screen screen(clock);
  EXPECT_TRUE(screen.starts.empty());  // not before it is shown
  screen.polling.setMounted(true);
  ASSERT_EQ(screen.starts, std::vector<long>{0});
  EXPECT_EQ(screen.polling.generation(), 1u);
  // The poll runs from 0 to 3000 and the pause counts from its end, so the next start is due at
  // 3000 + 1000 = 4000.
  clock.advance(3000);  // a slow poll: nothing overlaps it
  EXPECT_EQ(screen.starts.size(), 1u);
  screen.finish();
  clock.advance(999);
  EXPECT_EQ(screen.starts.size(), 1u);
  clock.advance(1);
  EXPECT_EQ(screen.starts, (std::vector<long>{0, 4000}));
  screen.finish();
  clock.advance(1000);
  EXPECT_EQ(screen.starts, (std::vector<long>{0, 4000, 5000}));
  EXPECT_EQ(screen.applied, 2);
  EXPECT_EQ(screen.polling.generation(), 1u);  // one chain all along
}

// A screen that polls on a long period from its first data on, and again after being hidden
// only while its data says so.
TEST(ActivePolling, APeriodAfterEachStartAndARestartOnlyWhereTheScreenAllowsIt) {
  Clock clock;
  bool allowed = false;
  Screen screen(clock, {.pause = milliseconds(15000), .pauseFirst = true, .mayRestart = [&] { return allowed; }});
  screen.polling.setMounted(true);
  EXPECT_FALSE(screen.polling.polling()) << "shown without data: it waits to be started";
  screen.polling.startPolling();
  EXPECT_TRUE(screen.starts.empty()) << "the first poll comes one period after the start";
  clock.advance(14999);
  EXPECT_TRUE(screen.starts.empty());
  clock.advance(1);
  ASSERT_EQ(screen.starts, std::vector<long>{15000});
  screen.finish();
  // The poll took no time on this clock, so the next start is 15000 + 15000 = 30000.
  clock.advance(15000);
  EXPECT_EQ(screen.starts, (std::vector<long>{15000, 30000}));
  screen.finish();
  // Hidden: nothing runs; shown again, it restarts only when the screen allows it.
  screen.polling.setMounted(false);
  clock.advance(60000);
  EXPECT_EQ(screen.starts.size(), 2u);
  screen.polling.setMounted(true);
  EXPECT_FALSE(screen.polling.polling());
  screen.polling.setMounted(false);
  allowed = true;
  screen.polling.setMounted(true);
  EXPECT_TRUE(screen.polling.polling());
  // The clock stands at 30000 + 60000 = 90000 when the chain restarts, and pauseFirst puts a full
  // period before the poll: 105000.
  clock.advance(15000);
  EXPECT_EQ(screen.starts, (std::vector<long>{15000, 30000, 105000}));
}

TEST(ActivePolling, EachConditionTakenAwayStopsTheChainAndGivenBackStartsANewOne) {
  const struct {
    const char* what;
    void (ActivePolling::*set)(bool);
  } cases[] = {
      {"window minimised", &ActivePolling::setAppResumed},
      {"another page shown", &ActivePolling::setPageActive},
      {"screen hidden", &ActivePolling::setMounted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clock clock;
    Screen screen(clock);
    screen.polling.setMounted(true);
    // Stopped while a poll runs: it finishes unapplied and schedules nothing.
    (screen.polling.*c.set)(false);
    EXPECT_FALSE(screen.polling.canPoll());
    EXPECT_FALSE(screen.polling.polling());
    // Stopping raises the generation as well as starting: 1 for the first chain, 2 once stopped, 3
    // for the chain after it.
    EXPECT_EQ(screen.polling.generation(), 2u);
    screen.finish();
    EXPECT_EQ(screen.applied, 0);
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(5000);
    EXPECT_EQ(screen.starts.size(), 1u);
    // Given back: a new chain with a higher generation, and the old poll stays stale.
    (screen.polling.*c.set)(true);
    EXPECT_EQ(screen.starts.size(), 2u);
    EXPECT_EQ(screen.polling.generation(), 3u);
    EXPECT_FALSE(screen.currents[0]());
    EXPECT_TRUE(screen.currents[1]());
    // Stopped while waiting: the pending timer goes.
    screen.finish();
    EXPECT_EQ(clock.pending(), 1u);
    (screen.polling.*c.set)(false);
    // The clock has not moved, so the timer can only have left the map by being cancelled.
    EXPECT_EQ(clock.pending(), 0u);
    clock.advance(5000);
    EXPECT_EQ(screen.starts.size(), 2u);
    EXPECT_EQ(screen.applied, 1);
  }
}

TEST(ActivePolling, AFailedPollIsLoggedAndTheChainGoesOn) {
  std::vector<std::pair<ui::PrintLevel, std::string>> lines;
  // The lambda writes to a local, so the earlier sink is put back before the first ASSERT, which
  // would leave the test on failure.
  auto previous = ui::commonPrint().SetSink(
      [&](ui::PrintLevel level, const std::string& line) { lines.emplace_back(level, line); });
  Clock clock;
  Screen screen(clock);
  screen.polling.setMounted(true);
  screen.finish(/*fail=*/true);
  ui::commonPrint().SetSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, ui::PrintLevel::warning);
  EXPECT_EQ(lines[0].second, "ConnectionsScreen poll error: timed out");
  clock.advance(1000);
  EXPECT_EQ(screen.starts.size(), 2u);
}

TEST(ActivePolling, AScreenGoneWhileAPollRunsIsLeftAlone) {
  Clock clock;
  auto screen = std::make_unique<Screen>(clock);
  screen->polling.setMounted(true);
  // Copies of the completer and the check outlive the screen, so the poll can still end after its
  // owner is gone.
  ui::Completer<ui::Unit> running = *screen->running;
  std::function<bool()> current = screen->currents[0];
  screen.reset();
  EXPECT_FALSE(current());
  running.Complete(ui::Unit{});
  Clock::Turn();
  EXPECT_EQ(clock.pending(), 0u);
}

// On a window: polling while the widget is shown on the active page.
TEST(ActivePolling, FollowsTheWidgetAndItsPage) {
  Gtk::init_gtkmm_internals();
  Clock clock;
  Screen screen(clock);
  auto window = std::make_unique<Gtk::Window>();
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  page->append(*list);
  window->set_child(*page);
  PageActivity::Attach(*page, true);
  screen.polling.bind(*list);
  EXPECT_TRUE(screen.starts.empty());
  window->present();
  // Mapping happens as the main loop runs, and it is being shown, not bind, that starts the first
  // poll.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return list->get_mapped(); }, std::chrono::seconds(5)));
  EXPECT_EQ(screen.starts.size(), 1u);
  PageActivity::SetActive(*page, false);
  EXPECT_FALSE(screen.polling.polling());
  PageActivity::SetActive(*page, true);
  EXPECT_EQ(screen.starts.size(), 2u);
  list->set_visible(false);
  EXPECT_FALSE(screen.polling.polling());
  list->set_visible(true);
  EXPECT_TRUE(screen.polling.polling());
  EXPECT_EQ(screen.starts.size(), 3u);
  // The screen outlives the window here, so the polling has to stop when its bound widget goes
  // away.
  window->destroy();
  Clock::Turn();
  EXPECT_FALSE(screen.polling.polling());
}

}  // namespace
}  // namespace zelk::app::widgets
