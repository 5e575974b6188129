// The launchers: direct children (real processes), the helper fallback and the launcher
// choice, with fake launchers for the helper side.
#include "app/core/launcher/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

const std::string kLaunchSession(32, 'a');

// Collects log texts while it is in scope. The sink points at this object, so the destructor
// clears it, and two instances at once would replace each other's sink.
struct PrintedLines {
  std::vector<std::string> lines;
  PrintedLines() {
    ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& t) { lines.push_back(t); });
  }
  ~PrintedLines() { ui::commonPrint().SetSink({}); }
  bool Has(const std::string& prefix) const {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Logged child output may carry a trailing newline, so equality would be too strict.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

// A real child that runs a shell line.
ProcessStart Shell(std::string line, std::vector<std::string>* seen_args = nullptr) {
  // The executable it is given is ignored in favour of the shell, but the arguments are recorded,
  // so a test can check what the launcher passed. The vector behind seen_args must outlive the
  // returned function.
  return [line, seen_args](const std::string&, const std::vector<std::string>& args) {
    if (seen_args) *seen_args = args;
    return StartChildProcess("/bin/sh", {"-c", line});
  };
}

TEST(DirectLauncher, StartsTheCoreWithTheSocketPathOnlyAndStopsItWithSigterm) {
  std::vector<std::string> args;
  PrintedLines logs;
  // With exec, sleep takes the shell's place under the same pid, so SIGTERM reaches the process
  // that is running and leaves no orphaned sleep behind.
  DirectCoreLauncher launcher(Shell("echo oops >&2; exec sleep 30", &args), "/opt/ZelkCloudCore");
  auto lease = Wait(launcher.start("/tmp/ZelkCloudSocket_1.sock", kLaunchSession)).value();
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(args, (std::vector<std::string>{"/tmp/ZelkCloudSocket_1.sock"}));
  EXPECT_EQ((*lease)->sessionId(), kLaunchSession);
  EXPECT_EQ((*lease)->owner(), CoreProcessOwner::direct);
  EXPECT_GT((*lease)->pid(), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return logs.Has("oops"); }, 5s));  // standard error, as it came
  // The second call comes before the loop has run again, so the first stop is still pending and
  // both futures must give the same result. A second attempt made after the exit would report
  // stopped as false.
  auto first = (*lease)->stop(5s);
  auto again = (*lease)->stop(5s);  // shares the running stop
  auto r = Wait(first, 10s).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CoreProcessStopResult{true, true}));
  EXPECT_EQ(Wait(again).value().value(), (CoreProcessStopResult{true, true}));
}

TEST(DirectLauncher, ACoreIgnoringSigtermStaysUnconfirmedAndIsSignalledAgain) {
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as the shell did.
  DirectCoreLauncher launcher(Shell("trap '' TERM; exec sleep 30"), "/opt/ZelkCloudCore");
  auto lease = *Wait(launcher.start("/tmp/s.sock", kLaunchSession)).value();
  ui::testing::RunLoopFor(100ms);  // the trap is set
  // The second round shows that a timed-out stop is not remembered: it must signal again and wait
  // its own 150 ms, where a kept result would return at once.
  for (int i = 0; i < 2; ++i) {
    const auto start = ui::Clock::now();
    auto r = Wait(lease->stop(150ms)).value();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CoreProcessStopResult{true, false}));
    // The bound is 10 ms below the timeout to allow for timer rounding.
    EXPECT_GE(ui::Clock::now() - start, 140ms);
  }
  ::kill(static_cast<pid_t>(lease->pid()), SIGKILL);
  // Only exitConfirmed is checked, because stopped depends on timing: SIGTERM can still be sent to
  // the killed child until it is reaped, and is refused afterwards.
  EXPECT_EQ(Wait(lease->stop(5s), 10s).value().value().exitConfirmed, true);
}

