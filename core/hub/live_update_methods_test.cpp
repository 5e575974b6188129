/*
 * Checks updateConfig against the process-wide state it changes: the applied configuration, the
 * tunnel mode and the control servers. The base fixture builds a configuration but leaves it to
 * each test to publish it, so the refusal without one can be tested too. The derived fixture adds
 * a running kernel executor, which the control servers need to bind. Both put the shared state
 * back afterwards, since later tests in the same process would see it.
 */
#include "core/hub/live_update_methods.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/core_state.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/route/test_server.h"

namespace zelk::core {
namespace {

using zelk::testing::RunTask;

struct UpdateConfigTest : ::testing::Test {
  void SetUp() override {
    auto cfg = std::make_shared<config::Config>();
    cfg->General = std::make_shared<config::General>();
    cfg->Controller = std::make_shared<config::Controller>();
    cfg->General->MixedPort = 7890;
    // Kept in the fixture only. A test that wants an applied configuration assigns it to
    // appliedConfig() itself.
    applied = cfg;
  }
  void TearDown() override {
    // Both values are process-wide, so a test that left Global or its own configuration behind
    // would change the start of the next one.
    appliedConfig() = nullptr;
    tunnel::SetMode(tunnel::TunnelMode::Rule);
  }
  std::string Update(const std::string& text) {
    // The text has to decode, because the optional result is dereferenced without a test.
    return RunTask([&] { return updateConfig(*DecodeLiveUpdate(Json::parse(text))); });
  }
  std::shared_ptr<config::Config> applied;
};

TEST_F(UpdateConfigTest, RefusedWithoutAnAppliedConfiguration) {
  appliedConfig() = nullptr;
  // Starting from Rule makes the check meaningful: the refused update asks for global, so a mode
  // applied by mistake would show.
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  EXPECT_EQ(Update(R"({"mode": "global"})"), "config is not applied");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule) << "nothing changed";
}

TEST_F(UpdateConfigTest, ModeAndPortReachTheAppliedConfigurationWhileListenersAreOff) {
  appliedConfig() = applied;
  // With listeners off the new port is only recorded. The change from 7890, set in SetUp, to 7891
  // is therefore read from the configuration and not from a socket.
  listenersEnabled = false;
  EXPECT_EQ(Update(R"({"mode": "Global", "mixed-port": 7891})"), "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(applied->General->Mode, config::TunnelMode::Global);
  EXPECT_EQ(applied->General->MixedPort, 7891) << "stored for the next startListener";
}

// A new control address re-creates the control servers on the kernel's executor.
struct UpdateControllerTest : UpdateConfigTest {
  void SetUp() override {
    UpdateConfigTest::SetUp();
    // The runtime has to run before an update re-creates servers, as updateConfig waits for a bind
    // that happens on this executor.
    rt.Start();
    executor::SetExecutor(rt.Executor());
    appliedConfig() = applied;
    listenersEnabled = false;
  }
  void TearDown() override {
    // Order matters: the servers are closed, the wait sees the plain one stop listening, and only
    // then does the runtime stop, since the closing needs its executor.
    route::CloseServers();
    route::testing::WaitListen(route::ServerKind::kPlain, false);
    rt.Stop();
    UpdateConfigTest::TearDown();
  }
  Runtime rt{2};
};

// The answer comes once the control server has bound: a port another program holds is the
// answer, in the words of the log line, and the rest of the update still applies; a free one
// listens by the time the answer arrives.
TEST_F(UpdateControllerTest, TheAnswerWaitsForTheControlServersBindAndGivesItsFailure) {
  int port = 0;
  const int holder = zelk::testing::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(holder, 0);
  // The holder listens for as long as the update runs, so the control server's bind to the same
  // port fails.
  ASSERT_EQ(::listen(holder, 4), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  const std::string refused = Update(R"({"mode": "Global", "external-controller": ")" + taken + R"("})");
  ::close(holder);
  EXPECT_NE(refused.find("External controller listen error"), std::string::npos) << refused;
  EXPECT_NE(refused.find(taken), std::string::npos) << refused;
  EXPECT_EQ(route::ListenAddr(route::ServerKind::kPlain), "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global) << "the rest of the update stands";

  // Port 0 lets the system choose a free port, so the address to connect to is read back from
  // ListenAddr.
  EXPECT_EQ(Update(R"({"external-controller": "127.0.0.1:0", "secret": "s1"})"), "");
  const std::string listening = route::ListenAddr(route::ServerKind::kPlain);
  ASSERT_NE(listening, "") << "the answer came before the server listened";
  // Status 200 with the bearer token shows that the new secret came into force together with the
  // address.
  EXPECT_EQ(route::testing::Curl({"http://" + listening + "/version", "-H", "Authorization: Bearer s1"}).status, 200);

  // Unchanged settings leave the running server alone.
  EXPECT_EQ(Update(R"({"external-controller": "127.0.0.1:0", "secret": "s1", "mode": "Rule"})"), "");
  // The setting still says port 0, so a re-created server would have asked for a new port. The
  // same address means that the first one was kept.
  EXPECT_EQ(route::ListenAddr(route::ServerKind::kPlain), listening);
}

}  // namespace
}  // namespace zelk::core
