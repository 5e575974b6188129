/*
 * Keeps the connections, keywords and query as one state value; each setter prepares a full
 * successor and passes it to Set.
 */
#include "app/pages/settings/tracker_info_list.h"

#include <algorithm>
#include <tuple>

namespace zelk::app::settings_pages {

void SortTrackerInfos(std::vector<TrackerInfo>& infos) {
  std::ranges::sort(infos, [](const TrackerInfo& a, const TrackerInfo& b) {
    // The id as the last key makes the result independent of the input order, which the comparison
    // in Set relies on to recognise an unchanged poll.
    const int64_t ta = a.upload + a.download, tb = b.upload + b.download;
    if (ta != tb) return ta > tb;
    if (a.start != b.start) return a.start > b.start;
    return a.id < b.id;
  });
}

void TrackerInfoListController::setTrackerInfos(std::vector<TrackerInfo> infos) {
  SortTrackerInfos(infos);
  TrackerInfosState next{std::move(infos), state_.keywords, state_.query, state_.autoScrollToEnd};
  Set(std::move(next));
}

void TrackerInfoListController::updateKeywords(std::vector<std::string> keywords) {
  TrackerInfosState next = state_;
  next.keywords = std::move(keywords);
  Set(std::move(next));
}

void TrackerInfoListController::search(std::string query) {
  TrackerInfosState next = state_;
  next.query = std::move(query);
  Set(std::move(next));
}

void TrackerInfoListController::Set(TrackerInfosState next) {
  if (next == state_) return;
  // Stored before the listener runs, so a listener that calls state() or filtered() sees the new
  // state.
  state_ = std::move(next);
  if (listener_) listener_(state_);
}

}  // namespace zelk::app::settings_pages
