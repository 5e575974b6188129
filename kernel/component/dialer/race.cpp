/*
 * Dials a list of resolved addresses and returns one connection or the joined errors. The
 * concurrent strategies spawn detached tasks that deliver their results to a shared Collector,
 * while the caller pulls events from it in a loop. Tasks and caller own the Collector jointly, so
 * an attempt that loses can still deliver after the caller has returned. The dual-stack race runs
 * the given strategy once per family and uses a timer tick to decide when a secondary connection
 * is accepted.
 */
#include "kernel/component/dialer/race.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/fault.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::dialer {
namespace asio = boost::asio;
namespace {

struct Outcome {
  Result<netio::ConnPtr> result;
  bool primary = true;
};

enum class Event { kResult, kTick, kClosed };

void CloseConn(const Result<netio::ConnPtr>& r) {
  // A successful result can still hold a null pointer, hence the second test.
  if (r && *r) (void)(*r)->Close();
}

// The results of a fixed number of dial tasks, taken one at a time by the caller. Once the
// caller has finished, results still queued or arriving later are closed.
class Collector {
 public:
  explicit Collector(int expected) : remaining_(expected) {}

  void Deliver(Outcome o) {
    std::shared_ptr<notify::Waker> w;
    bool late = false;
    {
      std::lock_guard lock(mu_);
      --remaining_;
      if (finished_) {
        late = true;
      } else {
        queue_.push_back(std::move(o));
        // Taking the waiter out under the lock means a later delivery does not wake it again; the
        // result stays queued until Next collects it.
        w = std::move(waiter_);
      }
    }
    // Closing and waking happen after the lock is released, so neither runs other code while mu_
    // is held.
    if (late) CloseConn(o.result);
    if (w) w->Wake(0);
  }

  void Finish() {
    std::deque<Outcome> left;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      left.swap(queue_);
    }
    for (auto& o : left) CloseConn(o.result);
  }

  // Waits for a result, the tick or the end. Queued results come first, even when the tick has
  // already passed, and kClosed is given only once the queue is drained and no task is
  // outstanding, or when the wait is cancelled. A wake by Deliver only loops back to look at the
  // queue again.
  netio::Task<std::pair<Event, std::optional<Outcome>>> Next(std::optional<TimePoint> tick) {
    for (;;) {
      std::shared_ptr<notify::Waker> w;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          Outcome o = std::move(queue_.front());
          queue_.pop_front();
          co_return std::pair(Event::kResult, std::optional<Outcome>(std::move(o)));
        }
        if (remaining_ == 0) co_return std::pair(Event::kClosed, std::optional<Outcome>());
        // Registered under the same lock as the queue check, so a delivery cannot slip in between
        // and go unnoticed.
        w = waiter_ = notify::Waker::Make();
      }
      TimerHandle timer;
      if (tick) timer = AfterFuncAt(*tick, [w] { w->Wake(1); });
      const int won = co_await w->Wait();
      timer.Stop();
      {
        std::lock_guard lock(mu_);
        if (waiter_ == w) waiter_.reset();
      }
      if (won == 1) co_return std::pair(Event::kTick, std::optional<Outcome>());
      if (won == notify::kCanceled) co_return std::pair(Event::kClosed, std::optional<Outcome>());
    }
  }

 private:
  std::mutex mu_;
  std::deque<Outcome> queue_;
  int remaining_;
  bool finished_ = false;
  // Set only while Next waits. There is a single slot, so one caller at a time may use Next.
  std::shared_ptr<notify::Waker> waiter_;
};

// Ends the collection on every way out of the caller.
struct FinishOnExit {
  std::shared_ptr<Collector> c;
  ~FinishOnExit() { c->Finish(); }
};

// Parameters are taken by value because the detached task can outlive the strategy call that
// spawned it.
netio::Task<void> RunOne(std::shared_ptr<Collector> c, AddrDialFn dial, netio::IPAddr ip) {
  auto r = co_await dial(ip);
  c->Deliver(Outcome{std::move(r), true});
}

netio::Task<void> RunFamily(std::shared_ptr<Collector> c, Strategy strategy, std::vector<netio::IPAddr> ips,
                            AddrDialFn dial, bool primary) {
  auto r = co_await strategy(std::move(ips), std::move(dial));
  c->Deliver(Outcome{std::move(r), primary});
}

