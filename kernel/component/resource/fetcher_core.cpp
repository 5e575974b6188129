/*
 * Loads a provider's content and keeps it fresh. Initial tries the local file, then the bundle,
 * then the vehicle, and starts either a timed pull loop or a file watcher, both of which end in
 * UpdateWithLog. Content from any source goes through LoadBuf on a blocking worker, where one
 * mutex covers the hash check, parsing, the file write and the callback. Close cancels ctx_, which
 * ends the loop and is also passed to vehicle reads.
 */
#include "kernel/component/resource/fetcher_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resource/vehicle.h"

namespace zelk::resource {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace cp = api::provider;
using cp::VehicleType;

namespace {

constexpr std::chrono::milliseconds kSettle{100};

// Time since t; the largest duration for the zero time.
Duration Age(WallTime t) {
  // An unknown time thus counts as older than any normal interval, which makes the content due for
  // a refresh.
  if (t == WallTime{}) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - t);
}

}  // namespace

// Nothing is read until the opener is called. A file without a readable modification time gets the
// zero time, which Age treats as overdue.
BundleOpener BundleAt(std::string path) {
  return [path]() -> Result<BundleFile> {
    auto bytes = ReadFile(path, static_cast<size_t>(kMaxDocumentSize));
    if (!bytes) return Fail(bytes.error());
    return BundleFile{std::move(*bytes), ModTime(path).value_or(WallTime{})};
  };
}

