/*
 * Brings one core process to the state last asked for. Submit numbers each command, stores it in
 * pending_ and latest_, and wakes waits through change_; Worker passes the newest command to
 * Reconcile, which stops or starts a session, and then completes the commands that step has
 * settled. Any co_await may let a newer command or a transport event in, so long steps check
 * latest_ again afterwards. A lease whose exit was not confirmed stays in unconfirmed_ and is
 * stopped again before another process is launched.
 */
#include "app/core/lifecycle/lifecycle.h"

#include <charconv>
#include <fstream>

#include "app/common/print/print.h"
#include "app/core/helper/helper_client.h"

namespace zelk::app {
namespace {

using ui::Error;
using ui::Result;

// std::to_string takes no string, so the branch must be discarded at compile time; a plain if
// would not compile for std::string.
template <class T>
std::string OrNull(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, std::string>) {
    return *v;
  } else {
    return std::to_string(*v);
  }
}

}  // namespace

std::string_view PhaseName(DesktopCorePhase p) {
  // Indexed by the enumerator's value, so the order must match DesktopCorePhase: running is 2 and
  // gives "running".
  static constexpr std::string_view kNames[] = {"idle", "starting", "running", "stopping", "failed", "closed"};
  return kNames[static_cast<int>(p)];
}

std::string DesktopCoreFailure::Text() const {
  return "DesktopCoreFailure(" + code + ", DesktopCorePhase." + std::string(PhaseName(phase)) +
         ", revision: " + std::to_string(revision) + ", session: " + OrNull(session) +
         ", owner: " + (owner ? "CoreProcessOwner." + std::string(OwnerName(*owner)) : "null") +
         ", pid: " + OrNull(pid) + ", generation: " + OrNull(generation) +
         ", cause: " + (cause ? cause->Message() : "null") + ")";
}

std::string createCoreSessionId() {
  unsigned char bytes[16];
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  // A failed open and a read of fewer than 16 bytes both leave the stream in a failed state, so
  // one test afterwards covers them.
  rnd.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
  if (!rnd) {
    // No secure source: fail loudly rather than hand out a guessable id.
    throw std::runtime_error("no secure random source for the core session id");
  }
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af", and 16 bytes give 32 characters.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// A DesktopCoreFailure has no number of its own, so the search goes down its chain of causes.
std::optional<int> launchOsError(const Error& error) {
  if (auto* f = error.As<DesktopCoreFailure>()) return f->cause ? launchOsError(*f->cause) : std::nullopt;
  if (auto* h = error.As<HelperException>()) {
    if (h->code != "processLaunchFailed") return std::nullopt;
    // The structured detail wins over the text: osError 1260 is returned even if the message says
    // "os error 13".
    if (h->details.is_object() && h->details.contains("osError") && h->details["osError"].is_number_integer()) {
      return h->details["osError"].get<int>();
    }
    // The first "os error <digits>" of the message; a number past int is no code.
    constexpr std::string_view kMark = "os error ";
    const std::string& text = h->message;
    // A mark without a number is passed over: "os error x, then os error 5" gives 5.
    for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
      const char* first = text.data() + at + kMark.size();
      const char* last = text.data() + text.size();
      // from_chars would accept a minus sign, so the first character is checked here and "os error
      // -5" gives nothing.
      if (first == last || *first < '0' || *first > '9') continue;
      int code = 0;
      if (std::from_chars(first, last, code).ec != std::errc()) return std::nullopt;
      return code;
    }
    return std::nullopt;
  }
  if (error.Kind() == ui::ErrorKind::kIo && error.OsError() != 0) return error.OsError();
  return std::nullopt;
}

bool isPolicyBlockedLaunch(const Error& error) {
  auto n = launchOsError(error);
  return n && (*n == 225 || *n == 577 || *n == 1260);
}

// ---- construction and commands ----

DesktopCoreLifecycle::DesktopCoreLifecycle(Resolver resolver, TransportFactory factory, DesktopCoreTimeouts timeouts,
                                           std::function<std::string()> ids)
    : resolver_(std::move(resolver)), factory_(std::move(factory)), timeouts_(timeouts), ids_(std::move(ids)) {
  binding_ = DesktopCoreTransportBinding::Create(factory_());
}