TEST(DirectLauncher, StartFailuresArePassedOn) {
  // Uses the real StartChildProcess, so the ENOENT checked below comes from posix_spawn and has to
  // pass through the launcher unchanged.
  DirectCoreLauncher missing(StartChildProcess, "/nonexistent/ZelkCloudCore");
  auto r = Wait(missing.start("/tmp/s.sock", kLaunchSession)).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().OsError(), ENOENT);

  DirectCoreLauncher no_stdio(
      [](const std::string&, const std::vector<std::string>&) {
        // A successful result that holds a null child, which the launcher must turn into an error
        // instead of a lease.
        return ui::Result<std::shared_ptr<ChildProcess>>(nullptr);
      },
      "/opt/ZelkCloudCore");
  auto r2 = Wait(no_stdio.start("/tmp/s.sock", kLaunchSession)).value();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "stdio is not connected");
}

// The environment a running process was started with, once it runs `program`. Until its exec
// has replaced the forked copy, /proc shows the parent's environment, and for a moment during
// the exec (the new program named, its stack not yet laid out) an empty one.
std::vector<std::string> EnvironmentOf(int64_t pid, std::string_view program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string all;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::error_code ec;
    // If the link cannot be read, the result is an empty path, which does not match, so the loop
    // pauses 5 ms and tries again. After 10 s the loop ends and the result may be empty.
    if (std::filesystem::read_symlink(proc + "/exe", ec).filename() != program) continue;
    std::ifstream in(proc + "/environ", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!all.empty()) break;
  }
  std::vector<std::string> out;
  // Entries end with a NUL. For "A=1", NUL, "B=2", NUL, which is 8 bytes, the cuts are at 3 and 7,
  // giving two strings, and the loop stops at 8 without adding an empty one. If the last NUL is
  // absent, substr stops at the end of the text.
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

// The core starts with the UI's environment and the allocator's cache count beside it, and
// nothing else changed.
TEST(StartChildProcess, TheChildHasTheUisEnvironmentWithTheAllocatorCacheCount) {
  auto child = StartChildProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(child && *child) << (child ? "" : child.error().Message());
  // Has to be read while the child runs, since /proc gives no environment for a process that has
  // exited. The child is killed and reaped before the checks, so a failed one leaves no process
  // behind.
  const auto seen = EnvironmentOf((*child)->pid(), "sleep");
  (*child)->Signal(SIGKILL);
  (void)Wait((*child)->exited(), 10s);

  std::vector<std::string> others, seen_others;
  std::string ours;
  // GLIBC_TUNABLES is set aside because it is the one entry allowed to differ. The rest are
  // compared as ordered lists, so a changed order fails as well.
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("GLIBC_TUNABLES=")) {
      ours = *e;
    } else {
      others.push_back(*e);
    }
  }
  std::string tunables;
  for (const auto& e : seen) {
    if (e.starts_with("GLIBC_TUNABLES=")) {
      EXPECT_TRUE(tunables.empty()) << "twice: " << e;
      tunables = e;
    } else {
      seen_others.push_back(e);
    }
  }
  EXPECT_EQ(seen_others, others);
  // A cache count already set by the user must be left alone. Otherwise the setting is appended:
  // with no variable the child gets "GLIBC_TUNABLES=glibc.malloc.tcache_count=2", and with
  // "GLIBC_TUNABLES=x=1" it gets that text followed by ":glibc.malloc.tcache_count=2".
  if (ours.find("glibc.malloc.tcache_count=") == std::string::npos) {
    const std::string want = "glibc.malloc.tcache_count=2";
    EXPECT_TRUE(tunables.ends_with("=" + want) || tunables.ends_with(":" + want)) << tunables;
    EXPECT_TRUE(tunables.starts_with(ours.empty() ? "GLIBC_TUNABLES=" : ours)) << tunables;
  } else {
    EXPECT_EQ(tunables, ours);
  }
}

// A lease without a process. The tests use its owner to tell which launcher produced it.
struct FakeLease : CoreProcessLease {
  std::string id;
  CoreProcessOwner who;
  FakeLease(std::string i, CoreProcessOwner o) : id(std::move(i)), who(o) {}
  const std::string& sessionId() const override { return id; }
  int64_t pid() const override { return 1; }
  CoreProcessOwner owner() const override { return who; }
  ui::Future<ui::Result<CoreProcessStopResult>> stop(ui::Duration) override {
    return ui::MakeReadyFuture<ui::Result<CoreProcessStopResult>>(CoreProcessStopResult{true, true});
  }
};

