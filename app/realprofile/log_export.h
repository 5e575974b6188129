// The text of a log export: one line per entry, its payload masked.
#pragma once

#include <string>
#include <vector>

#include "app/common/async/future.h"
#include "app/models/common.h"

namespace zelk::app {

// "Log(logLevel: LogLevel.<level>, payload: <masked payload>, dateTime: <date>)" per entry,
// joined by line breaks.
std::string _encodeLogsTask(const std::vector<Log>& logs);
ui::Future<std::string> encodeLogsTask(std::vector<Log> logs);

}  // namespace zelk::app