void Spawn(const asio::any_io_executor& ex, netio::Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    // Nobody awaits the spawned task, so an exception is logged here.
    if (e) LogFault("[Dialer] dial task", e);
  });
}

}  // namespace

Error ErrNoIPAddress() { return Error("no ip address"); }

Error JoinErrors(std::vector<Error> errs) {
  // A lone error is returned unwrapped and keeps its own text and identity.
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

netio::Task<Result<netio::ConnPtr>> serialDialContext(std::vector<netio::IPAddr> ips, AddrDialFn dial) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dial(ip);
    if (r) co_return r;
    errs.push_back(std::move(r.error()));
  }
  co_return Fail(JoinErrors(std::move(errs)));
}

netio::Task<Result<netio::ConnPtr>> parallelDialContext(std::vector<netio::IPAddr> ips, AddrDialFn dial) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await dial(ips.front());
  auto c = std::make_shared<Collector>(static_cast<int>(ips.size()));
  FinishOnExit finish{c};
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ip : ips) Spawn(ex, RunOne(c, dial, ip));
  std::vector<Error> errs;
  for (;;) {
    auto [ev, o] = co_await c->Next(std::nullopt);
    if (ev != Event::kResult) break;
    // Leaving runs finish, which closes the other addresses' connections, both queued and still to
    // come.
    if (o->result) co_return std::move(o->result);
    errs.push_back(std::move(o->result.error()));
  }
  co_return Fail(JoinErrors(std::move(errs)));
}

netio::Task<Result<netio::ConnPtr>> dualStackDialContext(Strategy strategy, std::vector<netio::IPAddr> ips,
                                                         AddrDialFn dial, int prefer) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  // One family (a literal address, most often): the list goes on as it is.
  const bool allV4 = std::all_of(ips.begin(), ips.end(), [](const netio::IPAddr& ip) { return ip.is_v4(); });
  const bool allV6 = std::none_of(ips.begin(), ips.end(), [](const netio::IPAddr& ip) { return ip.is_v4(); });
  // With one family, prefer and the tick play no part.
  if (allV4 || allV6) co_return co_await strategy(std::move(ips), std::move(dial));
  std::vector<netio::IPAddr> v4, v6;
  for (const auto& ip : ips) (ip.is_v4() ? v4 : v6).push_back(ip);

  // Two results, one per family, however many addresses each has.
  auto c = std::make_shared<Collector>(2);
  FinishOnExit finish{c};
  auto ex = co_await asio::this_coro::executor;
  TimePoint tick = Clock::now() + kFallbackTick;
  // prefer 4 gives true for IPv4 and false for IPv6, 6 the reverse, and 0 gives true for both, so
  // the first success wins.
  Spawn(ex, RunFamily(c, strategy, std::move(v4), dial, prefer != 6));
  Spawn(ex, RunFamily(c, strategy, std::move(v6), dial, prefer != 4));

  std::deque<Error> errs;
  netio::ConnPtr held;  // a secondary connection, returned at a tick
  for (;;) {
    auto [ev, o] = co_await c->Next(tick);
    if (ev == Event::kTick) {
      tick += kFallbackTick;
      // With prefer 4, an IPv6 connection made at 50 ms is held until 300 ms. If IPv4 connects at
      // 120 ms it wins and the held one is closed; if IPv4 fails at 120 ms, kClosed ends the loop
      // and the held one is returned then. One made at 350 ms waits for the tick at 600 ms.
      if (held) co_return held;
      continue;
    }
    if (ev == Event::kClosed) break;
    if (!o->result) {
      Error e = Errorf("connect failed: {}", o->result.error());
      if (o->primary) {
        // The primary family's error leads the joined text, whichever family failed first.
        errs.push_front(std::move(e));
      } else {
        errs.push_back(std::move(e));
      }
      continue;
    }
    if (o->primary) {
      if (held) (void)held->Close();
      co_return std::move(o->result);
    }
    if (held) (void)held->Close();
    held = *o->result;
  }
  if (held) co_return held;
  co_return Fail(JoinErrors(std::vector<Error>(errs.begin(), errs.end())));
}

}  // namespace zelk::dialer
