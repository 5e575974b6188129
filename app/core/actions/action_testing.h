// Test support for the actions without a core process: the scripted core link, a life cycle
// whose outcomes the test completes, and the rows of the tests that end the store under an
// operation.
#pragma once

#include <optional>
#include <vector>

#include "app/common/async/testing.h"
#include "app/core/actions/core_action.h"
#include "app/core/controller/core_controller.h"
#include "app/core/controller/scripted_core_testing.h"

namespace zelk::app::testing {

// Start and restart wait for the test unless an outcome is set to answer at once.
class ScriptedLifecycle : public CoreLifecycleControl {
 public:
  DesktopCoreLifecycle::Outcome start() override { return Submit(starts_, pending_starts_); }
  DesktopCoreLifecycle::Outcome restart() override { return Submit(restarts_, pending_restarts_); }
  bool isConnected() const override { return connected; }

  // Completes the waiting starts / restarts; a success also marks the core connected.
  void FinishStarts(ui::Result<CoreLifecycleResult> r) { Finish(pending_starts_, std::move(r)); }
  void FinishRestarts(ui::Result<CoreLifecycleResult> r) { Finish(pending_restarts_, std::move(r)); }
  // Drops the waiting starts unanswered, as a life cycle that ends does: their callers get BrokenPromise.
  void DropStarts() { pending_starts_.clear(); }
  int starts() const { return starts_; }
  int restarts() const { return restarts_; }

  bool connected = false;
  // Set: every start and restart completes with it at once.
  std::optional<ui::Result<CoreLifecycleResult>> immediate;

 private:
  using Pending = std::vector<ui::Completer<ui::Result<CoreLifecycleResult>>>;
  DesktopCoreLifecycle::Outcome Submit(int& count, Pending& pending) {
    ++count;
    ui::Completer<ui::Result<CoreLifecycleResult>> c;
    auto f = c.future();
    if (immediate) {
      if (*immediate) connected = true;
      c.Complete(*immediate);
    } else {
      pending.push_back(std::move(c));
    }
    return f;
  }
  void Finish(Pending& pending, ui::Result<CoreLifecycleResult> r) {
    if (r) connected = true;
    for (auto& c : pending) c.Complete(r);
    pending.clear();
  }
  int starts_ = 0;
  int restarts_ = 0;
  Pending pending_starts_;
  Pending pending_restarts_;
};

inline CoreLifecycleResult Applied() { return {CoreLifecycleOutcome::applied}; }
inline CoreLifecycleResult Superseded() { return {CoreLifecycleOutcome::superseded}; }

// What an operation gave its caller, as one flag: it succeeded (a Result<bool> also said yes),
// or, without a result, it returned at all.
inline ui::Task<bool> Outcome(ui::Task<ui::Result<bool>> run) {
  ui::Result<bool> r = co_await std::move(run);
  co_return r && *r;
}
inline ui::Task<bool> Outcome(ui::Task<ui::Result<void>> run) { co_return (co_await std::move(run)).has_value(); }
inline ui::Task<bool> Outcome(ui::Task<void> run) {
  co_await std::move(run);
  co_return true;
}

// A row of a test that ends the store while a caller awaits an operation of the action: the
// caller must still be answered, with what `finishes` says, and nothing may reach the action.
template <class Action>
struct EndedUnderRow {
  const char* what;
  std::optional<CoreMethod> held;  // the core call in flight when the store ends; none: the test's own gate
  ui::Future<bool> (*begin)(Action&);
  bool finishes;
};

}  // namespace zelk::app::testing
