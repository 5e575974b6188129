/*
 * Logs an exception that escaped a callback as a single error line.
 */
#include "kernel/common/utils/callback.h"

#include "kernel/common/log/log.h"

namespace zelk::utils::callback_detail {

void ReportFault(std::exception_ptr e) {
  log::Errorln("[Callback] callback failed: {}", ErrorFromException(e).Message());
}

}  // namespace zelk::utils::callback_detail