std::shared_ptr<DesktopCoreLifecycle> DesktopCoreLifecycle::Create(Resolver resolver, TransportFactory factory,
                                                                   DesktopCoreTimeouts timeouts,
                                                                   std::function<std::string()> ids) {
  auto l = std::shared_ptr<DesktopCoreLifecycle>(
      new DesktopCoreLifecycle(std::move(resolver), std::move(factory), timeouts, std::move(ids)));
  // Capturing l instead would make the object keep itself alive through its own binding, and its
  // destructor would never run.
  auto* self = l.get();  // the subscription is the life cycle's own
  l->event_sub_ = l->binding_->events().Listen([self](const DesktopTransportEvent& ev) { self->OnTransportEvent(ev); });
  return l;
}

// The first outcome is kept and handed out again, because Submit refuses whatever comes after a
// close, a second close included.
DesktopCoreLifecycle::Outcome DesktopCoreLifecycle::close() {
  if (!close_op_) close_op_ = Submit(Target::closed);
  return *close_op_;
}

DesktopCoreLifecycle::Outcome DesktopCoreLifecycle::Submit(Target target) {
  if (closing_) {
    return ui::MakeReadyFuture<Result<CoreLifecycleResult>>(
        ui::Fail(Failure("lifecycle_closed", DesktopCorePhase::closed, revision_, std::nullopt, nullptr)));
  }
  if (target == Target::closed) closing_ = true;
  Intent intent{++revision_, target};
  Pending p{intent, {}};
  auto outcome = p.done.future();
  pending_.push_back(std::move(p));
  latest_ = intent;
  // Wakes the waits that watch the old promise, then puts a new one in place; a completed one left
  // here would end each later wait at once.
  change_.Complete({});
  change_ = {};
  if (!worker_running_) {
    // Set before Spawn, because Worker clears it at its end; set afterwards, it could overwrite
    // that and no worker would be spawned again.
    worker_running_ = true;
    scope_.Spawn(Worker());
  }
  return outcome;
}

bool DesktopCoreLifecycle::Satisfies(Achievement a, Target t) {
  switch (t) {
    case Target::running:
      return a == Achievement::runningExisting || a == Achievement::runningFresh;
    case Target::restarted:
      return a == Achievement::runningFresh;
    case Target::stopped:
      return a == Achievement::idle;
    case Target::closed:
      return a == Achievement::closed;
  }
  return false;
}

// A start and a restart both want a running core, so one overtaken by the other counts as merged,
// not as superseded.
bool DesktopCoreLifecycle::Coalesce(Target a, Target b) {
  auto run = [](Target t) { return t == Target::running || t == Target::restarted; };
  return a == b || (run(a) && run(b));
}

Error DesktopCoreLifecycle::Failure(std::string code, DesktopCorePhase phase, int64_t revision,
                                    const std::optional<DesktopCoreSession>& session, const LeasePtr& lease,
                                    std::optional<Error> cause, std::string stack) const {
  DesktopCoreFailure f;
  f.code = std::move(code);
  f.phase = phase;
  f.revision = revision;
  // A session supplies all four fields; a bare lease has no connection yet and therefore leaves
  // generation empty.
  if (session) {
    f.session = session->id;
    f.owner = session->owner();
    f.pid = session->pid();
    f.generation = session->generation;
  } else if (lease) {
    f.session = lease->sessionId();
    f.owner = lease->owner();
    f.pid = lease->pid();
  }
  f.cause = std::move(cause);
  f.stackTrace = std::move(stack);
  return Error::Of(std::move(f));
}

void DesktopCoreLifecycle::Publish(DesktopCoreState s) {
  // Set before the event goes out, so a listener that calls state() sees the phase it is being
  // told about.
  state_ = s;
  if (!states_.IsClosed()) states_.Add(std::move(s));
}

// ---- the worker ----

