// The life cycle against a fake bridge and a fake launcher whose leases the test controls.
#include "app/core/lifecycle/lifecycle.h"

#include <regex>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

// A message of a single byte, its type. The tests use 0 for a ready server, 1 for a connected core
// and 2 for a disconnect.
std::string TypedFrame(int type) { return std::string(1, static_cast<char>(type)); }

// Plays the native bridge: every server start is ready at once; the test pushes the rest.
struct ScriptedBridge {
  // Made anew at each server start, so a replaced transport gets a stream of its own. Empty until
  // the first start, and Push must not be called before then.
  std::optional<ui::StreamController<std::string>> frames;

  IpcBridgeOperations Ops() {
    IpcBridgeOperations ops;
    ops.restartIpcServer = [this](const std::string&) {
      frames.emplace(/*broadcast=*/false);
      // Added before the transport has the stream, so the controller has to hold the frame until
      // someone listens.
      frames->Add(TypedFrame(0));
      return frames->stream();
    };
    ops.sendIpcMessage = [](std::string) -> ui::Task<ui::Result<void>> { co_return ui::Result<void>{}; };
    ops.stopIpcServer = [this]() -> ui::Task<ui::Result<void>> {
      if (frames) frames->Close();
      co_return ui::Result<void>{};
    };
    return ops;
  }
  void Push(int type) { frames->Add(TypedFrame(type)); }
};

// A lease whose stop answers what the test says.
struct ScriptedLease : CoreProcessLease {
  std::string id;
  int64_t pid_ = 4242;
  int stops = 0;
  // Taken from the front, one for each stop. The second value is exitConfirmed, so {true, false}
  // plays a process that may still be alive.
  std::deque<ui::Result<CoreProcessStopResult>> answers;  // then: stopped, exit confirmed

  explicit ScriptedLease(std::string i) : id(std::move(i)) {}
  const std::string& sessionId() const override { return id; }
  int64_t pid() const override { return pid_; }
  CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }
  ui::Future<ui::Result<CoreProcessStopResult>> stop(ui::Duration) override {
    ++stops;
    ui::Result<CoreProcessStopResult> r = CoreProcessStopResult{true, true};
    if (!answers.empty()) {
      r = answers.front();
      answers.pop_front();
    }
    return ui::MakeReadyFuture(std::move(r));
  }
};

struct ScriptedLauncher : CoreProcessLauncher {
  ScriptedBridge* bridge;
  bool connect = true;                       // the started core connects at once
  std::optional<std::string> other_session;  // the lease carries this id instead
  // Kept after the life cycle lets go of them, so the tests can count launches by the size and
  // releases by each lease's stops.
  std::vector<std::shared_ptr<ScriptedLease>> leases;

  explicit ScriptedLauncher(ScriptedBridge* b) : bridge(b) {}
  ui::Future<ui::Result<LeasePtr>> start(const std::string&, const std::string& sessionId) override {
    auto lease = std::make_shared<ScriptedLease>(other_session.value_or(sessionId));
    leases.push_back(lease);
    // The connection arrives before the lease is even returned, so a start that began to listen
    // only after the launch would miss it.
    if (connect) bridge->Push(1);
    return ui::MakeReadyFuture<ui::Result<LeasePtr>>(LeasePtr(lease));
  }
};

struct Lifecycle : ::testing::Test {
  // Declared before life and so destroyed after it; the operations hold a pointer to the bridge
  // and must not outlive it.
  ScriptedBridge bridge;
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>(&bridge);
  std::shared_ptr<DesktopCoreLifecycle> life;
  std::vector<DesktopCoreFailure> failures;
  ui::Subscription failure_sub;

  void SetUp() override {
    DesktopCoreTimeouts t;
    // Short, so that the timeout test ends quickly, yet long enough for a test to act while a
    // start is still waiting. The other limits keep their defaults.
    t.connect = 300ms;
    auto l = launcher;
    life = DesktopCoreLifecycle::Create(
        [l] { return ui::MakeReadyFuture<LauncherPtr>(l); },
        [this] { return IPCCoreTransport::Create("/tmp/ZelkCloudSocket_test.sock", bridge.Ops()); }, t);
    failure_sub = life->failures().Listen([this](const DesktopCoreFailure& f) { failures.push_back(f); });
  }
  void TearDown() override {
    if (life->state().phase != DesktopCorePhase::closed) Wait(life->close(), 5s);
  }
  static CoreLifecycleOutcome Outcome(const std::optional<ui::Result<CoreLifecycleResult>>& r) {
    // A missing or failed result fails the test here; the value returned in that case only
    // satisfies the signature.
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().Message() : "no result");
    return r && *r ? (*r)->outcome : CoreLifecycleOutcome::applied;
  }
  static std::string Code(const std::optional<ui::Result<CoreLifecycleResult>>& r) {
    // Both a wait that ran out and a success give "none", so a test that expects a code fails in
    // either case.
    if (!r || *r) return "none";
    auto* f = r->error().As<DesktopCoreFailure>();
    return f ? f->code : "not a failure";
  }
};

