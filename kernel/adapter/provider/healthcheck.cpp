/*
 * Runs URL tests over a list of proxies, on demand through Check or repeatedly through Process. A
 * check passes through single_do_, then tests the own URL and each registered one; Execute starts
 * a task per matching proxy, and all tasks of a check share one TaskGroup for the limit and the
 * final wait. Two mutexes guard the proxy list and the registrations; both are copied out under
 * the lock, so no lock is held while a coroutine is suspended. Coroutines keep the checker alive
 * through shared_from_this, so it must be owned by a shared_ptr.
 */
#include "kernel/adapter/provider/healthcheck.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/regexp/regexp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::adapter::provider {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Strips ASCII whitespace from both ends; a text of nothing but whitespace gives an empty string.
std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The steady clock keeps changes of the wall clock from making a touch look older or newer than it
// is.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds the backquote-separated pieces of a filter text.
void AddFilters(std::set<std::string>& filters, std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return;
  // Pieces are trimmed and empty ones dropped, since an empty alternative would match every name.
  // " HK ``  " is trimmed to "HK ``", splits into "HK ", "" and "", and adds just HK.
  size_t start = 0;
  for (;;) {
    size_t end = trimmed.find('`', start);
    // For the last piece end is npos; the huge length is cut by substr to what remains.
    std::string piece = Trim(std::string_view(trimmed).substr(start, end - start));
    if (!piece.empty()) filters.insert(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

// Tasks of one check: at most kMaxConcurrent run at once; Wait returns when all ended.
struct HealthCheck::TaskGroup {
  AsyncSemaphore slots{kMaxConcurrent};
  std::atomic<int> pending{1};  // the spawner holds one until it waits
  std::pair<Context, CancelFunc> done = WithCancel(Context::Background());

  void Finish() {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. The
    // spawner's own hold keeps early finishers from ending the group while tests are still being
    // started.
    if (pending.fetch_sub(1) == 1) done.second();
  }
  netio::Task<void> Wait() {
    Finish();
    co_await done.first.Wait();
  }
};

HealthCheck::HealthCheck(std::vector<ProxyPtr> proxies, std::string url, std::chrono::milliseconds timeout,
                         std::chrono::seconds interval, bool lazy, StatusRanges expectedStatus)
    : url_(std::move(url)),
      lazy_(lazy),
      expected_status_(std::move(expectedStatus)),
      timeout_(timeout),
      interval_(interval),
      proxies_(std::move(proxies)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

HealthCheck::~HealthCheck() = default;

HealthCheckPtr NewHealthCheck(std::vector<ProxyPtr> proxies, std::string url, uint32_t timeout, unsigned interval,
                              bool lazy, StatusRanges expectedStatus) {
  if (timeout == 0) timeout = 5000;
  if (url.empty()) {
    // With the interval at zero, a later registration can still supply one.
    interval = 0;
    expectedStatus = StatusRanges{};
  }
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), std::chrono::milliseconds(timeout),
                                       std::chrono::seconds(interval), lazy, std::move(expectedStatus));
}

std::chrono::seconds HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void HealthCheck::SetProxies(std::vector<ProxyPtr> proxies) {
  std::lock_guard lock(proxies_mu_);
  proxies_ = std::move(proxies);
}

std::vector<ProxyPtr> HealthCheck::Proxies() const {
  std::lock_guard lock(proxies_mu_);
  return proxies_;
}

void HealthCheck::Touch() { last_touch_.store(NowNanos()); }

bool HealthCheck::TouchedWithin(std::chrono::seconds interval) const {
  int64_t last = last_touch_.load();
  if (last == 0) return false;
  return std::chrono::nanoseconds(NowNanos() - last) < interval;
}

void HealthCheck::Close() { cancel_(); }

netio::Task<void> HealthCheck::Process() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Read once, so an interval registered later does not change a running loop. It must be above
  // zero, or the catch-up at the end of the loop would never pass now.
  const auto interval = Interval();
  // The first check runs beside the loop, so the first tick is not delayed by it, and it ignores
  // lazy_.
  asio::co_spawn(NewStrandOf(ex), Check(), asio::detached);
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    ticker.expires_at(next);
    // Whichever wait ends first cancels the other. as_tuple turns the timer's cancellation into a
    // value instead of an exception.
    auto raced = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    if (raced.index() == 1 || ctx_.Done()) co_return;
    if (lazy_ && !TouchedWithin(interval)) {
      log::Debugln("Skip once health check because we are lazy");
    } else {
      co_await Check();
    }
    // Ticks that passed during the check are dropped.
    auto now = std::chrono::steady_clock::now();
    // Deadlines stay on the original grid. With a 1 s interval, a tick at 10 s and a check that
    // ends at 12.5 s, next moves over 11 and 12 to 13.
    next += interval;
    while (next <= now) next += interval;
  }
}

