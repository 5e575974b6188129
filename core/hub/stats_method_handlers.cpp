/*
 * Connects the statistics, log and country calls to their functions and sends back what those
 * return. Calls without a result of their own answer true once the work has returned. Most
 * handlers answer before they return, while the memory and country lookups go to safeGo and answer
 * from there. The statistics all come from the one default manager, so a traffic reset is seen by
 * later traffic calls.
 */
#include "core/hub/stats_method_handlers.h"

#include "core/common/log_stream.h"
#include "core/hub/connection_methods.h"
#include "core/hub/traffic_methods.h"
#include "core/method/dispatch.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::core {
namespace {

// Gives const access only; the handler that resets the statistics goes to DefaultManager() itself.
const statistic::Manager& manager() { return *statistic::DefaultManager(); }

}  // namespace

netio::Task<void> getConnectionsMethod(const MethodCall&, MethodResponse resp) {
  co_await resp.success(handleGetConnections(manager()));
}

netio::Task<void> closeConnectionsMethod(const MethodCall&, MethodResponse resp) {
  handleCloseConnections(manager());
  co_await resp.success(true);
}

netio::Task<void> resetConnectionsMethod(const MethodCall&, MethodResponse resp) {
  // Works on the resolver and leaves the statistics manager's tracked connections alone.
  resolver::ResetConnection();
  co_await resp.success(true);
}

netio::Task<void> closeConnectionMethod(const MethodCall&, MethodResponse resp, std::string id) {
  // The answer tells whether the id was found: false for one that is unknown or already closed.
  co_await resp.success(handleCloseConnection(manager(), id));
}

netio::Task<void> startLogMethod(const MethodCall&, MethodResponse resp) {
  handleStartLog();
  co_await resp.success(true);
}

netio::Task<void> stopLogMethod(const MethodCall&, MethodResponse resp) {
  handleStopLog();
  co_await resp.success(true);
}

netio::Task<void> getTrafficMethod(const MethodCall&, MethodResponse resp, bool onlyProxy) {
  co_await resp.success(handleGetTraffic(manager(), onlyProxy));
}

netio::Task<void> getTotalTrafficMethod(const MethodCall&, MethodResponse resp, bool onlyProxy) {
  co_await resp.success(handleGetTotalTraffic(manager(), onlyProxy));
}

netio::Task<void> resetTrafficMethod(const MethodCall&, MethodResponse resp) {
  statistic::DefaultManager()->ResetStatistic();
  co_await resp.success(true);
}

netio::Task<void> getMemoryMethod(const MethodCall&, MethodResponse resp) {
  safeGo(resp, [resp]() -> netio::Task<void> {
    co_await MethodResponse(resp).success(statistic::DefaultManager()->Memory());
  });
  co_return;
}

netio::Task<void> getCountryCodeMethod(const MethodCall&, MethodResponse resp, std::string address) {
  // `address` is copied into the lambda because this handler may end before the lookup does.
  safeGo(resp, [resp, address]() -> netio::Task<void> {
    co_await MethodResponse(resp).success(handleGetCountryCode(address));
  });
  co_return;
}

}  // namespace zelk::core