ui::Task<void> DesktopCoreLifecycle::Worker() {
  while (!pending_.empty()) {
    // The cleanup of a lost session must end first: it may leave its lease in unconfirmed_, which
    // Reconcile looks at before anything else.
    if (cleanup_ && !cleanup_->IsDone()) co_await *cleanup_;
    Intent intent = latest_;
    auto step = co_await Reconcile(intent);
    if (step) {
      // Measured against the newest command, not the one the step began with. If a restart arrives
      // during a start, the fresh core answers both; if a stop arrives and the core runs, nothing
      // completes and the loop goes round again.
      if (Satisfies(*step, latest_.target)) {
        Intent reached = latest_;
        std::vector<Pending> done;
        std::erase_if(pending_, [&](Pending& p) {
          if (p.intent.revision > reached.revision) return false;
          done.push_back(std::move(p));
          return true;
        });
        for (auto& p : done) {
          // With a start as 1 and a stop as 2, reaching 2 makes the start superseded and the stop
          // applied; with two starts, the first is coalesced.
          CoreLifecycleOutcome o = p.intent.revision == reached.revision       ? CoreLifecycleOutcome::applied
                                   : Coalesce(p.intent.target, reached.target) ? CoreLifecycleOutcome::coalesced
                                                                               : CoreLifecycleOutcome::superseded;
          p.done.Complete(CoreLifecycleResult{o});
        }
      }
      continue;
    }
    Error failure = step.error();
    if (!failure.As<DesktopCoreFailure>()) {
      failure = Failure("lifecycle_error", state_.phase, intent.revision, std::nullopt, nullptr, failure,
                        failure.StackTrace());
    }
    const bool newer = latest_.revision != intent.revision;
    if (newer && latest_.target == Target::closed) continue;  // the close completes them
    // A failure is shown only while its command is still the newest; otherwise the next pass
    // already works towards another target.
    if (!newer) Publish({DesktopCorePhase::failed, std::nullopt});
    std::vector<Pending> failed;
    std::erase_if(pending_, [&](Pending& p) {
      // Commands newer than the failed attempt stay queued and get a pass of their own.
      if (p.intent.revision > intent.revision) return false;
      failed.push_back(std::move(p));
      return true;
    });
    for (auto& p : failed) p.done.Complete(ui::Fail(failure));
  }
  // Nothing is awaited between the empty check and this line, so a Submit cannot slip in between
  // and be left without a worker.
  worker_running_ = false;
}

ui::Task<Result<DesktopCoreLifecycle::Achievement>> DesktopCoreLifecycle::Reconcile(Intent intent) {
  // Comes before every target, so that no new core is started while the old process may still be
  // alive; only a close gets past a failure here.
  if (unconfirmed_) {
    auto r = co_await StopUnconfirmed(intent.target == Target::closed);
    if (!r) co_return ui::Fail(r.error());
  }
  // For a start given up halfway. The idle result satisfies only a stop, so with any other newest
  // target the worker makes another pass; a close publishes its own phase.
  auto abandon = [this]() -> Achievement {
    if (latest_.target == Target::stopped) Publish({DesktopCorePhase::idle, std::nullopt});
    return Achievement::idle;
  };
  switch (intent.target) {
    case Target::closed: {
      if (session_) {
        auto r = co_await StopSession(intent.revision, /*forced=*/true);
        if (!r) co_return ui::Fail(r.error());
      }
      // Cancelled before the binding closes, so that events from the closing are not handled as
      // those of a live core.
      event_sub_.Cancel();
      co_await binding_->close();
      Publish({DesktopCorePhase::closed, std::nullopt});
      states_.Close();
      failures_.Close();
      co_return Achievement::closed;
    }
    case Target::stopped: {
      if (session_) {
        auto r = co_await StopSession(intent.revision, /*forced=*/false);
        if (!r) co_return ui::Fail(r.error());
      }
      if (latest_.target == Target::stopped) Publish({DesktopCorePhase::idle, std::nullopt});
      co_return Achievement::idle;
    }
    case Target::running:
      // The phase counts too: after a failed stop session_ is still set but the phase is failed,
      // so the old core is stopped and a fresh one started.
      if (session_ && state_.phase == DesktopCorePhase::running) co_return Achievement::runningExisting;
      [[fallthrough]];
    case Target::restarted: {
      if (session_) {
        auto r = co_await StopSession(intent.revision, closing_);
        if (!r) co_return ui::Fail(r.error());
        if (!WantsRunning()) co_return abandon();
      }
      auto started = co_await StartSession(intent.revision);
      if (!started) co_return ui::Fail(started.error());
      if (*started) co_return Achievement::runningFresh;
      co_return abandon();
    }
  }
  co_return Achievement::idle;
}