netio::Task<void> HealthCheck::Check() {
  auto self = shared_from_this();
  // Returning before single_do_ keeps an empty list from using up its one-second window, so a list
  // set right afterwards can be checked at once.
  if (Proxies().empty()) co_return;
  co_await single_do_.Do([self]() -> netio::Task<Result<bool>> {
    co_await self->CheckBody();
    co_return true;
  });
}

netio::Task<void> HealthCheck::CheckBody() {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  auto group = std::make_shared<TaskGroup>();
  co_await Execute(group, url_, id, expected_status_, {});
  std::map<std::string, ExtraOption> extra;
  {
    // A URL registered while the check runs is tested from the next check on.
    std::lock_guard lock(mu_);
    extra = extra_;
  }
  for (auto& [url, option] : extra) {
    co_await Execute(group, url, id, option.expectedStatus, option.filters);
  }
  co_await group->Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
}

// Returns once the last test is started, not finished; CheckBody waits for the ends through the
// group.
netio::Task<void> HealthCheck::Execute(std::shared_ptr<TaskGroup> group, std::string url, std::string id,
                                       StatusRanges expected, std::set<std::string> filters) {
  url = Trim(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  std::optional<regexp::Regexp> pattern;
  if (!filters.empty()) {
    std::string joined;
    // HK and JP become HK|JP. One invalid piece spoils the joined pattern, and this URL is then
    // skipped for the check.
    for (const auto& f : filters) joined += (joined.empty() ? "" : "|") + f;
    auto compiled = regexp::Regexp::Compile(joined);
    if (!compiled) {
      log::Warnln("Health Check filter {} is invalid: {}", joined, compiled.error().Message());
      co_return;
    }
    pattern = std::move(*compiled);
  }
  auto ex = co_await asio::this_coro::executor;
  for (const auto& proxy : Proxies()) {
    if (pattern && !pattern->MatchString(proxy->Name())) continue;
    // The slot is taken before the task exists, so waiting happens here and not in spawned tasks.
    // pending must grow before the spawn, or Wait could return too early.
    co_await group->slots.Acquire();
    group->pending.fetch_add(1);
    // The lambda captures nothing: its closure is gone while the coroutine still runs, whereas
    // parameters live in the coroutine's frame.
    auto test = [](std::shared_ptr<HealthCheck> self, std::shared_ptr<TaskGroup> group, ProxyPtr proxy, std::string url,
                   std::string id, StatusRanges expected) -> netio::Task<void> {
      {
        // The timeout starts after the slot was obtained, so queueing does not count against it.
        // Deriving it from ctx_ lets Close end the test.
        auto [ctx, release] = WithTimeout(self->ctx_, self->timeout_);
        log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy->Name(), url, id);
        (void)co_await proxy->URLTest(ctx, url, expected);
        log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", proxy->Name(), url,
                     proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
      }
      group->slots.Release();
      group->Finish();
    };
    asio::co_spawn(NewStrandOf(ex), test(shared_from_this(), group, proxy, url, id, expected), asio::detached);
  }
}

void HealthCheck::RegisterHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter,
                                          unsigned interval) {
  url = Trim(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  // The first nonzero interval stays; later registrations cannot change it.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(interval);
  auto it = extra_.find(url);
  if (it != extra_.end()) {
    // Only the filters are pooled; the later status ranges are dropped. Adding a filter to a URL
    // registered without one narrows it to the matching names.
    AddFilters(it->second.filters, filter);
    log::Debugln("health check url: {} exists", url);
    return;
  }
  ExtraOption option{std::move(expectedStatus), {}};
  AddFilters(option.filters, filter);
  extra_.emplace(std::move(url), std::move(option));
}

}  // namespace zelk::adapter::provider
