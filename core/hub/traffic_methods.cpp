#include "core/hub/traffic_methods.h"

#include <atomic>

#include "kernel/api/path.h"
#include "kernel/component/mmdb/mmdb.h"

namespace zelk::core {
namespace {

Json traffic(std::pair<int64_t, int64_t> upDown) { return Json{{"up", upDown.first}, {"down", upDown.second}}; }

}  // namespace

Json handleGetTraffic(const statistic::Manager& manager, bool onlyProxy) {
  return traffic(manager.NowTraffic(onlyProxy));
}

Json handleGetTotalTraffic(const statistic::Manager& manager, bool onlyProxy) {
  return traffic(manager.TotalTraffic(onlyProxy));
}

std::string handleGetCountryCode(const std::string& address) {
  auto ip = netio::ParseIP(address);
  if (!ip) return {};
  // The first load of a database that does not open would end the process: a missing or
  // broken file answers "no code" instead.
  static std::atomic<bool> opened{false};
  if (!opened.load() && !mmdb::Verify(api::Path().MMDB())) return {};
  auto reader = mmdb::IPInstance();
  opened.store(true);
  if (!reader) return {};
  auto codes = reader->LookupCode(*ip);
  return codes.empty() ? std::string() : codes.front();
}

}  // namespace zelk::core