// Waits for f only as long as a core is wanted. The deadline is fixed once, so new commands don't
// extend it: with a limit of 10 s and a restart after 4 s, the next pass waits 6 s. Index 1 from
// FirstOf means a new command and leads to another pass; without a limit the wait ends by f or by
// a command that no longer wants a core.
template <class T>
ui::Task<DesktopCoreLifecycle::Wait> DesktopCoreLifecycle::WaitWhileWanted(ui::Future<T> f,
                                                                           std::optional<ui::Duration> limit) {
  const auto deadline = limit ? std::optional<ui::TimePoint>(ui::Clock::now() + *limit) : std::nullopt;
  for (;;) {
    if (!WantsRunning()) co_return Wait::abandoned;
    if (f.IsDone()) co_return Wait::value;
    // Every pass watches anew and leaves nothing behind on the futures it watched.
    size_t which = deadline ? co_await ui::FirstOf(f, change_.future(), ui::Delay(*deadline - ui::Clock::now()))
                            : co_await ui::FirstOf(f, change_.future());
    if (which == 0) co_return WantsRunning() ? Wait::value : Wait::abandoned;
    if (which == 2) co_return Wait::timedOut;
  }
}

// Gives true once session_ is set and running is published, false when the start was given up for
// a newer command, and an error otherwise. Expects the previous session to be stopped already.
ui::Task<Result<bool>> DesktopCoreLifecycle::StartSession(int64_t revision) {
  const std::string id = ids_();
  Publish({DesktopCorePhase::starting, std::nullopt});
  LeasePtr lease;
  ui::Subscription waiter_sub;
  std::optional<ui::Timer> waiter_timer;

  // Everything that fails the start, after the lease (if any) is released.
  auto fail = [&](Error cause) -> ui::Task<Result<bool>> {
    waiter_sub.Cancel();
    waiter_timer.reset();
    if (lease) {
      auto l = std::exchange(lease, nullptr);
      auto released = co_await ReleaseLease(l, revision);
      // A failed release replaces the original cause, since a process that may still be running
      // matters more to the caller.
      if (!released) co_return ui::Fail(released.error());
    }
    if (cause.As<DesktopCoreFailure>()) co_return ui::Fail(cause);
    co_return ui::Fail(Failure("start_failed", DesktopCorePhase::starting, revision, std::nullopt, nullptr, cause,
                               cause.StackTrace()));
  };
  auto abandon = [&]() -> ui::Task<Result<bool>> {
    waiter_sub.Cancel();
    waiter_timer.reset();
    if (lease) {
      auto l = std::exchange(lease, nullptr);
      auto released = co_await ReleaseLease(l, revision);
      if (!released) co_return ui::Fail(released.error());
    }
    co_return false;
  };

  // The transport: a fresh one for a failed, closed or orphaned connection.
  auto ts = binding_->state();
  if (ts == DesktopTransportState::failed || ts == DesktopTransportState::closed ||
      (ts == DesktopTransportState::connected && !session_)) {
    auto replaced = co_await binding_->replace(factory_());
    if (!replaced) {
      co_return co_await fail(replaced.error());
    }
  }
  ts = binding_->state();
  if (ts != DesktopTransportState::ready && ts != DesktopTransportState::connected) {
    auto opened = binding_->open();
    Wait w = co_await WaitWhileWanted(opened, timeouts_.ready);
    if (w == Wait::abandoned) {
      co_return co_await abandon();
    }
    if (w == Wait::timedOut) {
      co_return co_await fail(Error::Timeout("IPC server did not become ready in time"));
    }
    if (!opened.Value()) {
      co_return co_await fail(opened.Value().error());
    }
  }

  LauncherPtr launcher = co_await resolver_();
  // A new command doesn't cut the resolver short, so the wish is checked once it has answered,
  // before a process exists.
  if (!WantsRunning()) {
    co_return co_await abandon();
  }

  // Listen before launching, so that a connection made during the launch is not missed.
  ui::Completer<Result<TransportConnected>> connected;
  waiter_sub = binding_->events().Listen(
      [connected](const DesktopTransportEvent& ev) {
        if (auto* c = std::get_if<TransportConnected>(&ev)) connected.Complete(*c);
        if (auto* f = std::get_if<TransportFailed>(&ev)) connected.Complete(ui::Fail(f->error));
      },
      {}, [connected] { connected.Complete(ui::Fail(Error::State("Core transport closed before connection"))); });
  // Runs from before the launch, so launching uses up part of the connect time; the wait below
  // therefore passes no limit of its own.
  waiter_timer.emplace(timeouts_.connect, [connected] {
    connected.Complete(ui::Fail(Error::Timeout("Core transport connection timed out")));
  });

  auto launched = co_await launcher->start(binding_->transport()->socketPath(), id);
  if (!launched) {
    co_return co_await fail(launched.error());
  }
  lease = *launched;
  if (lease->sessionId() != id) {
    // Released here and not through fail, because the error must still name the session and pid of
    // the foreign lease.
    auto l = std::exchange(lease, nullptr);
    waiter_sub.Cancel();
    waiter_timer.reset();
    auto released = co_await ReleaseLease(l, revision);
    if (!released) co_return ui::Fail(released.error());
    co_return ui::Fail(Failure("session_mismatch", DesktopCorePhase::starting, revision, std::nullopt, l));
  }
  if (!WantsRunning()) {
    co_return co_await abandon();
  }
  Wait w = co_await WaitWhileWanted(connected.future(), std::nullopt);
  if (w != Wait::value) {
    co_return co_await abandon();
  }
  const auto& conn = connected.future().Value();
  if (!conn) {
    co_return co_await fail(conn.error());
  }
  waiter_sub.Cancel();
  waiter_timer.reset();
  // Both are set before running is published: Unexpected compares session_ with the published
  // session, and disconnect_ catches the end of this very connection.
  session_ = DesktopCoreSession{id, lease, conn->generation};
  disconnect_ = Disconnect{conn->generation, {}};
  lease.reset();
  Publish({DesktopCorePhase::running, session_});
  co_return true;
}

