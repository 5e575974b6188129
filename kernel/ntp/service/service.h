// The NTP time service: queries a time server at a fixed interval, keeps the kernel clock's
// offset (kernel/ntp/clock.h) and optionally writes the server's time into the system clock.
// The configuration apply replaces it with ReCreateNTPService every time it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/context/context.h"

namespace zelk::ntp::service {

// Sets the system clock; fails with the system's error (for example without the privilege).
using SetSystemTimeFn = std::function<Result<void>(std::chrono::system_clock::time_point)>;
Result<void> setSystemTime(std::chrono::system_clock::time_point t);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // server: "host:port". The service's task runs on a strand of ex.
  Service(boost::asio::any_io_executor ex, std::string server, std::shared_ptr<api::Dialer> dialer, Duration interval,
          bool syncSystemTime, SetSystemTimeFn setTime = setSystemTime);

  // Starts the task: a query now, then one per interval, until Stop.
  void Start();
  // Ends the task without waiting for it; its end resets the offset to 0.
  void Stop();

 private:
  netio::Task<void> loopUpdate(std::shared_ptr<Service> self);
  // Up to three queries in a row; the last error when all fail.
  netio::Task<Result<void>> update();

  boost::asio::any_io_executor ex_;
  std::string server_;
  std::shared_ptr<api::Dialer> dialer_;
  Duration interval_;
  Context ctx_;
  CancelFunc cancel_;
  bool sync_system_time_;  // read and cleared by the task only
  SetSystemTimeFn set_time_;
};

// Stops the service started last, then starts a new one unless server is empty or the
// interval (minutes) is not positive. A non-empty dialerProxy names the proxy or group of the
// tunnel that the queries go through.
void ReCreateNTPService(boost::asio::any_io_executor ex, std::string server, int interval, std::string dialerProxy,
                        api::TunnelPtr tunnel, bool syncSystemTime);

}  // namespace zelk::ntp::service
