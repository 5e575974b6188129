// The UI's core link against the real core process, a fake peer on the real socket, and a
// fake helper service.
#include "app/core/service/core_service.h"
#include "app/core/native_bridge/test_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/core/helper/fake_helper.h"
#include "app/core/native_bridge/native_bridge.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

// The pid keeps test processes that run side by side off each other's socket, and the tag does so
// for tests in one process: tag "a" in process 4321 gives /tmp/ZelkCloudSocket_a4321.sock.
std::string TestSocket(const char* tag) {
  return "/tmp/ZelkCloudSocket_" + std::string(tag) + std::to_string(::getpid()) + ".sock";
}

// Keeps crash texts in order of arrival, so a test can run the loop until one is there and then
// compare it.
struct CrashListener : CoreEventListener {
  std::vector<std::string> crashes;
  void onCrash(const std::string& m) override { crashes.push_back(m); }
};

// Each test gets its own event manager and crash listener from this fixture, while the native
// bridge is shared by the whole process.
struct CoreLink : ::testing::Test {
  void SetUp() override {
    // The bridge outlives the fixture, so only the first test to get here initialises it.
    if (!NativeBridge::instance().Initialized()) ui::testing::RunSync(NativeBridge::instance().initApp());
    events.addListener(&listener);
  }
  // The options carry bare pointers to the fixture's event manager and to the helper, so both have
  // to outlive the service. The tests close their service before they return.
  std::shared_ptr<CoreService> Service(const std::string& socket, HelperClient* helper = nullptr,
                                       bool use_helper = false) {
    CoreServiceOptions o;
    o.socketPath = socket;
    o.corePath = ::zelk::testing::ProgramPath("ZelkCloudCore");
    o.hasHelperService = use_helper;
    o.helper = helper;
    o.events = &events;
    return CoreService::Create(o);
  }
  // Gives null for a success and also for an error of another type, so tests assert that it is not
  // null before they read the code.
  static const CoreMethodException* Exc(const ui::Result<std::optional<Json>>& r) {
    return r ? nullptr : r.error().As<CoreMethodException>();
  }
  CoreEventManager events;
  CrashListener listener;
};

