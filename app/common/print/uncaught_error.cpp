/*
 * Joins an error's text and stack trace into one warning line for the shared logger.
 */
#include "app/common/print/uncaught_error.h"

#include "app/common/print/print.h"

namespace zelk::app {

void ReportUncaughtError(const ui::Error& error) {
  ui::commonPrint().log("exception: " + error.Text() + " stack: " + error.StackTrace(), ui::PrintLevel::warning);
}

}  // namespace zelk::app
