// The report of an error that nothing else caught: logged at the warning level with its stack
// trace, from the entry's steps and from work that has no caller left to tell.
#pragma once

#include "app/common/error/error.h"

namespace zelk::app {

// Logs "exception: <error> stack: <trace>".
void ReportUncaughtError(const ui::Error& error);

}  // namespace zelk::app
