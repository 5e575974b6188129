/*
 * Tests the hub from a YAML text down to live HTTP answers, and the settings mapping on its own.
 * The fixture runs a real runtime and a temporary home directory; its Apply helper parses a
 * document, spawns the hub's apply on the runtime and blocks the test thread until the answer
 * comes. The tests then look at the control server through Curl and at the kernel through the
 * tunnel's rules. Executor, home directory, UI path and servers are shared by the process, so
 * teardown closes or resets what a later test could trip over.
 */
#include "kernel/hub/hub.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "kernel/api/path.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/route/test_server.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using route::testing::Curl;

class HubTest : public ::testing::Test {
 protected:
  // The runtime has to run and be handed to the executor before Apply is called, because the hub
  // starts its servers on that executor.
  void SetUp() override {
    rt_.Start();
    executor::SetExecutor(rt_.Executor());
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = fs::temp_directory_path() / ("zelk_hub_" + std::to_string(::getpid()));
    fs::create_directories(home_ / "ui");
    std::ofstream(home_ / "ui" / "index.html") << "dashboard";
    // Read before the home is replaced, so that TearDown can put it back.
    old_home_ = api::Path().HomeDir();
    api::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    // The order matters: the servers are closed and the plain listener is seen to be gone while
    // the runtime still runs. Once it has stopped, nothing would be left to carry out the closing.
    route::CloseServers();
    route::testing::WaitListen(route::ServerKind::kPlain, false);
    route::SetUIPath("");
    rt_.Stop();
    api::Path().SetHomeDir(old_home_);
    fs::remove_all(home_);
  }
  // The apply's answer: the first control server that could not start.
  std::optional<Error> Apply(const std::string& yaml) {
    // A parse failure is recorded as a test failure and also returns early, since the
    // configuration is dereferenced below. The error text is evaluated only when the expectation
    // fails.
    auto c = config::Parse(yaml);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return Error("the document does not parse");
    auto shared = std::make_shared<const config::Config>(std::move(*c));
    // Shared with the apply: one that outlives this wait completes into it harmlessly.
    auto done = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = done->get_future();
    // The coroutine runs on the runtime's threads while the test thread waits on the future; the
    // promise carries the result across.
    boost::asio::co_spawn(rt_.MakeStrand(), ApplyConfig(shared),
                          [done](std::exception_ptr thrown, std::optional<Error> e) {
                            // An exception that leaves the coroutine is stored and thrown again by
                            // the get() call in the test thread.
                            thrown ? done->set_exception(thrown) : done->set_value(std::move(e));
                          });
    // The bound turns an apply that never answers into a failed test instead of a hanging one.
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the apply did not answer within 10 s";
      return Error("the apply did not answer within 10 s");
    }
    return answer.get();
  }

  Runtime rt_{2};
  fs::path home_;
  std::string old_home_;
};

// Port 0 lets the system pick a free port, so the real address has to be asked from the listener
// before any request can be made.
TEST_F(HubTest, ControlServersComeUpWithTheAppliedKernel) {
  Apply(R"(external-controller: 127.0.0.1:0
secret: hub-secret
external-ui: ui
log-level: debug
proxies:
  - {name: d1, type: direct}
rules:
  - MATCH,d1
)");
  auto addr = route::testing::WaitListen(route::ServerKind::kPlain);
  ASSERT_FALSE(addr.empty());
  auto auth = std::string("Authorization: Bearer hub-secret");
  auto proxies = Curl({"-H", auth, "http://" + addr + "/proxies/d1"});
  EXPECT_EQ(proxies.status, 200);
  EXPECT_NE(proxies.body.find("\"d1\""), std::string::npos);
  // The same request without the bearer header is refused, which shows that the secret of the
  // document reached the server.
  EXPECT_EQ(Curl({"http://" + addr + "/proxies/d1"}).status, 401);
  // The web UI directory of the document, and the debug area of the debug level.
  EXPECT_EQ(Curl({"http://" + addr + "/ui/"}).body, "dashboard");
  EXPECT_EQ(Curl({"-X", "PUT", "-H", auth, "http://" + addr + "/debug/gc"}).status, 200);
  // The document holds the single rule MATCH,d1.
  EXPECT_EQ(tunnel::Rules()->size(), 1u);

  // Without a controller address the next apply leaves no server running.
  Apply("log-level: info\n");
  // With false, the helper waits for the listener to go away rather than to appear.
  EXPECT_EQ(route::testing::WaitListen(route::ServerKind::kPlain, false), "");
}

