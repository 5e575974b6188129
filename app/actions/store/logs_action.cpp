/*
 * Defines the keep-alive provider of the logs action and forwards its export to the notifier
 * behind logsProvider.
 */
#include "app/actions/store/logs_action.h"

#include "app/providers/core_lists.h"

namespace zelk::app {

const ui::store::NotifierProvider<LogsAction> logsActionProvider{"logsActionProvider", ui::store::Lifetime::kKeepAlive};

ui::Task<ui::Result<bool>> LogsAction::exportLogs() { return ref().notifier(logsProvider).exportLogs(); }

}  // namespace zelk::app