// The back-off's third argument is capped by the interval so that it never exceeds the fourth: an
// interval of 3 s gives 3 s and 3 s, one hour gives 10 s and one hour.
FetcherCore::FetcherCore(std::string name, Duration interval, cp::VehiclePtr vehicle, BundleOpener bundle,
                         Parser parser, OnUpdate onUpdate)
    : name_(std::move(name)),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      interval_(interval),
      parser_(std::move(parser)),
      on_update_(std::move(onUpdate)),
      backoff_(2, false, std::min<Duration>(interval, std::chrono::seconds(10)), interval) {
  // The context descends from the background one, not from a caller's, so it lasts until Close.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

FetcherCore::~FetcherCore() { Close(); }

WallTime FetcherCore::UpdatedAt() const {
  std::lock_guard lock(load_mu_);
  return updated_at_;
}

void FetcherCore::SetUpdatedAt(WallTime t) {
  std::lock_guard lock(load_mu_);
  updated_at_ = t;
}

Result<FetcherCore::Loaded> FetcherCore::LoadBuf(const std::optional<std::string>& bytes, utils::HashType hash,
                                                 bool writeFile) {
  std::lock_guard lock(load_mu_);
  const WallTime now = std::chrono::system_clock::now();
  if (hash == hash_) {
    // Touching the file records the refresh on disk; InitialFromLocal reads that time at the next
    // start to judge the copy's age.
    if (writeFile) TouchFile(vehicle_->Path(), now);
    updated_at_ = now;
    backoff_.Reset();
    return Loaded{{}, true};
  }
  // There are no bytes when the vehicle reported no change. If hash_ differs all the same, for
  // example because a SideUpdate finished during the read, there is nothing to parse and the state
  // stays as it is.
  if (!bytes) return Loaded{{}, true};
  auto content = parser_(*bytes);
  if (!content) {
    // hash_ and updated_at_ keep their old values, so the same bytes are parsed again at the next
    // load instead of being skipped as unchanged.
    backoff_.AddAttempt();
    return Fail(content.error());
  }
  backoff_.Reset();
  if (writeFile) {
    // Writing comes before the new hash is stored: if it fails, the callback does not run and the
    // next load tries the content again.
    if (auto w = vehicle_->Write(*bytes); !w) return Fail(w.error());
  }
  updated_at_ = now;
  hash_ = hash;
  // The callback must copy what it wants to keep, since Fetcher later moves the value out of this
  // same shared object.
  if (on_update_) on_update_(*content);
  return Loaded{std::move(*content), false};
}

netio::Task<Result<FetcherCore::Loaded>> FetcherCore::LoadOnPool(std::optional<std::string> bytes, utils::HashType hash,
                                                                 bool writeFile) {
  auto self = shared_from_this();
  // Capturing bytes by reference works because it lives in this coroutine's frame, which stays
  // suspended until the worker is done; self keeps the object alive meanwhile.
  co_return co_await RunBlocking([self, &bytes, hash, writeFile] { return self->LoadBuf(bytes, hash, writeFile); });
}

netio::Task<Result<FetcherCore::Loaded>> FetcherCore::Update() {
  auto self = shared_from_this();
  utils::HashType old;
  {
    // The lock covers only the copy of the hash and is released before the read suspends.
    std::lock_guard lock(load_mu_);
    old = hash_;
  }
  auto read = co_await vehicle_->Read(ctx_, old);
  if (!read) {
    backoff_.AddAttempt();
    co_return Fail(read.error());
  }
  std::optional<std::string> bytes;
  if (!read->NotModified) bytes = std::move(read->Bytes);
  // A file vehicle's path is the source itself, so it is not written back; doing so would change
  // the very file being watched.
  co_return co_await LoadOnPool(std::move(bytes), read->Hash, vehicle_->Type() != VehicleType::File);
}

netio::Task<Result<FetcherCore::Loaded>> FetcherCore::SideUpdate(std::string bytes) {
  auto self = shared_from_this();
  // The hash has to be taken before bytes is moved away.
  auto hash = utils::MakeHash(bytes);
  co_return co_await LoadOnPool(std::move(bytes), hash, true);
}

// nullopt tells Initial to try the next source; a Result, even a failed one, settles the start.
netio::Task<std::optional<Result<AnyContent>>> FetcherCore::InitialFromLocal(asio::any_io_executor ex) {
  std::string path = vehicle_->Path();
  auto local = co_await RunBlocking([path]() -> std::optional<std::pair<std::string, WallTime>> {
    if (!FileExists(path)) return std::nullopt;
    auto bytes = ReadFile(path, static_cast<size_t>(kMaxDocumentSize));
    if (!bytes) return std::nullopt;
    return std::pair(std::move(*bytes), ModTime(path).value_or(WallTime{}));
  });
  if (!local) co_return std::nullopt;
  auto hash = utils::MakeHash(local->first);
  // No write here: the content came from this file, and a touch or write would lose the
  // modification time used below.
  auto loaded = co_await LoadOnPool(std::move(local->first), hash, false);
  // LoadBuf has just set the time to now; the file's own time replaces it so that the age is real.
  // With an interval of one hour, a copy three hours old forces a refresh.
  SetUpdatedAt(local->second);
  if (!loaded) co_return std::nullopt;
  if (auto started = StartPullLoop(Age(local->second) > interval_, ex); !started) {
    co_return Result<AnyContent>(Fail(started.error()));
  }
  co_return Result<AnyContent>(std::move(loaded->Content));
}

netio::Task<std::optional<Result<AnyContent>>> FetcherCore::InitialFromBundle(asio::any_io_executor ex) {
  if (!bundle_) co_return std::nullopt;
  auto opener = bundle_;
  auto file = co_await RunBlocking([opener] { return opener(); });
  if (!file) {
    log::Warnln("[Provider] {} read bundle file error: {}", name_, file.error().Message());
    co_return std::nullopt;
  }
  auto hash = utils::MakeHash(file->Content);
  // Writing the bundle's content to the vehicle's path gives the next start a local copy.
  auto loaded = co_await LoadOnPool(std::move(file->Content), hash, true);
  SetUpdatedAt(file->ModTime);
  if (!loaded) {
    log::Warnln("[Provider] {} read bundle file error: {}", name_, loaded.error().Message());
    co_return std::nullopt;
  }
  log::Infoln("[Provider] {} extract successful from bundle file", name_);
  if (auto started = StartPullLoop(Age(file->ModTime) > interval_, ex); !started) {
    co_return Result<AnyContent>(Fail(started.error()));
  }
  co_return Result<AnyContent>(std::move(loaded->Content));
}

netio::Task<Result<AnyContent>> FetcherCore::Initial() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (auto r = co_await InitialFromLocal(ex)) co_return std::move(*r);
  if (auto r = co_await InitialFromBundle(ex)) co_return std::move(*r);
  auto updated = co_await Update();
  // The loop or watcher starts before the update's result is checked, so a failed first download
  // is still retried later.
  if (auto started = StartPullLoop(false, ex); !started) co_return Fail(started.error());
  if (!updated) co_return Fail(updated.error());
  co_return std::move(updated->Content);
}