// The apply answers once the control server has bound: its address is known at once, and a
// port another program holds is the apply's error, while the kernel's part of it stands.
TEST_F(HubTest, TheApplyAnswersTheControlServersBindAndItsFailure) {
  auto bound = Apply("external-controller: 127.0.0.1:0\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_FALSE(bound) << bound->Message();
  // Read without waiting: the apply has already answered, so the address must be known by now.
  EXPECT_NE(route::ListenAddr(route::ServerKind::kPlain), "");

  int port = 0;
  // This socket occupies a loopback port and keeps it until the apply has answered, so the
  // server's own bind to it has to fail.
  const int holder = zelk::testing::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  auto refused = Apply("external-controller: " + taken +
                       "\nproxies:\n  - {name: d1, type: direct}\nrules:\n  - DOMAIN,a.test,d1\n  - MATCH,d1\n");
  ::close(holder);
  // Asserted after the holder is closed, so that a failure here does not leave its socket open.
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Message().find("External controller listen error"), std::string::npos) << refused->Message();
  EXPECT_NE(refused->Message().find(taken), std::string::npos) << refused->Message();
  // The server of the first apply is gone as well: the failed bind does not fall back to it.
  EXPECT_EQ(route::ListenAddr(route::ServerKind::kPlain), "");
  // The first document had one rule and this one has two, so a count of 2 proves that the new
  // rules went in despite the bind error.
  EXPECT_EQ(tunnel::Rules()->size(), 2u);
}

// Needs no fixture, because routeConfig only reads the configuration it is given.
TEST(RouteConfigTest, TakesTheControllerAndTlsSections) {
  config::Config c;
  c.Controller = std::make_shared<config::Controller>();
  c.Controller->ExternalController = "127.0.0.1:9090";
  c.Controller->ExternalControllerTLS = "127.0.0.1:9443";
  c.Controller->ExternalControllerUnix = "ctl.sock";
  c.Controller->ExternalControllerRoutingMark = 7;
  c.Controller->Secret = "s";
  c.Controller->ExternalDohServer = "/dns-query";
  c.Controller->Cors.AllowOrigins = {"http://a.test"};
  c.Controller->Cors.AllowPrivateNetwork = true;
  c.TLS = std::make_shared<config::TLS>();
  c.TLS->Certificate = "cert";
  c.TLS->PrivateKey = "key";
  c.TLS->ClientAuthType = "request";
  c.TLS->ClientAuthCert = "ca";
  c.TLS->EchKey = "ech";
  c.General = std::make_shared<config::General>();
  c.General->LogLevel = log::LogLevel::Warning;
  auto r = routeConfig(c);
  EXPECT_EQ(r.Addr, "127.0.0.1:9090");
  EXPECT_EQ(r.TLSAddr, "127.0.0.1:9443");
  EXPECT_EQ(r.UnixAddr, "ctl.sock");
  EXPECT_EQ(r.RoutingMark, 7);
  EXPECT_EQ(r.Secret, "s");
  EXPECT_EQ(r.DohServer, "/dns-query");
  EXPECT_EQ(r.Cors.AllowOrigins, std::vector<std::string>{"http://a.test"});
  EXPECT_TRUE(r.Cors.AllowPrivateNetwork);
  EXPECT_EQ(r.Certificate, "cert");
  EXPECT_EQ(r.PrivateKey, "key");
  EXPECT_EQ(r.ClientAuthType, "request");
  EXPECT_EQ(r.ClientAuthCert, "ca");
  EXPECT_EQ(r.EchKey, "ech");
  EXPECT_FALSE(r.IsDebug);
  // Only the level changes between the two calls: Warning gives false above, Debug gives true
  // here.
  c.General->LogLevel = log::LogLevel::Debug;
  EXPECT_TRUE(routeConfig(c).IsDebug);
}

}  // namespace
}  // namespace zelk::hub
