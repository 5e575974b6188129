// The bounded lists of what the core streams: its log lines (5000) and the connection records
// it announces (2000). Appends share the items with the previous value (no copy) and drop the
// oldest entries.
#pragma once

#include <cstddef>
#include <vector>

#include "app/common/utils/fixed_list.h"
#include "app/models/common.h"
#include "app/store/store.h"

namespace zelk::app {

class Logs : public ui::store::Notifier<ui::FixedList<Log>> {
 public:
  static constexpr size_t kCapacity = 5000;
  ui::FixedList<Log> Build(ui::store::Ref&) override { return ui::FixedList<Log>(kCapacity); }
  // Stores the line with its payload masked; nothing happens once the holder is disposed.
  void addLog(const Log& log);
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
