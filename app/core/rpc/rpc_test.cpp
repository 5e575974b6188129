#include "app/core/rpc/rpc.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

// A bridge whose peer is the test: frames are pushed, sent messages are recorded.
struct FakePeer {
  ui::StreamController<std::string> frames{false};
  std::vector<Json> sent;
  bool fail_sends = false;

  IpcBridgeOperations Ops() {
    IpcBridgeOperations ops;
    ops.restartIpcServer = [this](const std::string&) { return frames.stream(); };
    ops.sendIpcMessage = [this](std::string bytes) { return Send(this, std::move(bytes)); };
    ops.stopIpcServer = []() -> ui::Task<ui::Result<void>> { co_return ui::Result<void>{}; };
    return ops;
  }
  static ui::Task<ui::Result<void>> Send(FakePeer* p, std::string bytes) {
    if (p->fail_sends) co_return ui::Fail(ui::Error::State("refused"));
    p->sent.push_back(Json::parse(bytes));
    co_return ui::Result<void>{};
  }
  void Frame(int type, const std::string& payload = {}) {
    frames.Add(std::string(1, static_cast<char>(type)) + payload);
  }
  void Reply(const Json& j) { Frame(3, j.dump()); }
};

struct Fixture : ::testing::Test {
  FakePeer peer;
  std::shared_ptr<IPCCoreTransport> transport = IPCCoreTransport::Create("/tmp/t.sock", peer.Ops(), 1s);
  std::shared_ptr<DesktopCoreTransportBinding> binding = DesktopCoreTransportBinding::Create(transport);
  CoreEventManager events;
  std::shared_ptr<CoreRpcClient> client = CoreRpcClient::Create(binding, &events);
  std::vector<std::string> logs;

  void SetUp() override {
    ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& t) { logs.push_back(t); });
    auto opened = transport->open();
    peer.Frame(0);
    ASSERT_TRUE(Wait(opened).value());
  }
  void TearDown() override { ui::commonPrint().SetSink({}); }
  void Connect() {
    peer.Frame(1);
    ASSERT_TRUE(RunLoopUntil([&] { return transport->state() == DesktopTransportState::connected; }));
  }
  bool Logged(const std::string& prefix) const {
    for (auto& l : logs) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  static const CoreMethodException* Exc(const ui::Result<std::optional<Json>>& r) {
    return r ? nullptr : r.error().As<CoreMethodException>();
  }
};

// The core went away cleanly (the server waits for a new peer): while no session exists a call
// fails at once instead of waiting for a connection; once one is wanted again it waits.
TEST_F(Fixture, WithoutACoreSessionCallsFailAtOnce) {
  bool noSession = false;
  client->SetNoSession([&] { return noSession; });
  Connect();
  peer.Frame(2);
  ASSERT_TRUE(RunLoopUntil([&] { return transport->state() == DesktopTransportState::ready; }));
  RunLoopFor(50ms);  // the disconnection has reached the client
  noSession = true;
  const auto started = ui::Clock::now();
  auto r = Wait(client->invoke(CoreMethod::getProxies), 5s);
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(Exc(*r), nullptr);
  EXPECT_EQ(Exc(*r)->code, "transport_disconnected");
  EXPECT_LT(ui::Clock::now() - started, 500ms);
  EXPECT_EQ(client->PendingCalls(), 0u);

  noSession = false;  // a start is on its way: the call waits for its connection
  auto waiting = client->invoke(CoreMethod::getProxies);
  RunLoopFor(50ms);
  EXPECT_FALSE(waiting.IsDone());
  Connect();
  ASSERT_TRUE(RunLoopUntil([&] { return !peer.sent.empty(); }));
  peer.Reply(Json{{"id", peer.sent.back()["id"]}, {"result", Json::object()}});
  EXPECT_TRUE(Wait(waiting, 5s).has_value());
}