// Unless the exit is confirmed, the lease is kept in unconfirmed_ for the next Reconcile. The code
// tells whether stop answered without confirmation or failed itself.
ui::Task<Result<void>> DesktopCoreLifecycle::ReleaseLease(LeasePtr lease, int64_t revision) {
  auto r = co_await lease->stop(timeouts_.exit);
  if (r && r->exitConfirmed) {
    if (unconfirmed_ == lease) unconfirmed_.reset();
    co_return Result<void>{};
  }
  unconfirmed_ = lease;
  if (r)
    co_return ui::Fail(Failure("process_exit_unconfirmed", DesktopCorePhase::stopping, revision, std::nullopt, lease));
  co_return ui::Fail(Failure("process_cleanup_failed", DesktopCorePhase::stopping, revision, std::nullopt, lease,
                             r.error(), r.error().StackTrace()));
}

ui::Task<Result<void>> DesktopCoreLifecycle::StopSession(int64_t revision, bool forced) {
  DesktopCoreSession session = *session_;
  // Published without a session, so OnTransportEvent takes the disconnect that follows as expected
  // and reports no failure.
  Publish({DesktopCorePhase::stopping, std::nullopt});
  Disconnect disc = disconnect_ ? *disconnect_ : Disconnect{session.generation, {}};
  auto r = co_await session.lease->stop(timeouts_.exit);
  if (!r) {
    if (r.error().As<DesktopCoreFailure>()) co_return ui::Fail(r.error());
    // An ordinary stop leaves session_ in place, so the next command can stop the same lease
    // again; a forced one drops it so that the close can go on.
    if (!forced) {
      co_return ui::Fail(Failure("stop_failed", DesktopCorePhase::stopping, revision, session, nullptr, r.error(),
                                 r.error().StackTrace()));
    }
    session_.reset();
    disconnect_.reset();
    co_return Result<void>{};
  }
  if (!r->exitConfirmed) {
    if (!forced) {
      co_return ui::Fail(Failure("process_exit_unconfirmed", DesktopCorePhase::stopping, revision, session, nullptr));
    }
    session_.reset();
    disconnect_.reset();
    co_return Result<void>{};
  }
  // A disconnection already on its way gets one turn of the loop to arrive.
  if (!disc.seen.IsCompleted()) {
    co_await ui::Delay(ui::Duration::zero());
  }
  // Not earlier: OnTransportEvent finds the promise through disconnect_, so a reset before the
  // extra turn would lose the event.
  session_.reset();
  disconnect_.reset();
  if (!disc.seen.IsCompleted() && !closing_) {
    // The old transport may still think it is connected to the exited process.
    co_await binding_->replace(factory_());
  }
  co_return Result<void>{};
}

