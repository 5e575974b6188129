/*
 * Renders log entries as text on a worker, passing each payload through the domain filter.
 */
#include "app/realprofile/log_export.h"

#include "app/common/async/worker.h"
#include "app/common/utils/sensitive.h"

namespace zelk::app {

std::string _encodeLogsTask(const std::vector<Log>& logs) {
  std::string out;
  for (const auto& log : logs) {
    // Breaks go between entries only: an entry is never empty text, so out is empty just before
    // the first.
    if (!out.empty()) out += '\n';
    out += "Log(logLevel: " + TextForm(log.logLevel) + ", payload: " + ui::filterSensitiveDomains(log.payload) +
           ", dateTime: " + log.dateTime + ")";
  }
  return out;
}

ui::Future<std::string> encodeLogsTask(std::vector<Log> logs) {
  return ui::OnWorker([logs = std::move(logs)] { return _encodeLogsTask(logs); });
}

}  // namespace zelk::app