// Both commands are queued before the loop runs, so the single launch answers revision 2 directly
// and revision 1 by merging.
TEST_F(Lifecycle, TwoStartsStartOneCoreAndCoalesce) {
  auto a = life->start();
  auto b = life->start();
  EXPECT_EQ(Outcome(Wait(a, 5s)), CoreLifecycleOutcome::coalesced);
  EXPECT_EQ(Outcome(Wait(b, 5s)), CoreLifecycleOutcome::applied);
  EXPECT_EQ(launcher->leases.size(), 1u);
  ASSERT_EQ(life->state().phase, DesktopCorePhase::running);
  EXPECT_TRUE(std::regex_match(life->state().session->id, std::regex("^[0-9a-f]{32}$")));
  EXPECT_EQ(life->state().session->generation, 1);
  // Running: a start does nothing, a restart starts a fresh core with a new session id.
  EXPECT_EQ(Outcome(Wait(life->start(), 5s)), CoreLifecycleOutcome::applied);
  // Still one lease: the running session satisfies a start, while the restart below needs a fresh
  // one.
  EXPECT_EQ(launcher->leases.size(), 1u);
  const std::string first = life->state().session->id;
  EXPECT_EQ(Outcome(Wait(life->restart(), 5s)), CoreLifecycleOutcome::applied);
  EXPECT_EQ(launcher->leases.size(), 2u);
  EXPECT_EQ(launcher->leases[0]->stops, 1);
  EXPECT_NE(life->state().session->id, first);
}

TEST_F(Lifecycle, StopWhileWaitingForTheCoreSupersedesTheStartAndReleasesIt) {
  launcher->connect = false;
  auto a = life->start();
  // Waits for the lease, so that the stop arrives when the process exists and only its connection
  // is missing.
  ASSERT_TRUE(RunLoopUntil([&] { return !launcher->leases.empty(); }, 5s));
  auto b = life->stop();
  const auto asked = ui::Clock::now();
  EXPECT_EQ(Outcome(Wait(a, 5s)), CoreLifecycleOutcome::superseded);
  EXPECT_EQ(Outcome(Wait(b, 5s)), CoreLifecycleOutcome::applied);
  // The connect limit is 300 ms, so less than 250 ms shows that the command itself ended the wait.
  EXPECT_LT(ui::Clock::now() - asked, 250ms);  // not after the connect timeout
  EXPECT_EQ(launcher->leases[0]->stops, 1);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::idle);
}

// The timer's error becomes the cause inside start_failed, and the lease is stopped before the
// caller hears of it.
TEST_F(Lifecycle, NoConnectionFailsTheStartAndReleasesTheProcess) {
  launcher->connect = false;
  auto r = Wait(life->start(), 5s);
  ASSERT_EQ(Code(r), "start_failed");
  auto* f = r->error().As<DesktopCoreFailure>();
  ASSERT_TRUE(f->cause);
  EXPECT_EQ(f->cause->Message(), "Core transport connection timed out");
  EXPECT_EQ(launcher->leases[0]->stops, 1);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::failed);
}

TEST_F(Lifecycle, LeaseOfAnotherSessionIsAMismatchAndIsStopped) {
  launcher->other_session = std::string(32, 'f');
  auto r = Wait(life->start(), 5s);
  ASSERT_EQ(Code(r), "session_mismatch");
  // The failure names the session the lease carries, not the id that was asked for.
  EXPECT_EQ(r->error().As<DesktopCoreFailure>()->session, std::string(32, 'f'));
  EXPECT_EQ(launcher->leases[0]->stops, 1);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::failed);
}

TEST_F(Lifecycle, UnconfirmedExitKeepsTheSessionAndTheNextStartStopsItAgain) {
  ASSERT_EQ(Outcome(Wait(life->start(), 5s)), CoreLifecycleOutcome::applied);
  auto& lease = *launcher->leases[0];
  // Only the first stop is unconfirmed; with the queue empty again, the second one is answered
  // with a confirmed exit.
  lease.answers.push_back(CoreProcessStopResult{true, false});
  auto stopped = Wait(life->stop(), 5s);
  ASSERT_EQ(Code(stopped), "process_exit_unconfirmed");
  EXPECT_EQ(stopped->error().As<DesktopCoreFailure>()->pid, 4242);
  EXPECT_EQ(lease.stops, 1);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::failed);
  // The phase is failed though the session is still held, so this start doesn't reuse it: it stops
  // the old lease a second time and then launches another.
  EXPECT_EQ(Outcome(Wait(life->start(), 5s)), CoreLifecycleOutcome::applied);
  EXPECT_EQ(lease.stops, 2);
  EXPECT_EQ(launcher->leases.size(), 2u);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::running);
}

