// Awaits a window operation that nobody else waits for and logs its failure (a failed result
// or an exception) as a warning: what + the compact error text.
#pragma once

#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/common/print/print.h"

namespace zelk::app {

template <class Awaitable>
ui::Task<void> LogFailureOf(std::string what, Awaitable operation) {
  ui::Result<void> result;
  try {
    result = co_await std::move(operation);
  } catch (...) {
    result = ui::Fail(ui::Error::FromCurrentException());
  }
  if (!result) ui::commonPrint().log(what + ui::compactError(result.error()), ui::PrintLevel::warning);
}

}  // namespace zelk::app
