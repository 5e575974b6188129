#include "app/providers/core_lists.h"

#include "app/common/utils/sensitive.h"

namespace zelk::app {

const ui::store::NotifierProvider<Logs> logsProvider{"logsProvider"};
const ui::store::NotifierProvider<Requests> requestsProvider{"requestsProvider"};

void Logs::addLog(const Log& log) {
  if (!mounted()) return;
  Log masked{log.logLevel, ui::filterSensitiveDomains(log.payload), log.dateTime};
  auto shared = value();  // shares the items: append adds to them and gives the next version
  setValue(shared.append(std::move(masked)));
}

void Requests::addRequests(std::vector<TrackerInfo> requests) {
  if (!mounted() || requests.empty()) return;
  auto shared = value();
  TrackerInfo last = std::move(requests.back());
  requests.pop_back();
  for (auto& r : requests) shared.add(std::move(r));
  setValue(shared.append(std::move(last)));
}

}  // namespace zelk::app