// Takes one service through its whole life: start, calls, stop, new start, crash, new start,
// close. Each step begins in the state the step before left, so the order matters.
TEST_F(CoreLink, RealCoreAnswersTimesOutStopsAndDies) {
  auto service = Service(TestSocket("a"));
  auto started = Wait(service->start(), 20s);
  // Two layers are checked: the outer one is empty when the wait ran out, the inner one holds the
  // start's own failure. The message tells the two apart.
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "no result");
  EXPECT_EQ((*started)->outcome, CoreLifecycleOutcome::applied);
  ASSERT_TRUE(service->isConnected());
  // Kept for two later checks: a second start must leave this pid in place, and a stop must make
  // it disappear.
  int64_t pid = service->lifecycle()->state().session->pid();
  EXPECT_GT(pid, 0);

  auto gc = Wait(service->invokeMethod(CoreMethod::forceGc, nullptr, 5s));
  // The three tests ask in turn whether the wait ended in time, whether the call succeeded and
  // whether it brought a value; only then may the next line dereference all three.
  ASSERT_TRUE(gc && *gc && **gc);
  EXPECT_EQ(***gc, true);

  // The UI can name this method but the core does not serve it, so the refusal has to travel back
  // with its code and message intact.
  auto unknown = Wait(service->invokeMethod(CoreMethod::updateDns, nullptr, 5s));
  ASSERT_TRUE(unknown);
  ASSERT_NE(Exc(*unknown), nullptr);
  EXPECT_EQ(Exc(*unknown)->code, "not_implemented");
  EXPECT_EQ(Exc(*unknown)->message, "unknown method: updateDns");

  // No round trip to another process fits into one nanosecond, so this forces the timeout without
  // needing a slow method.
  auto tiny = Wait(service->invokeMethod(CoreMethod::forceGc, nullptr, 1ns));
  ASSERT_TRUE(tiny && *tiny);
  EXPECT_FALSE(tiny->value().has_value());  // timed out: no value, no error

  // A second start while running changes nothing.
  auto again = Wait(service->start());
  ASSERT_TRUE(again && *again);
  // An equal pid shows that the running process was kept and not replaced by a new one.
  EXPECT_EQ(service->lifecycle()->state().session->pid(), pid);

  auto stopped = Wait(service->stop(), 15s);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(service->lifecycle()->state().phase, DesktopCorePhase::idle);
  EXPECT_FALSE(service->isConnected());
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists for this
  // call, so a core that had exited but was not yet waited for would fail the check.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // exited and reaped

  // A fresh core, then "crash" ends it: the waiting call fails as disconnected, the life
  // cycle notices, and a crash event reaches the listener.
  ASSERT_TRUE(Wait(service->start(), 20s).value());
  // The wait on the next line is longer than the call's own 10s limit. A call that merely timed
  // out would thus come back as a success without a value and be caught by the Exc check, not be
  // mistaken for a wait that ran out.
  auto crash = service->invokeMethod(CoreMethod::crash, nullptr, 10s);
  auto crashed = Wait(crash, 15s);
  ASSERT_TRUE(crashed);
  ASSERT_NE(Exc(*crashed), nullptr);
  EXPECT_EQ(Exc(*crashed)->code, "transport_disconnected");
  // The failed call and the crash event are separate deliveries, so the loop runs on until the
  // event has come too.
  ASSERT_TRUE(RunLoopUntil([&] { return !listener.crashes.empty(); }, 10s));
  EXPECT_EQ(listener.crashes[0], "core done");
  // An exit nobody asked for leaves the phase at failed, where the stop above left it at idle.
  EXPECT_EQ(service->lifecycle()->state().phase, DesktopCorePhase::failed);

  // The next start begins afresh.
  ASSERT_TRUE(Wait(service->start(), 20s).value());
  EXPECT_TRUE(service->isConnected());
  // Close is final, unlike a stop or a crash: the start after it is refused with lifecycle_closed.
  auto closed = Wait(service->close(), 15s);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(service->lifecycle()->state().phase, DesktopCorePhase::closed);
  auto late = Wait(service->start());
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().As<DesktopCoreFailure>()->code, "lifecycle_closed");
}

TEST_F(CoreLink, MissingCoreExecutableFailsTheStart) {
  CoreServiceOptions o;
  o.socketPath = TestSocket("m");
  o.corePath = "/nonexistent/ZelkCloudCore";
  o.hasHelperService = false;
  o.events = &events;
  auto service = CoreService::Create(o);
  auto r = Wait(service->start(), 15s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  auto* f = r->error().As<DesktopCoreFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, "start_failed");
  ASSERT_TRUE(f->cause);
  // 2 is ENOENT on Linux. The system's error number must still be reachable although the launch
  // error is wrapped as the cause of start_failed.
  EXPECT_EQ(launchOsError(r->error()), 2);
  EXPECT_EQ(service->lifecycle()->state().phase, DesktopCorePhase::failed);
  Wait(service->close(), 15s);
}

// ---- a failure of the running core, with a fake bridge and a fake child ----

struct FakeChild : ChildProcess {
  // Completed only by Signal, so the child seems to run until it is told to end.
  ui::Completer<int> exit;
  int64_t pid() const override { return 777; }
  ui::Future<int> exited() const override { return exit.future(); }
  // Whatever the signal, the child ends at once with exit code 0, so closing the service does not
  // have to wait for a real process.
  bool Signal(int) override { return exit.Complete(0); }
};