Result<void> FetcherCore::StartPullLoop(bool force, asio::any_io_executor ex) {
  asio::any_io_executor strand = NewStrandOf(ex);
  if (vehicle_->Type() != VehicleType::File) {
    // With a zero or negative interval nothing is scheduled, and content changes only through
    // explicit updates.
    if (interval_ > Duration::zero()) {
      asio::co_spawn(strand, PullLoopIfAlive(weak_from_this(), force), asio::detached);
    }
    return {};
  }
  // The watcher belongs to this object, so a strong pointer in its callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  fswatch::Options options;
  options.Paths = {vehicle_->Path()};
  options.Delay = kSettle;
  options.Callback = [weak, strand](const std::string&) {
    asio::co_spawn(strand, UpdateWithLogIfAlive(weak), asio::detached);
  };
  auto watcher = std::make_unique<fswatch::Watcher>(std::move(options));
  if (auto started = watcher->Start(); !started) return Fail(started.error());
  std::lock_guard lock(watcher_mu_);
  // Close cancels ctx_ before it takes this lock. Either it finds the watcher stored below, or
  // this check sees the cancellation, so a watcher cannot be left running.
  if (ctx_.Done()) {
    watcher->Close();
    return {};
  }
  watcher_ = std::move(watcher);
  return {};
}

// Failures can only shorten the wait: with a base of one hour and a back-off of 20 s the result is
// 20 s, and without failures it is the base.
Duration FetcherCore::NextDelay(Duration base) const {
  if (double n = backoff_.Attempt(); n > 0) {
    base = std::min<Duration>(base, std::chrono::duration_cast<Duration>(backoff_.ForAttempt(n)));
  }
  return base;
}

netio::Task<void> FetcherCore::UpdateWithLog() {
  auto self = shared_from_this();
  auto r = co_await Update();
  if (!r) {
    log::Warnln("[Provider] {} pull error: {}", name_, r.error().Message());
  } else if (r->Same) {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  } else {
    log::Infoln("[Provider] {}'s content update", name_);
  }
}

// Takes a weak pointer so that a loop spawned but not yet started does nothing if the object is
// already gone; once running, PullLoop holds a strong one.
netio::Task<void> FetcherCore::PullLoopIfAlive(std::weak_ptr<FetcherCore> weak, bool force) {
  if (auto self = weak.lock()) co_await self->PullLoop(force);
}

netio::Task<void> FetcherCore::UpdateWithLogIfAlive(std::weak_ptr<FetcherCore> weak) {
  if (auto self = weak.lock()) co_await self->UpdateWithLog();
}

netio::Task<void> FetcherCore::PullLoop(bool force) {
  auto self = shared_from_this();
  const Duration age = Age(UpdatedAt());
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    co_await UpdateWithLog();
  }
  // An interval of 60 minutes and an age of 45 leave 15 to wait. A time in the future, as after a
  // clock change, gives a full interval.
  Duration first = age >= interval_ ? Duration::zero() : age <= Duration::zero() ? interval_ : interval_ - age;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(NextDelay(first));
  for (;;) {
    // Whichever finishes first cancels the other. The extra Done check covers a timer that fires
    // just as the context ends.
    auto raced = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx_.Wait());
    if (raced.index() == 1 || ctx_.Done()) co_return;
    co_await UpdateWithLog();
    // Set after the update has finished, so the loop's own updates do not overlap.
    timer.expires_after(NextDelay(interval_));
  }
}

Result<void> FetcherCore::Close() {
  cancel_();
  std::unique_ptr<fswatch::Watcher> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    // Moving the watcher out lets it be closed without the lock, and makes a second Close, such as
    // the destructor's, find nothing to close.
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Close();
  return {};
}

}  // namespace zelk::resource
