/*
 * The error's message and stack trace go to the log; the user gets a fixed localized notice, after
 * any rollback has been done.
 */
#include "app/providers/optimistic.h"

#include "app/common/print/print.h"
#include "app/l10n/l10n.h"
#include "app/state/global_state.h"

namespace zelk::app {

void ReportOptimisticFailure(const ui::Error& error) {
  ui::commonPrint().log("Optimistic database write failed: " + error.Message() + ", " + error.StackTrace(),
                        ui::PrintLevel::warning);
  GlobalState::instance().showNotifier(AppLocalizations::of().databaseWriteFailedTip());
}

}  // namespace zelk::app