TEST_F(Fixture, IdsCountUpAndRepliesMatchInAnyOrder) {
  Connect();
  auto first = client->invoke(CoreMethod::forceGc);
  auto second = client->invoke(CoreMethod::getTraffic, true);
  ASSERT_TRUE(RunLoopUntil([&] { return peer.sent.size() == 2; }));
  EXPECT_EQ(peer.sent[0], (Json{{"id", "1"}, {"method", "forceGc"}, {"arguments", nullptr}}));
  EXPECT_EQ(peer.sent[1], (Json{{"id", "2"}, {"method", "getTraffic"}, {"arguments", true}}));
  peer.Reply({{"id", "2"}, {"result", {{"up", 1}, {"down", 2}}}});
  auto r2 = Wait(second);
  ASSERT_TRUE(r2 && *r2 && **r2);
  EXPECT_EQ((***r2)["down"], 2);
  EXPECT_FALSE(first.IsDone());
  peer.Reply({{"id", "1"}, {"error", {{"code", "invalid_arguments"}, {"message", "x"}, {"details", nullptr}}}});
  auto r1 = Wait(first);
  ASSERT_TRUE(r1);
  auto* e = Exc(*r1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "invalid_arguments");
  EXPECT_EQ(e->message, "x");
  EXPECT_TRUE(e->details.is_null());
  EXPECT_EQ(r1->error().Message(), "CoreMethodException(invalid_arguments, x, null)");
  EXPECT_EQ(client->PendingCalls(), 0u);
}

TEST_F(Fixture, NoConnectionYieldsNoneAfterTheTimeoutAndSendsNothing) {
  auto start = ui::Clock::now();
  auto r = Wait(client->invoke(CoreMethod::getIsInit, nullptr, 300ms));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->has_value());
  EXPECT_GE(ui::Clock::now() - start, 280ms);
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_TRUE(Logged("Core method getIsInit timed out after "));
}

TEST_F(Fixture, FailedTransportFailsCallsAtOnce) {
  peer.Frame(4, "boom");
  ASSERT_TRUE(RunLoopUntil([&] { return transport->state() == DesktopTransportState::failed; }));
  RunLoopFor(20ms);  // the failure has reached the client
  auto r = Wait(client->invoke(CoreMethod::getProxies), 1s);
  ASSERT_TRUE(r);
  auto* e = Exc(*r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "transport_error");
  EXPECT_EQ(e->message, "Unable to send getProxies to Core");
  EXPECT_EQ(e->details, "IPC error: boom");
}

TEST_F(Fixture, BridgeRefusalIsATransportError) {
  Connect();
  peer.fail_sends = true;
  auto r = Wait(client->invoke(CoreMethod::forceGc));
  ASSERT_TRUE(r);
  ASSERT_NE(Exc(*r), nullptr);
  EXPECT_EQ(Exc(*r)->code, "transport_error");
  EXPECT_EQ(Exc(*r)->details, "refused");
}

TEST_F(Fixture, DisconnectFailsEveryWaitingCallAndIdsGoOn) {
  Connect();
  auto a = client->invoke(CoreMethod::forceGc);
  auto b = client->invoke(CoreMethod::getIsInit);
  ASSERT_TRUE(RunLoopUntil([&] { return peer.sent.size() == 2; }));
  peer.Frame(2);
  for (auto* f : {&a, &b}) {
    auto r = Wait(*f);
    ASSERT_TRUE(r);
    ASSERT_NE(Exc(*r), nullptr);
    EXPECT_EQ(Exc(*r)->code, "transport_disconnected");
    EXPECT_EQ(Exc(*r)->message, "Core transport disconnected");
    EXPECT_TRUE(Exc(*r)->isCoreUnavailable());
  }
  Connect();
  auto c = client->invoke(CoreMethod::forceGc);
  ASSERT_TRUE(RunLoopUntil([&] { return peer.sent.size() == 3; }));
  EXPECT_EQ(peer.sent[2]["id"], "3");
  peer.Reply({{"id", "3"}, {"result", true}});
  EXPECT_EQ(**Wait(c).value(), true);
}

TEST_F(Fixture, SlowCallWaitsWhileTheCoreAnswersOthers) {
  Connect();
  // The core keeps answering other calls every 50 ms: the slow call is kept past its own
  // timeout, up to its hard limit, and then ends though the answers go on. The timeout is
  // long against the answers' pace, so that a loaded machine that stalls the loop for most
  // of a second between two answers still keeps the call.
  constexpr auto kTimeout = 1s;
  constexpr auto kHardLimit = 3 * kTimeout;
  const auto start = ui::Clock::now();  // before the call, whose limits count from its own start
  auto slow = client->invoke(CoreMethod::getConnections, nullptr, kTimeout);
  int answered = 0;
  for (; answered < 400 && !slow.IsDone(); ++answered) {
    auto other = client->invoke(CoreMethod::forceGc, nullptr, 5s);
    std::string id = std::to_string(answered + 2);
    ASSERT_TRUE(RunLoopUntil([&] { return !peer.sent.empty() && peer.sent.back()["id"] == id; }));
    RunLoopFor(50ms);
    peer.Reply({{"id", id}, {"result", true}});
    ASSERT_TRUE(Wait(other));
    if (ui::Clock::now() - start < kHardLimit) {
      EXPECT_FALSE(slow.IsDone()) << "ended before its hard limit after " << answered + 1 << " answers";
    }
  }
  EXPECT_TRUE(slow.IsDone()) << "still waiting after " << answered << " answers to other calls";
  auto r = Wait(slow);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->has_value());
  auto elapsed = ui::Clock::now() - start;
  EXPECT_GE(elapsed, kHardLimit);
  // At the hard limit, not once the answers stop (400 answers take at least 20 s): a bound
  // that a loop stalled for seconds on a loaded machine still keeps.
  EXPECT_LT(elapsed, kHardLimit + 7s);
}

