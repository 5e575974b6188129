// LogsAction: what the logs view asks for, forwarded to the core's log lines: their export to a
// file the user picks.
#pragma once

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app {

class LogsAction : public ui::store::Notifier<ui::Unit> {
 public:
  ui::Unit Build(ui::store::Ref&) override { return {}; }

  // True when the user saved the lines, false when the dialog was cancelled; a file error (or
  // no dialog to ask with) fails.
  ui::Task<ui::Result<bool>> exportLogs();
};

extern const ui::store::NotifierProvider<LogsAction> logsActionProvider;

}  // namespace zelk::app