// The fake bridge plays the frames a transport reads: one type byte, then the payload. Type 0
// makes it ready, type 1 connects it and type 4 reports an error, which must come out as a crash
// event.
TEST_F(CoreLink, TransportFailureReachesTheAppAsACrashWithTheCauseText) {
  // Empty until the server is first started, and made anew at each restart. The bridge functions
  // hold it by reference, so it is declared before the service and destroyed after it.
  std::optional<ui::StreamController<std::string>> frames;
  CoreServiceOptions o;
  o.socketPath = TestSocket("c");
  o.corePath = "/unused/ZelkCloudCore";
  o.hasHelperService = false;
  o.events = &events;
  o.bridge.restartIpcServer = [&](const std::string&) {
    frames.emplace(/*broadcast=*/false);
    // Added before anyone listens: the test counts on the non-broadcast stream holding the ready
    // frame until the transport subscribes.
    frames->Add(std::string(1, '\0'));
    return frames->stream();
  };
  o.bridge.sendIpcMessage = [](std::string) -> ui::Task<ui::Result<void>> { co_return ui::Result<void>{}; };
  o.bridge.stopIpcServer = [&]() -> ui::Task<ui::Result<void>> {
    // The check covers a stop that comes before any start, when there is no stream to close.
    if (frames) frames->Close();
    co_return ui::Result<void>{};
  };
  o.processStart = [&](const std::string&,
                       const std::vector<std::string>&) -> ui::Result<std::shared_ptr<ChildProcess>> {
    // The frame carries no pid after its type byte. The transport accepts an empty payload here as
    // a connection without a pid.
    frames->Add(std::string(1, '\1'));  // the core connects
    return std::shared_ptr<ChildProcess>(std::make_shared<FakeChild>());
  };
  auto service = CoreService::Create(o);
  ASSERT_TRUE(Wait(service->start(), 5s).value());
  // The text grows on its way: "boom" becomes "IPC error: boom" in the transport, and the error's
  // text form puts "State error: " in front.
  frames->Add(std::string(1, '\4') + "boom");
  ASSERT_TRUE(RunLoopUntil([&] { return !listener.crashes.empty(); }, 5s));
  // The cause is a state error; the crash carries its text form.
  EXPECT_EQ(listener.crashes, (std::vector<std::string>{"State error: IPC error: boom"}));
  ASSERT_TRUE(Wait(service->close(), 5s).value());
}

// ---- pushed events from a peer that speaks the frames ----

std::string LengthFramed(const std::string& payload) {
  // The length goes first as four bytes, lowest byte first: a payload of 300 bytes starts with 2C
  // 01 00 00. The braces build the string from a list of characters, so zero bytes stay in it.
  uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         payload;
}

using testing::ConnectTo;

// Flattens each typed event into one string, so a single comparison checks kinds, fields and order
// together.
struct TypedListener : CoreEventListener {
  std::vector<std::string> seen;
  void onLog(const Log& l) override { seen.push_back("log:" + std::string(Name(l.logLevel)) + ":" + l.payload); }
  void onDelay(const Delay& d) override {
    // -99 marks a missing value, which could otherwise pass for a real delay of 0.
    seen.push_back("delay:" + d.name + ":" + std::to_string(d.value.value_or(-99)));
  }
  void onRequest(const TrackerInfo& t) override { seen.push_back("request:" + t.id + ":" + t.metadata.host); }
  void onLoaded(const std::string& n) override { seen.push_back("loaded:" + n); }
  void onGeoUpdate(const std::string& type, bool updating, bool skipped, const std::optional<std::string>& e) override {
    // The two digits are updating and skipped, so an update that runs and was not skipped reads
    // "10".
    seen.push_back("geo:" + type + ":" + (updating ? "1" : "0") + (skipped ? "1" : "0") + ":" + e.value_or("none"));
  }
};

