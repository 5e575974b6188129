// The delay test that runs by itself after the home page loaded the subscription, so that the
// nodes show delays without a press: the testable members of the selected group (the stored
// current group, else the first), once the core is up and no profile apply or load is pending,
// at most three attempts 800 ms apart. Once a run has tested the nodes it never runs again
// for its owner; a run that gave up leaves the next load to try. Main loop only.
#pragma once

#include <functional>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app::pages {

struct AutoDelayTestLinks {
  std::function<bool()> valid;     // the home page is still there
  std::function<bool()> signedIn;  // a panel token is held
  std::function<bool()> loading;   // a subscription load is in progress
  ui::Duration readyLimit = std::chrono::seconds(25);
  ui::Duration poll = std::chrono::milliseconds(200);
  ui::Duration settle = std::chrono::milliseconds(500);
  ui::Duration retryGap = std::chrono::milliseconds(800);
};

class AutoDelayTest {
 public:
  static constexpr int kAttempts = 3;

  AutoDelayTest(ui::store::Container& container, AutoDelayTestLinks links);

  // After a successful load: starts a run unless one runs or one has tested the nodes.
  void queue();
  bool running() const { return running_; }
  bool done() const { return done_; }
  // The core is up and nothing is about to change its profile.
  bool coreReady() const;

 private:
  ui::Task<void> Run();
  ui::Task<bool> WaitForCoreReady();
  bool Live() const { return links_.valid() && links_.signedIn(); }

  ui::store::Container& container_;
  AutoDelayTestLinks links_;
  bool running_ = false, done_ = false;
  ui::TaskScope scope_;  // last
};

}  // namespace zelk::app::pages
