// The one ordered exit of the application: the clean-up, the window's close and the core's
// close, each awaited in turn, then the exit step; a watchdog runs the exit step when the
// steps before it still run after its delay. The run and the exit step each happen once,
// whoever asks first; a failing step never stops the later ones.
#pragma once

#include <functional>
#include <optional>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

class SystemExitCoordinator {
 public:
  using Step = std::function<ui::Task<ui::Result<void>>()>;
  static constexpr ui::Duration kWatchdogDelay = std::chrono::seconds(8);

  SystemExitCoordinator(ui::Duration watchdogDelay, Step closeWindow, Step closeCore, Step exitApplication)
      : watchdog_delay_(watchdogDelay),
        close_window_(std::move(closeWindow)),
        close_core_(std::move(closeCore)),
        exit_application_(std::move(exitApplication)) {}

  // The running exit, started by the first call with its clean-up step; later calls join it.
  // It fails with the first failure of a step, which only matters when the exit step returned
  // without ending the process.
  ui::Future<ui::Result<void>> exit(Step cleanup);
  bool started() const { return run_.has_value(); }

 private:
  ui::Task<ui::Result<void>> Run(Step cleanup);
  ui::Task<void> RunStep(ui::Future<ui::Result<void>> step, std::optional<ui::Error>* first);
  ui::Future<ui::Result<void>> StartStep(const Step& step);
  ui::Future<ui::Result<void>> ExitApplicationOnce();

  ui::Duration watchdog_delay_;
  Step close_window_;
  Step close_core_;
  Step exit_application_;
  std::optional<ui::Future<ui::Result<void>>> run_;
  std::optional<ui::Future<ui::Result<void>>> exit_once_;
  ui::Timer watchdog_;
  ui::TaskScope scope_;  // last: its tasks go first
};

// Awaits the operation for at most the limit; a time-out or a failure simply ends the wait.
// An absent operation ends it at once.
template <class T>
ui::Task<void> ExitStep(std::optional<ui::Future<T>> operation, ui::Duration limit) {
  if (!operation) co_return;
  try {
    (void)co_await ui::WithTimeout(std::move(*operation), limit);
  } catch (...) {
  }
}

}  // namespace zelk::app