// Builds transport, binding and client by hand, without a life cycle or a process, and plays the
// core itself through a plain socket.
TEST_F(CoreLink, PushedBatchArrivesAsTypedEvents) {
  const std::string path = TestSocket("e");
  auto transport = IPCCoreTransport::Create(path);
  auto binding = DesktopCoreTransportBinding::Create(transport);
  auto client = CoreRpcClient::Create(binding, &events);
  TypedListener typed;
  events.addListener(&typed);
  ASSERT_TRUE(Wait(transport->open()).value());
  // The peer can connect only after open() has the server listening on the path.
  int fd = ConnectTo(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Wait(transport->waitUntilConnected(5s)).value());
  // One message carries six entries. The one of type "nonsense" must be dropped without losing the
  // two behind it, so five events are expected.
  Json batch = {{"method", "message"},
                {"arguments", Json::array({
                                  {{"type", "log"}, {"data", {{"LogLevel", "warning"}, {"Payload", "dial failed"}}}},
                                  {{"type", "delay"}, {"data", {{"url", "u"}, {"name", "n1"}, {"value", 42}}}},
                                  {{"type", "request"},
                                   {"data",
                                    {{"id", "c1"},
                                     {"metadata", {{"host", "a.com"}}},
                                     {"upload", 1},
                                     {"download", 2},
                                     {"start", "2024-01-01T00:00:00Z"},
                                     {"chains", {"DIRECT"}},
                                     {"providerChains", Json::array()},
                                     {"rule", "MATCH"},
                                     {"rulePayload", ""}}}},
                                  {{"type", "nonsense"}, {"data", 1}},
                                  {{"type", "loaded"}, {"data", "provider-a"}},
                                  {{"type", "geoUpdate"}, {"data", {{"type", "GEOIP"}, {"updating", true}}}},
                              })}};
  std::string frame = LengthFramed(batch.dump());
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
  ASSERT_TRUE(RunLoopUntil([&] { return typed.seen.size() == 5; }, 5s));
  EXPECT_EQ(typed.seen, (std::vector<std::string>{"log:warning:dial failed", "delay:n1:42", "request:c1:a.com",
                                                  "loaded:provider-a", "geo:GEOIP:10:none"}));
  // The listener is a local of this test while the manager belongs to the fixture and lives
  // longer, so it has to be taken out before it goes away.
  events.removeListener(&typed);
  ::close(fd);
  // The client goes first because it was built on the binding; closing the binding then closes the
  // transport.
  Wait(client->close());
  Wait(binding->close());
}

// ---- the helper path and its fallback ----

// Answers the helper's routes with fixed replies: ready, the given start reply, not running.
class StartReplyingHelper : public testing::FakeHelper {
 public:
  // Routes are told apart by the start of the request line, so a query string does not matter.
  // Anything that is neither a ping nor a start gets the reply for a session that is not running.
  StartReplyingHelper(std::string path, std::string start_reply)
      : testing::FakeHelper(std::move(path), [start_reply](const std::string& line, const std::string&) {
          if (line.rfind("GET /ping", 0) == 0) {
            // The body names the same path that FakeHelperOptions expects, which lets the client
            // take this helper for the right one.
            return Http(200, "/opt/zelk/NimbraHelperService\n", "6", "text/plain; charset=utf-8");
          }
          if (line.rfind("POST /start", 0) == 0) return start_reply;
          return Http(200, R"({"sessionId":"00000000000000000000000000000000","stopped":false,"reason":"notRunning"})");
        }) {}
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& [line, body] : Requests()) out.push_back(line);
    return out;
  }
  // The second literal needs its own delimiter x because its text holds a closing parenthesis
  // followed by a quote, after "os error 13", which would end a plain raw string there.
  static std::string Error500(const std::string& code) {
    return Http(500,
                R"({"code":")" + code +
                    R"x(","message":"could not start: Permission denied (os error 13)","details":{"osError":13}})x");
  }
};

HelperClientOptions FakeHelperOptions(const std::string& socket) {
  HelperClientOptions o;
  o.socketPath = socket;
  o.expectedHelperPath = [] { return std::string("/opt/zelk/NimbraHelperService"); };
  // The fake helper compares no digest, so any 64 hex digits, the length of a SHA-256, will do.
  o.readCoreSha256 = [] { return std::optional<std::string>(std::string(64, 'a')); };
  return o;
}

