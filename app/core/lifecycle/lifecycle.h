// DesktopCoreLifecycle: owns the UI's core process. Commands (running, restarted, stopped,
// closed) are only queued; one worker reconciles the actual situation with the latest target
// one step at a time, and each caller learns whether its own command was applied, merged
// with another (coalesced) or overtaken (superseded).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/core/launcher/launcher.h"
#include "app/core/transport/transport.h"

namespace zelk::app {

enum class DesktopCorePhase { idle, starting, running, stopping, failed, closed };
std::string_view PhaseName(DesktopCorePhase p);

struct DesktopCoreSession {
  std::string id;
  LeasePtr lease;
  int64_t generation = 0;
  int64_t pid() const { return lease->pid(); }
  CoreProcessOwner owner() const { return lease->owner(); }
};

// The six state records, told apart by their phase; only the running one holds a session.
struct DesktopCoreState {
  DesktopCorePhase phase = DesktopCorePhase::idle;
  std::optional<DesktopCoreSession> session;
};

class DesktopCoreFailure : public ui::ErrorRecord {
 public:
  std::string code;
  DesktopCorePhase phase = DesktopCorePhase::idle;
  int64_t revision = 0;
  std::optional<std::string> session;
  std::optional<CoreProcessOwner> owner;
  std::optional<int64_t> pid;
  std::optional<int64_t> generation;
  std::optional<ui::Error> cause;
  std::string stackTrace;

  std::string Text() const override;
};

enum class CoreLifecycleOutcome { applied, coalesced, superseded };
struct CoreLifecycleResult {
  CoreLifecycleOutcome outcome = CoreLifecycleOutcome::applied;
  bool operator==(const CoreLifecycleResult&) const = default;
};

struct DesktopCoreTimeouts {
  ui::Duration ready = std::chrono::seconds(10);
  ui::Duration connect = std::chrono::seconds(10);
  ui::Duration exit = std::chrono::seconds(10);
};

// 32 lowercase hexadecimal characters from a secure random source.
std::string createCoreSessionId();

// The operating-system error number of a failed launch, when there is one.
std::optional<int> launchOsError(const ui::Error& error);
bool isPolicyBlockedLaunch(const ui::Error& error);

class DesktopCoreLifecycle {
 public:
  using TransportFactory = std::function<std::shared_ptr<IPCCoreTransport>()>;
  using Resolver = std::function<ui::Future<LauncherPtr>()>;
  using Outcome = ui::Future<ui::Result<CoreLifecycleResult>>;

  static std::shared_ptr<DesktopCoreLifecycle> Create(Resolver resolver, TransportFactory factory,
                                                      DesktopCoreTimeouts timeouts = {},
                                                      std::function<std::string()> sessionIds = createCoreSessionId);

  Outcome start() { return Submit(Target::running); }
  Outcome restart() { return Submit(Target::restarted); }
  Outcome stop() { return Submit(Target::stopped); }
  Outcome close();

  const DesktopCoreState& state() const { return state_; }
  // No session exists and none is wanted yet: the core ended (crashed, failed to start, or
  // was stopped) and no start or restart has been asked for since.
  bool hasNoSession() const {
    if (!pending_.empty() || worker_running_) return false;
    return state_.phase == DesktopCorePhase::failed || (state_.phase == DesktopCorePhase::idle && revision_ > 0);
  }
  ui::Stream<DesktopCoreState> states() const { return states_.stream(); }
  ui::Stream<DesktopCoreFailure> failures() const { return failures_.stream(); }
  const std::shared_ptr<DesktopCoreTransportBinding>& binding() const { return binding_; }

 private:
  enum class Target { running, restarted, stopped, closed };
  enum class Achievement { runningExisting, runningFresh, idle, closed };
  struct Intent {
    int64_t revision = 0;
    Target target = Target::stopped;
  };
  struct Pending {
    Intent intent;
    ui::Completer<ui::Result<CoreLifecycleResult>> done;
  };
  struct Disconnect {
    int64_t generation = 0;
    ui::Completer<ui::Unit> seen;
  };
  enum class Wait { value, abandoned, timedOut };

  DesktopCoreLifecycle(Resolver resolver, TransportFactory factory, DesktopCoreTimeouts timeouts,
                       std::function<std::string()> ids);

  Outcome Submit(Target target);
  ui::Task<void> Worker();
  ui::Task<ui::Result<Achievement>> Reconcile(Intent intent);
  ui::Task<ui::Result<bool>> StartSession(int64_t revision);
  ui::Task<ui::Result<void>> ReleaseLease(LeasePtr lease, int64_t revision);
  ui::Task<ui::Result<void>> StopSession(int64_t revision, bool forced);
  ui::Task<ui::Result<void>> StopUnconfirmed(bool forced);
  ui::Task<void> Cleanup(LeasePtr lease);
  template <class T>
  ui::Task<Wait> WaitWhileWanted(ui::Future<T> f, std::optional<ui::Duration> limit);

  void OnTransportEvent(const DesktopTransportEvent& ev);
  void Unexpected(const std::string& code, std::optional<ui::Error> cause, std::string stack);
  void Publish(DesktopCoreState s);
  bool WantsRunning() const { return latest_.target == Target::running || latest_.target == Target::restarted; }
  static bool Satisfies(Achievement a, Target t);
  static bool Coalesce(Target a, Target b);
  ui::Error Failure(std::string code, DesktopCorePhase phase, int64_t revision,
                    const std::optional<DesktopCoreSession>& session, const LeasePtr& lease,
                    std::optional<ui::Error> cause = std::nullopt, std::string stack = {}) const;

  Resolver resolver_;
  TransportFactory factory_;
  DesktopCoreTimeouts timeouts_;
  std::function<std::string()> ids_;
  std::shared_ptr<DesktopCoreTransportBinding> binding_;
  ui::StreamController<DesktopCoreState> states_;
  ui::StreamController<DesktopCoreFailure> failures_;
  std::vector<Pending> pending_;
  ui::Subscription event_sub_;
  DesktopCoreState state_;
  std::optional<DesktopCoreSession> session_;
  std::optional<Disconnect> disconnect_;
  bool worker_running_ = false;
  std::optional<ui::Future<ui::Unit>> cleanup_;
  LeasePtr unconfirmed_;
  std::optional<Outcome> close_op_;
  int64_t revision_ = 0;
  Intent latest_;
  bool closing_ = false;
  ui::Completer<ui::Unit> change_;
  ui::TaskScope scope_;  // the worker and the cleanup; last, so that they go first
};

}  // namespace zelk::app