TEST_F(Lifecycle, UnexpectedDisconnectFailsTheSessionAndCleansUp) {
  ASSERT_EQ(Outcome(Wait(life->start(), 5s)), CoreLifecycleOutcome::applied);
  const int64_t generation = life->state().session->generation;
  // No command is pending, so this disconnect of the current generation counts as a loss of the
  // core.
  bridge.Push(2);
  ASSERT_TRUE(RunLoopUntil([&] { return !failures.empty(); }, 5s));
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, "unexpected_disconnect");
  EXPECT_EQ(failures[0].phase, DesktopCorePhase::running);
  EXPECT_EQ(failures[0].generation, generation);
  EXPECT_FALSE(failures[0].cause);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::failed);
  // The failure is reported first and the lease stopped by the cleanup, so the stop is waited for
  // separately.
  ASSERT_TRUE(RunLoopUntil([&] { return launcher->leases[0]->stops == 1; }, 5s));
  // Not restarted by itself; the next start begins afresh.
  RunLoopFor(30ms);
  EXPECT_EQ(launcher->leases.size(), 1u);
  EXPECT_EQ(Outcome(Wait(life->start(), 5s)), CoreLifecycleOutcome::applied);
  EXPECT_EQ(launcher->leases.size(), 2u);
}

TEST_F(Lifecycle, CloseCompletesEverythingAndLaterCommandsFail) {
  launcher->connect = false;
  auto a = life->start();
  ASSERT_TRUE(RunLoopUntil([&] { return !launcher->leases.empty(); }, 5s));
  auto c = life->close();
  // A close doesn't merge with a start, so the start that was waiting is superseded rather than
  // coalesced.
  EXPECT_EQ(Outcome(Wait(a, 5s)), CoreLifecycleOutcome::superseded);
  EXPECT_EQ(Outcome(Wait(c, 5s)), CoreLifecycleOutcome::applied);
  EXPECT_EQ(life->state().phase, DesktopCorePhase::closed);
  EXPECT_EQ(Code(Wait(life->start(), 1s)), "lifecycle_closed");
  EXPECT_EQ(Outcome(Wait(life->close(), 1s)), CoreLifecycleOutcome::applied);  // the same close
}

TEST_F(Lifecycle, DestroyingTheLifeCycleMidStartLeavesNothingRunning) {
  launcher->connect = false;
  auto a = life->start();
  ASSERT_TRUE(RunLoopUntil([&] { return !launcher->leases.empty(); }, 5s));
  failure_sub.Cancel();
  life.reset();       // its worker is destroyed with it, not resumed later
  RunLoopFor(400ms);  // past the connect timeout
  // The future outlives the life cycle: it must end with an error instead of leaving its caller
  // waiting forever.
  ASSERT_TRUE(RunLoopUntil([&] { return a.IsDone(); }, 1s));
  EXPECT_THROW(a.Value(), ui::BrokenPromise);  // its caller hears of it
  SetUp();                                     // for TearDown
}

TEST(LaunchOsError, TheFirstOsErrorNumberOfTheHelpersMessage) {
  // The space belongs to the mark, so "os error13" has none, and a digit must follow at once,
  // which rules out "-5". A mark that fails this is skipped, but a number too large ends the
  // search.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"could not start: Permission denied (os error 13)", 13},
      {"os error 2", 2},
      {"os error x, then os error 5 and os error 7", 5},
      {"os error -5", std::nullopt},
      {"os error ", std::nullopt},
      {"os error13", std::nullopt},
      {"no code here", std::nullopt},
      {"os error 99999999999999999999", std::nullopt},  // past int: no code, and no throw
  };
  for (const auto& [message, code] : cases) {
    EXPECT_EQ(launchOsError(ui::Error::Of(HelperException("processLaunchFailed", message))), code) << message;
  }
  // Another helper code gives no number, even though the text contains one.
  EXPECT_EQ(launchOsError(ui::Error::Of(HelperException("other", "os error 13"))), std::nullopt);
  // The detail and the message disagree on purpose, to show that the detail is used.
  EXPECT_EQ(launchOsError(ui::Error::Of(HelperException("processLaunchFailed", "os error 13", {{"osError", 1260}}))),
            1260);
  EXPECT_TRUE(isPolicyBlockedLaunch(ui::Error::Of(HelperException("processLaunchFailed", "denied (os error 225)"))));
}

}  // namespace
}  // namespace zelk::app