TEST_F(CoreLink, HelperLaunchFailureFallsBackToTheDirectCore) {
  const std::string hsock = "/tmp/zelk-fake-helper-" + std::to_string(::getpid()) + ".sock";
  StartReplyingHelper helper(hsock, StartReplyingHelper::Error500("processLaunchFailed"));
  HelperClient client(FakeHelperOptions(hsock));
  std::vector<std::string> logs;
  // The sink writes into a local vector. It is taken off right after the start and before the
  // first ASSERT, because a failing ASSERT leaves the test at once.
  ui::commonPrint().SetSink([&](ui::PrintLevel, const std::string& t) { logs.push_back(t); });
  auto service = Service(TestSocket("f"), &client, /*use_helper=*/true);
  auto started = Wait(service->start(), 25s);
  ui::commonPrint().SetSink({});
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "");
  // The owner shows which way the core was launched: the start succeeded, but not through the
  // helper.
  EXPECT_EQ(service->lifecycle()->state().session->owner(), CoreProcessOwner::direct);
  auto reqs = helper.Lines();
  // Only the first three requests are fixed in order; more may follow.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rfind("GET /ping?coreSha256=", 0), 0u);
  EXPECT_EQ(reqs[1].rfind("POST /start", 0), 0u);
  EXPECT_EQ(reqs[2].rfind("POST /stop", 0), 0u);  // the half-started session is released
  bool warned = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.rfind("Helper could not start the Core (HelperException(processLaunchFailed, ", 0) == 0 &&
           l.find("falling back to direct Core") != std::string::npos;
  });
  EXPECT_TRUE(warned);
  ASSERT_TRUE(Wait(service->close(), 15s).value());
}

TEST_F(CoreLink, OtherHelperCodesDoNotFallBack) {
  // The replies differ from the fallback test's in nothing but the code, so the code alone must
  // decide against a fallback.
  for (std::string code : {"coreStopFailed", "internalError"}) {
    const std::string hsock = "/tmp/zelk-fake-helper-" + std::to_string(::getpid()) + code + ".sock";
    StartReplyingHelper helper(hsock, StartReplyingHelper::Error500(code));
    HelperClient client(FakeHelperOptions(hsock));
    auto service = Service(TestSocket("g"), &client, /*use_helper=*/true);
    auto started = Wait(service->start(), 25s);
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started) << code;
    auto* f = started->error().As<DesktopCoreFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, "start_failed");
    ASSERT_TRUE(f->cause);
    auto* he = f->cause->As<HelperException>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->code, code);
    EXPECT_EQ(he->details["osError"], 13);
    // Both rounds use the same core socket path, so this service has to be closed before the next
    // one opens it.
    Wait(service->close(), 15s);
  }
}

// Needs no fixture, since neither a core nor the bridge takes part.
TEST(HelperClientTest, ReadinessAnswersWithoutAHelper) {
  HelperClientOptions o = FakeHelperOptions("/tmp/zelk-no-helper-here.sock");
  HelperClient client(o);
  std::vector<std::string> logs;
  ui::commonPrint().SetSink([&](ui::PrintLevel, const std::string& t) { logs.push_back(t); });
  EXPECT_EQ(Wait(client.readiness()), HelperReadiness::notReady);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("helper ping failed: ", 0), 0u);
  logs.clear();
  EXPECT_EQ(Wait(client.readiness(/*logFailure=*/false)), HelperReadiness::notReady);
  EXPECT_TRUE(logs.empty());
  // A time limit of zero must also end in a plain notReady.
  EXPECT_EQ(Wait(client.readiness(true, 0ms)), HelperReadiness::notReady);
  // Without a digest the answer is manifestMissing although no helper listens either, so this
  // check wins over notReady.
  o.readCoreSha256 = [] { return std::optional<std::string>(); };
  HelperClient no_manifest(o);
  EXPECT_EQ(Wait(no_manifest.readiness()), HelperReadiness::manifestMissing);
  ui::commonPrint().SetSink({});
  // Nobody listens on the client's socket, yet the error is about the 31-character id: the id is
  // checked before any contact is made.
  auto bad = Wait(client.start("/tmp/ZelkCloudSocket_1.sock", std::string(31, 'a')));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().As<HelperException>()->code, "invalidSessionId");
}

}  // namespace
}  // namespace zelk::app