// Starts with a lease of its owner, or fails with the helper code it is given.
struct FakeLauncher : CoreProcessLauncher {
  CoreProcessOwner who;
  std::optional<std::string> fail_code;
  std::vector<std::string> starts;
  explicit FakeLauncher(CoreProcessOwner o) : who(o) {}
  ui::Future<ui::Result<LeasePtr>> start(const std::string& socketPath, const std::string& sessionId) override {
    // Recorded before the failure check, so a failed start counts as an attempt too.
    starts.push_back(socketPath + " " + sessionId);
    if (fail_code) {
      return ui::MakeReadyFuture<ui::Result<LeasePtr>>(ui::Fail(HelperFailure(*fail_code, "could not")));
    }
    return ui::MakeReadyFuture<ui::Result<LeasePtr>>(LeasePtr(std::make_shared<FakeLease>(sessionId, who)));
  }
};

TEST(FallbackLauncher, OnlyVerificationAndLaunchFailuresFallBackToTheDirectCore) {
  struct Case {
    std::optional<std::string> helper_code;
    bool direct_used;
    std::optional<std::string> error_code;
  };
  // Each row gives the helper's error code, whether the direct launcher must be used, and the
  // error left for the caller. When the fallback is used the last is empty, since the direct start
  // succeeds and hides the helper's failure.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"processLaunchFailed", true, std::nullopt},
      {"coreVerificationFailed", true, std::nullopt},
      {"coreStopFailed", false, "coreStopFailed"},
      {"transportError", false, "transportError"},
  };
  for (const auto& c : cases) {
    // New fakes for each row, so the number of starts counted below belongs to this row alone.
    auto helper = std::make_shared<FakeLauncher>(CoreProcessOwner::helper);
    auto direct = std::make_shared<FakeLauncher>(CoreProcessOwner::direct);
    helper->fail_code = c.helper_code;
    PrintedLines logs;
    FallbackCoreLauncher launcher(helper, direct);
    auto r = Wait(launcher.start("/tmp/s.sock", kLaunchSession)).value();
    SCOPED_TRACE(c.helper_code.value_or("success"));
    EXPECT_EQ(direct->starts.size(), c.direct_used ? 1u : 0u);
    if (c.direct_used) {
      // The fallback must pass on the same socket path and session id that the helper was given.
      EXPECT_EQ(direct->starts[0], "/tmp/s.sock " + kLaunchSession);
      // The "null" is the default details value, which HelperException's text prints after the
      // code and the message.
      EXPECT_TRUE(logs.Has("Helper could not start the Core (HelperException(" + *c.helper_code +
                           ", could not, null)); "
                           "falling back to direct Core"));
    }
    if (c.error_code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().As<HelperException>()->code, *c.error_code);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->owner(), c.direct_used ? CoreProcessOwner::direct : CoreProcessOwner::helper);
    }
  }
}

TEST(LauncherChoice, TheHelperIsAskedOnlyWhenUsableAndUsedOnlyWhenReady) {
  auto direct = std::make_shared<FakeLauncher>(CoreProcessOwner::direct);
  auto helper = std::make_shared<FakeLauncher>(CoreProcessOwner::helper);
  int probes = 0;
  HelperReadiness answer = HelperReadiness::ready;
  // Captures by reference, so changing answer later alters what the same resolver hears on its
  // next call.
  auto probe = [&] {
    ++probes;
    return ui::MakeReadyFuture(answer);
  };
  HelperLauncherResolver unusable(false, direct, helper, probe);
  EXPECT_EQ(Wait(unusable.resolve()).value(), direct);
  EXPECT_EQ(probes, 0);

  HelperLauncherResolver usable(true, direct, helper, probe);
  auto chosen = Wait(usable.resolve()).value();
  // A ready helper comes wrapped in the fallback launcher and not bare, so a later launch failure
  // can still lead to a direct core.
  EXPECT_NE(std::dynamic_pointer_cast<FallbackCoreLauncher>(chosen), nullptr);
  for (auto not_ready : {HelperReadiness::notReady, HelperReadiness::manifestMissing}) {
    answer = not_ready;
    EXPECT_EQ(Wait(usable.resolve()).value(), direct);  // chosen anew at every start
  }
  // One call for the ready answer and one for each of the two others. The unusable resolver added
  // none, and no answer was cached.
  EXPECT_EQ(probes, 3);
}

}  // namespace
}  // namespace zelk::app
