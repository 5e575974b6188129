// The helper's four routes and the rejection mapping, as one request handler for the server
// loop. Ping, start and stop each run as one job on the blocking pool, so that hashing,
// process creation and termination waits never block the connection-serving tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "helper/service/hub/managed_core.h"
#include "helper/service/hub/protocol.h"

namespace zelk::hub {

class HelperRoutes {
 public:
  explicit HelperRoutes(std::shared_ptr<CoreSupervisor> core) : core_(std::move(core)) {}

  // Every request gets a reply: a route's, or the rejection's.
  boost::asio::awaitable<HttpResponse> Handle(HttpRequest request);

  boost::asio::awaitable<HttpResponse> ping_request(PingParams params);
  boost::asio::awaitable<HttpResponse> start_request(StartParams params);
  boost::asio::awaitable<HttpResponse> stop_request(StopParams params);
  HttpResponse get_logs();

  // The jobs themselves, run on a blocking thread.
  HttpResponse PingJob(const PingParams& params);
  HttpResponse StartJob(const StartParams& params);
  HttpResponse StopJob(const StopParams& params);

  CoreSupervisor& Core() { return *core_; }

 private:
  std::shared_ptr<CoreSupervisor> core_;
};

}  // namespace zelk::hub
