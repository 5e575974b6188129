/*
 * Runs the start-up steps and turns a failed Result or an exception into one path: report it, show
 * the error screen, answer false. StartUp stops at the first failure; RunEntry decides what
 * follows.
 */
#include "app/bootstrap/entry.h"

#include "app/common/print/uncaught_error.h"

namespace zelk::app {
namespace {

ui::Task<ui::Result<void>> StartUp(EntrySteps* s) {
  EntrySteps& steps = *s;
  if (steps.initNativeBridge) {
    if (auto r = steps.initNativeBridge(); !r) co_return ui::Fail(r.error());
  }
  const int version = steps.initSystem ? co_await steps.initSystem() : 0;
  auto container = co_await steps.bootstrap(version);
  if (!container) co_return ui::Fail(container.error());
  if (steps.installHttpOverrides) steps.installHttpOverrides(**container);
  // Called without a test, like bootstrap: these two steps must be set.
  steps.showRoot(**container);
  co_return ui::Result<void>{};
}

}  // namespace

ui::Task<bool> RunEntry(EntrySteps steps) {
  // Carries the error out of the handler, because co_await is not allowed inside a catch block.
  std::optional<ui::Error> failure;
  try {
    // steps is this coroutine's own copy, so the pointer holds while StartUp is suspended.
    if (auto r = co_await StartUp(&steps); !r) failure = r.error();
  } catch (...) {
    failure = ui::Error::FromCurrentException();
  }
  if (!failure) co_return true;
  ReportUncaughtError(*failure);
  try {
    if (steps.showInitFailure) co_await steps.showInitFailure(failure->Text(), failure->StackTrace());
  } catch (...) {
    ReportUncaughtError(ui::Error::FromCurrentException());
  }
  co_return false;
}

}  // namespace zelk::app
