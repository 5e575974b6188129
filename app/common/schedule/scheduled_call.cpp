/*
 * Turns a failed scheduled call into one warning line in the log. An exception is first rethrown
 * inside a catch-all, because Error::FromCurrentException reads the exception being handled, and
 * then takes the same path as a plain Error.
 */
#include "app/common/schedule/scheduled_call.h"

#include "app/common/print/print.h"

namespace zelk::ui::detail {

void ReportScheduledFailure(const ScheduleTag& tag, const Error& error) {
  commonPrint().log("Scheduled task " + tag.Text() + " failed: " + compactError(error) + ", " + error.StackTrace(),
                    PrintLevel::warning);
}

void ReportScheduledException(const ScheduleTag& tag, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    ReportScheduledFailure(tag, Error::FromCurrentException());
  }
}

}  // namespace zelk::ui::detail
