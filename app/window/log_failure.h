// Awaits an operation that nobody else waits for and logs its failure (a failed result or an
// exception) at the given level, a warning unless told otherwise: what + the compact error text.
#pragma once

#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/common/print/print.h"

namespace zelk::app {

template <class Awaitable>
ui::Task<void> LogFailureOf(std::string what, Awaitable operation, ui::PrintLevel level = ui::PrintLevel::warning) {
  ui::Result<void> result;
  try {
    result = co_await std::move(operation);
  } catch (...) {
    result = ui::Fail(ui::Error::FromCurrentException());
  }
  if (!result) ui::commonPrint().log(what + ui::compactError(result.error()), level);
}

}  // namespace zelk::app
