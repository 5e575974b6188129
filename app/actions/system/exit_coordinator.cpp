/*
 * Chains the exit steps in one task, which starts each step as a future, awaits it and keeps only
 * the first failure. The run and the exit step are stored as futures once started, so the watchdog
 * and the normal sequence can both ask for the exit step and share one result.
 */
#include "app/actions/system/exit_coordinator.h"

namespace zelk::app {

ui::Future<ui::Result<void>> SystemExitCoordinator::exit(Step cleanup) {
  if (!run_) run_ = scope_.Start(Run(std::move(cleanup)));
  return *run_;
}

ui::Future<ui::Result<void>> SystemExitCoordinator::StartStep(const Step& step) {
  // A step that fails before its first wait fails its own future like any other failure.
  try {
    return scope_.Start(step());
  } catch (...) {
    ui::Completer<ui::Result<void>> failed;
    failed.Complete(ui::Fail(ui::Error::FromCurrentException()));
    return failed.future();
  }
}

ui::Task<void> SystemExitCoordinator::RunStep(ui::Future<ui::Result<void>> step, std::optional<ui::Error>* first) {
  std::optional<ui::Error> failure;
  try {
    if (auto r = co_await std::move(step); !r) failure = r.error();
  } catch (...) {
    failure = ui::Error::FromCurrentException();
  }
  if (failure && !*first) *first = std::move(failure);
}

ui::Task<ui::Result<void>> SystemExitCoordinator::Run(Step cleanup) {
  std::optional<ui::Error> first;
  // Armed before the clean-up, so the delay covers the three steps together and not each one.
  watchdog_ = ui::Timer(watchdog_delay_, [this] { (void)ExitApplicationOnce(); });
  co_await RunStep(StartStep(cleanup), &first);
  co_await RunStep(StartStep(close_window_), &first);
  co_await RunStep(StartStep(close_core_), &first);
  // If the watchdog has already fired, the next line joins the exit step it started.
  watchdog_.Cancel();
  co_await RunStep(ExitApplicationOnce(), &first);
  if (first) co_return ui::Fail(std::move(*first));
  co_return ui::Result<void>{};
}

ui::Future<ui::Result<void>> SystemExitCoordinator::ExitApplicationOnce() {
  if (!exit_once_) exit_once_ = StartStep(exit_application_);
  return *exit_once_;
}

}  // namespace zelk::app
