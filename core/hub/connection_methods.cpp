/*
 * Answers the connection screen from the manager's tracked connections: a JSON snapshot, a walk
 * that closes each tracker whatever Close returns, and a close by id that gives false when Get
 * finds none.
 */
#include "core/hub/connection_methods.h"

namespace zelk::core {

Json handleGetConnections(const statistic::Manager& manager) {
  Json out;
  statistic::to_json(out, manager.Snapshot());
  return out;
}

void handleCloseConnections(const statistic::Manager& manager) {
  manager.Range([](const statistic::TrackerPtr& tracker) {
    (void)tracker->Close();
    return true;
  });
}

bool handleCloseConnection(const statistic::Manager& manager, const std::string& id) {
  auto tracker = manager.Get(id);
  if (!tracker) return false;
  (void)tracker->Close();
  return true;
}

}  // namespace zelk::core
