// The bounded lists of what the core streams: its log lines (5000) and the connection records
// it announces (2000). Appends share the items with the previous value (no copy) and drop the
// oldest entries. The log lines can be exported to a file the user picks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/utils/fixed_list.h"
#include "app/models/common.h"
#include "app/store/store.h"

namespace zelk::app {

class AppPath;
class Picker;

// What the log export asks of the application; installed once (tests install their own).
struct LogsLinks {
  // The save dialog; unset: an export fails.
  std::shared_ptr<Picker> picker;
  // Where the temporary file goes; unset: the process's paths.
  std::function<const AppPath&()> paths;
};

class Logs : public ui::store::Notifier<ui::FixedList<Log>> {
 public:
  static constexpr size_t kCapacity = 5000;
  static void SetLinks(LogsLinks links);

  ui::FixedList<Log> Build(ui::store::Ref&) override { return ui::FixedList<Log>(kCapacity); }
  // Stores the line with its payload masked; nothing happens once the holder is disposed.
  void addLog(const Log& log);
  // Offers the lines as they are now (masked, one per line) to the save dialog under the
  // day's log file name: true when the user saved them, false when the dialog was cancelled.
  ui::Task<ui::Result<bool>> exportLogs();
};

class Requests : public ui::store::Notifier<ui::FixedList<TrackerInfo>> {
 public:
  static constexpr size_t kCapacity = 2000;
  ui::FixedList<TrackerInfo> Build(ui::store::Ref&) override { return ui::FixedList<TrackerInfo>(kCapacity); }
  // Appends the records in order with one change for all of them; nothing happens once the
  // holder is disposed.
  void addRequests(std::vector<TrackerInfo> requests);
};

extern const ui::store::NotifierProvider<Logs> logsProvider;
extern const ui::store::NotifierProvider<Requests> requestsProvider;

}  // namespace zelk::app