// Needs unconfirmed_ to be set. Without force a failure leaves it set, and the next command tries
// again; a close lets go of the lease after one attempt.
ui::Task<Result<void>> DesktopCoreLifecycle::StopUnconfirmed(bool forced) {
  LeasePtr lease = unconfirmed_;
  auto r = co_await lease->stop(timeouts_.exit);
  if (r && r->exitConfirmed) {
    unconfirmed_.reset();
    co_return Result<void>{};
  }
  if (forced) {
    unconfirmed_.reset();
    co_return Result<void>{};
  }
  if (r) {
    co_return ui::Fail(
        Failure("process_exit_unconfirmed", DesktopCorePhase::stopping, latest_.revision, std::nullopt, lease));
  }
  co_return ui::Fail(r.error());
}

// ---- transport events ----

void DesktopCoreLifecycle::OnTransportEvent(const DesktopTransportEvent& ev) {
  if (auto* d = std::get_if<TransportDisconnected>(&ev)) {
    // Noted in any phase, but only for the current generation, so a late event from an earlier
    // connection doesn't count.
    if (disconnect_ && disconnect_->generation == d->generation) disconnect_->seen.Complete({});
  }
  if (state_.phase != DesktopCorePhase::running || !state_.session) return;
  if (auto* d = std::get_if<TransportDisconnected>(&ev)) {
    if (d->generation == state_.session->generation) Unexpected("unexpected_disconnect", std::nullopt, {});
  } else if (auto* f = std::get_if<TransportFailed>(&ev)) {
    Unexpected("transport_failed", f->error, f->stackTrace);
  }
}

void DesktopCoreLifecycle::Unexpected(const std::string& code, std::optional<Error> cause, std::string stack) {
  if (cleanup_ && !cleanup_->IsDone()) return;
  if (!session_ || !state_.session || session_->id != state_.session->id) return;
  DesktopCoreSession session = *session_;
  // Dropped before the lease goes to Cleanup, so the worker doesn't stop the same session as well;
  // the copy above still supplies the failure's details.
  session_.reset();
  disconnect_.reset();
  Error failure =
      Failure(code, DesktopCorePhase::running, revision_, session, nullptr, std::move(cause), std::move(stack));
  Publish({DesktopCorePhase::failed, std::nullopt});
  if (!failures_.IsClosed()) failures_.Add(*failure.As<DesktopCoreFailure>());
  cleanup_ = scope_.Start(Cleanup(session.lease));
}

// Has no caller to report to, so a lease it can't confirm is left for the next command to stop.
ui::Task<void> DesktopCoreLifecycle::Cleanup(LeasePtr lease) {
  auto r = co_await lease->stop(timeouts_.exit);
  if (!r || !r->exitConfirmed) unconfirmed_ = lease;
  cleanup_.reset();
}

}  // namespace zelk::app
