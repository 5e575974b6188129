/*
 * Keeps the kernel clock's offset up to date from a time server. ReCreateNTPService stops the
 * service started last and, if the settings allow, starts a new one, whose loopUpdate runs on a
 * strand and calls update once per tick. update queries the server, stores the offset and, if
 * asked, hands the server's time to the system clock setter. Stop merely cancels the context that
 * the loop, its wait and its queries share; the task then ends by itself.
 */
#include "kernel/ntp/service/service.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/proxydialer/proxydialer.h"
#include "kernel/ntp/clock.h"
#include "kernel/ntp/service/duration_text.h"
#include "kernel/ntp/service/query.h"

namespace zelk::ntp::service {
namespace {

using std::chrono::system_clock;
using namespace boost::asio::experimental::awaitable_operators;

constexpr int kAttempts = 3;

// "2024-05-01 12:34:56 +0800" in the local time zone.
std::string LocalTimeText(system_clock::time_point t) {
  const time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char text[64];
  const size_t n = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(text, n);
}

// Held for the whole replacement, so two callers at once cannot both start a service and lose
// track of one.
std::mutex recreate_mu;
std::shared_ptr<Service> last_started;  // guarded by recreate_mu

}  // namespace

Result<void> setSystemTime(system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t usec = (ns % 1'000'000'000) / 1000;
  // A time before 1970 leaves a negative rest, while settimeofday wants microseconds from 0 to
  // 999'999: -0.25 s becomes -1 s and 750'000 µs.
  if (usec < 0) {
    usec += 1'000'000;
    secs -= 1;
  }
  const timeval tv{static_cast<time_t>(secs), static_cast<suseconds_t>(usec)};
  if (settimeofday(&tv, nullptr) != 0) return Fail(Error(std::strerror(errno)));
  return {};
}

Service::Service(boost::asio::any_io_executor ex, std::string server, std::shared_ptr<api::Dialer> dialer,
                 Duration interval, bool syncSystemTime, SetSystemTimeFn setTime)
    : ex_(std::move(ex)),
      server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      sync_system_time_(syncSystemTime),
      set_time_(std::move(setTime)) {
  // Made here rather than in Start, so a Stop that comes before the task first runs is still seen
  // and no query is sent.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", sync_system_time_);
  // The shared pointer passed along keeps the service alive until the loop ends, even after
  // last_started has moved on. The service must therefore be owned by a shared_ptr before Start is
  // called.
  boost::asio::co_spawn(boost::asio::make_strand(ex_), loopUpdate(shared_from_this()), boost::asio::detached);
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
}

netio::Task<void> Service::loopUpdate(std::shared_ptr<Service> self) {
  boost::asio::steady_timer ticker(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  while (!ctx_.Done()) {
    if (auto r = co_await update(); !r) log::Warnln("Sync time failed: {}", r.error());
    // Ticks keep their period whatever a query took; one that was missed is skipped.
    const auto now = Clock::now();
    // With a 30 s interval and a query that took 70 s, next moves from 0 to 90. The loop ends only
    // for an interval above 0, and ReCreateNTPService turns the others away.
    do next += interval_;
    while (next <= now);
    ticker.expires_at(next);
    // Whichever finishes first ends the wait, so Stop need not sit out the interval.
    co_await (ticker.async_wait(boost::asio::use_awaitable) || ctx_.Wait());
  }
  SetOffset(std::chrono::nanoseconds(0));
}

netio::Task<Result<void>> Service::update() {
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto r = co_await Query(ctx_, dialer_, server_);
    if (!r) {
      // A query cut off by Stop counts as success, which avoids a failure warning and further
      // attempts.
      if (ctx_.Done()) co_return Result<void>{};
      last = r.error();
      // The next attempt follows at once; the pause is between ticks, not between attempts.
      continue;
    }
    const auto offset = r->offset;
    if (offset.count() > 0) {
      log::Infoln("System clock is behind NTP time by {}", DurationText(offset));
    } else if (offset.count() < 0) {
      log::Infoln("System clock is ahead of NTP time by {}", DurationText(-offset));
    }
    SetOffset(offset);
    if (sync_system_time_) {
      if (auto set = set_time_(r->time); !set) {
        log::Errorln("Write time to system: {}", set.error());
        // After one failed write, later ticks still update the offset but no longer try the system
        // clock, so the error is logged once.
        sync_system_time_ = false;
      } else {
        log::Infoln("Sync system time success: {}", LocalTimeText(r->time));
      }
    }
    co_return Result<void>{};
  }
  // Reached only when each attempt failed, so last holds a real error.
  co_return Fail(std::move(last));
}

void ReCreateNTPService(boost::asio::any_io_executor ex, std::string server, int interval, std::string dialerProxy,
                        api::TunnelPtr tunnel, bool syncSystemTime) {
  std::lock_guard lock(recreate_mu);
  // Comes before the settings are checked, which is how an empty server or an interval of 0
  // switches the service off.
  if (last_started) last_started->Stop();
  if (server.empty() || interval <= 0) return;
  std::shared_ptr<api::Dialer> dialer;
  if (!dialerProxy.empty()) {
    dialer = proxydialer::NewByName(std::move(dialerProxy), std::move(tunnel));
  } else {
    dialer = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  }
  last_started = std::make_shared<Service>(std::move(ex), std::move(server), std::move(dialer),
                                           std::chrono::minutes(interval), syncSystemTime);
  last_started->Start();
}

}  // namespace zelk::ntp::service