TEST_F(Fixture, FramesThatAreNotObjectsOrKnownCallbacksAreDropped) {
  Connect();
  struct L : CoreEventListener {
    std::vector<std::string> seen;
    void onLoaded(const std::string& n) override { seen.push_back("loaded:" + n); }
    void onCrash(const std::string& m) override { seen.push_back("crash:" + m); }
    void onLog(const Log& l) override { seen.push_back("log:" + l.payload); }
  } listener;
  events.addListener(&listener);
  peer.Frame(3, "[1,2]");
  peer.Frame(3, "not json");
  peer.Frame(3, "\xff");
  peer.Reply({{"method", "getProxies"}, {"arguments", nullptr}});
  peer.Reply({{"method", "message"},
              {"arguments", Json::array({{{"type", "loaded"}, {"data", "p"}},
                                         {{"type", "log"}, {"data", {{"LogLevel", "info"}, {"Payload", "x"}}}},
                                         {{"type", "crash"}, {"data", "c"}}})}});
  ASSERT_TRUE(RunLoopUntil([&] { return listener.seen.size() == 3; }));
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"loaded:p", "log:x", "crash:c"}));
  EXPECT_TRUE(Logged("Failed to parse transport data: Core transport data is not an object"));
  EXPECT_TRUE(Logged("Failed to parse transport data: invalid JSON"));
  EXPECT_TRUE(Logged("Unknown core callback method: getProxies"));
  events.removeListener(&listener);
}

// A frame nested deeper than the client reads is dropped with a line that says so, and the
// frames after it are read: built whole, the nesting below overflowed the stack while the
// frame was parsed (the parser copies a finished value as it grows the object around it).
TEST_F(Fixture, AFrameNestedTooDeeplyIsDroppedAndTheNextIsRead) {
  Connect();
  struct L : CoreEventListener {
    std::vector<std::string> seen;
    void onLoaded(const std::string& n) override { seen.push_back(n); }
  } listener;
  events.addListener(&listener);
  const size_t depth = 500'000;
  peer.Frame(3, R"({"method":"message","arguments":[{"type":)" + std::string(depth, '[') + std::string(depth, ']') +
                    R"(,"data":1},{"type":"loaded","data":"deep"}]})");
  // As deep as is read: 512 levels, a crash event's data 509 lists inside its frame's three.
  peer.Frame(3, R"({"method":"message","arguments":[{"type":"crash","data":)" + std::string(509, '[') +
                    std::string(509, ']') + R"(},{"type":"loaded","data":"after"}]})");
  ASSERT_TRUE(RunLoopUntil([&] { return listener.seen.size() == 1; }));
  RunLoopFor(50ms);
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(Logged("Failed to parse transport data: JSON nests deeper than 512 levels"));
  events.removeListener(&listener);
}

TEST_F(Fixture, CloseFailsWaitingCallsAndLaterOnes) {
  Connect();
  auto a = client->invoke(CoreMethod::forceGc);
  ASSERT_TRUE(RunLoopUntil([&] { return peer.sent.size() == 1; }));
  Wait(client->close());
  auto ra = Wait(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(Exc(*ra)->message, "Core RPC client is closed");
  auto rb = Wait(client->invoke(CoreMethod::forceGc));
  EXPECT_EQ(Exc(*rb)->code, "transport_disconnected");
}

TEST(CoreFailureLevel, DebugOnlyForTimeoutsAndAnUnavailableCore) {
  EXPECT_EQ(coreFailureLogLevel(ui::Error::Timeout("t")), ui::PrintLevel::debug);
  EXPECT_EQ(coreFailureLogLevel(CoreFailure("transport_error", "x")), ui::PrintLevel::debug);
  EXPECT_EQ(coreFailureLogLevel(CoreFailure("core_error", "x")), ui::PrintLevel::warning);
  EXPECT_EQ(coreFailureLogLevel(ui::Error::State("x")), ui::PrintLevel::warning);
}

}  // namespace
}  // namespace zelk::app
