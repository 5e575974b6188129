// TrackerInfoListController: the connections page's list of what the core tracks, with the
// page's keyword chips and search text. A new list is sorted (most traffic first, then the
// newest, then by id) and replaces the old one; listeners hear of a change only when the state
// differs by value, so a poll that reads the same connections rebuilds nothing. Main loop only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/models/common.h"

namespace zelk::app::settings_pages {

// Larger upload + download first; on equal totals the later start first; on equal starts the
// id in ascending text order.
void SortTrackerInfos(std::vector<TrackerInfo>& infos);

class TrackerInfoListController {
 public:
  using Listener = std::function<void(const TrackerInfosState&)>;

  const TrackerInfosState& state() const { return state_; }
  // What the page shows: the connections that pass the keywords and the search text.
  std::vector<TrackerInfo> filtered() const { return state_.list(); }
  void setListener(Listener listener) { listener_ = std::move(listener); }

  // Sorts a copy of the list and makes it the current one; keywords and query stay.
  void setTrackerInfos(std::vector<TrackerInfo> infos);
  void updateKeywords(std::vector<std::string> keywords);
  void search(std::string query);

 private:
  void Set(TrackerInfosState next);

  TrackerInfosState state_;
  Listener listener_;
};

}  // namespace zelk::app::settings_pages
