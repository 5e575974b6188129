/*
 * Checks the gesture with made-up times, so no test waits. Each case is a list of events that
 * Completions replays on a fresh gesture, and the times at which it completed are compared with
 * the expected ones.
 */
#include "app/pages/settings/developer_gesture.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::app::settings_pages {
namespace {

using std::chrono::milliseconds;

// Events at milliseconds after the start: a long press (press = true) as its timer tells it, a
// release after a press held for `held` (told by the two times, against a long-press time of
// 500 ms), or a tap; the events that complete the gesture.
struct Event {
  int at;
  bool press = false;
  // Below zero means the event is not a release; zero would be a release at the moment of the
  // press.
  int held = -1;
};

std::vector<int> Completions(const std::vector<Event>& events) {
  DeveloperGesture gesture;
  const auto start = DeveloperGesture::Clock::time_point{} + std::chrono::hours(1);
  std::vector<int> done;
  for (const Event& e : events) {
    const auto at = start + milliseconds(e.at);
    // A press wins over held, and it can complete nothing, so only releases and taps are recorded.
    if (e.press)
      gesture.longPress(at);
    else if (e.held >= 0 ? gesture.release(at - milliseconds(e.held), at, milliseconds(500)) : gesture.tap(at))
      done.push_back(e.at);
  }
  return done;
}

// Several cases sit exactly on a limit. Taps at 200 and 1500 are 1300 ms apart, which disarms,
// while 1299 to 2588 is 1289 and counts. A sixth tap at 4000 after arming at 0 is too late. A hold
// of 2000 let go at 2000 began at 0 and arms at 500, so its window ends at 4500, just when the
// sixth tap comes.
TEST(DeveloperGesture, ALongPressThenSixQuickTapsWithinFourSeconds) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int> completions;
  } cases[] = {
      {"six quick taps", {{0, true}, {100}, {200}, {300}, {400}, {500}, {600}}, {600}},
      {"a seventh tap is disarmed", {{0, true}, {100}, {200}, {300}, {400}, {500}, {600}, {700}}, {600}},
      {"taps without a long press", {{100}, {200}, {300}, {400}, {500}, {600}, {700}, {800}}, {}},
      {"a pause of 1.3 s disarms", {{0, true}, {100}, {200}, {1500}, {1600}, {1700}, {1800}, {1900}}, {}},
      {"1.29 s gaps still count", {{0, true}, {10}, {1299}, {2588}, {3877}, {3900}, {3950}}, {3950}},
      {"past the 4 s window", {{0, true}, {1000}, {2000}, {3000}, {3500}, {3900}, {4000}}, {}},
      {"a new long press restarts the count",
       {{0, true}, {100}, {200}, {300}, {400}, {500, true}, {600}, {700}, {800}, {900}, {1000}, {1100}},
       {1100}},
      {"a new long press restarts the window",
       {{0, true}, {3000, true}, {5000}, {5100}, {5200}, {5300}, {5400}, {5500}},
       {5500}},
      {"the gesture again after a completion",
       {{0, true}, {1}, {2}, {3}, {4}, {5}, {6}, {10, true}, {11}, {12}, {13}, {14}, {15}, {16}},
       {6, 16}},
      {"a hold told by its release arms it from when it became long",
       {{900, false, 900}, {1000}, {1100}, {1200}, {1300}, {1400}, {1500}},
       {1500}},
      {"a release short of the long-press time is a tap",
       {{0, true}, {100, false, 499}, {200}, {300}, {400}, {500}, {600}},
       {600}},
      {"a short hold does not arm", {{499, false, 499}, {600}, {700}, {800}, {900}, {1000}, {1100}}, {}},
      {"the release of a long press is no tap",
       {{500, true}, {900, false, 900}, {1000}, {1100}, {1200}, {1300}, {1400}, {1500}},
       {1500}},
      {"the window of a hold told late runs from when it became long",
       {{2000, false, 2000}, {4000}, {4100}, {4200}, {4300}, {4400}, {4500}},
       {}},
  };
  // The name is printed on failure, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(Completions(c.events), c.completions) << c.name;
}

}  // namespace
}  // namespace zelk::app::settings_pages
