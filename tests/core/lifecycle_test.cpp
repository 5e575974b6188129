// The life-cycle and configuration methods against the real core: a data directory, a plain
// config.yaml, the listeners, curl through the mixed port, refusals of broken documents and
// shutdown.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/config/raw_config.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using nlohmann::json;

TEST(Lifecycle, SetupBeforeInitIsRefusedAndMissingConfigIsReported) {
  CoreSession s;
  EXPECT_EQ(s.Result("getIsInit"), false);
  EXPECT_EQ(s.Result("setupConfig", json::object()), "not initialized");
  EXPECT_EQ(s.Result("clearEffect", 3), "not initialized");

  EXPECT_EQ(s.Result("initVorta", {{"home-dir", s.HomeDir().string()}}), true);
  EXPECT_EQ(s.Result("getIsInit"), true);
  const std::string path = (s.HomeDir() / "config.yaml").string();
  EXPECT_EQ(s.Result("setupConfig", json::object()), "stat " + path + ": No such file or directory");
  s.WriteConfig("");
  EXPECT_EQ(s.Result("setupConfig", json::object()), "configuration file " + path + " decrypt failed or empty");
  EXPECT_EQ(s.Result("getIsInit"), true);
}

// A call the core does not answer names what each of its threads is doing: a stopped core's
// main thread shows as stopped (T).
TEST(Lifecycle, ACallWithoutAReplyReportsTheStatesOfTheCoresThreads) {
  CoreSession s;
  s.core().Signal(SIGSTOP);
  EXPECT_NONFATAL_FAILURE(s.Call("getIsInit", nullptr, std::chrono::milliseconds(300)),
                          "the core's threads: " + std::to_string(s.core().pid()) + " ZelkCloudCore T");
  s.core().Signal(SIGCONT);
  EXPECT_EQ(s.Result("getIsInit"), false);
}

TEST(Lifecycle, ProxiesThroughTheMixedPortAndKeepsServingWhenANewConfigIsBroken) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("hello through the core\n");
  CoreSession s;
  const int port = testing::FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(port, "rules:\n  - MATCH,DIRECT\n"));

  // Listeners asked for before any configuration appear with the first setupConfig.
  EXPECT_EQ(s.Result("initVorta", {{"home-dir", s.HomeDir().string()}}), true);
  EXPECT_EQ(s.Result("startListener"), true);
  EXPECT_EQ(s.Result("setupConfig", json::object()), "");
  auto got = CurlThroughProxy(origin.URL(), port);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.body, "hello through the core\n");

  // A document that does not parse: both methods give the reader's text, and the running
  // configuration keeps serving.
  s.WriteConfig("mixed-port: [1\n");
  const json invalid = s.Result("validateConfig", (s.HomeDir() / "config.yaml").string());
  ASSERT_TRUE(invalid.is_string());
  EXPECT_NE(invalid.get<std::string>(), "");
  EXPECT_EQ(s.Result("setupConfig", json::object()), invalid);
  // A document that reads but does not build: the build's positioned text.
  s.WriteConfig(MixedPortConfig(port, "proxies:\n  - {name: a, type: nosuch}\n"));
  EXPECT_EQ(s.Result("validateConfig", (s.HomeDir() / "config.yaml").string()), "");
  const json refused = s.Result("setupConfig", json::object());
  ASSERT_TRUE(refused.is_string());
  EXPECT_EQ(refused.get<std::string>().rfind("proxy 0: ", 0), 0u) << refused;
  // A file past the size limit (a sparse one) is refused before it is read.
  const auto file = s.HomeDir() / "config.yaml";
  s.WriteConfig(MixedPortConfig(port, "rules:\n  - MATCH,REJECT\n"));
  std::filesystem::resize_file(file, config::kMaxDocumentSize + 1);
  const std::string oversize =
      fmt::format("configuration file {} is larger than {} bytes", file.string(), config::kMaxDocumentSize);
  EXPECT_EQ(s.Result("validateConfig", file.string()), oversize);
  EXPECT_EQ(s.Result("setupConfig", json::object()), oversize);
  got = CurlThroughProxy(origin.URL(), port);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.body, "hello through the core\n");

  // stopListener closes the port; startListener opens it again from the applied configuration.
  EXPECT_EQ(s.Result("stopListener"), true);
  EXPECT_NE(CurlThroughProxy(origin.URL(), port).status, 0);
  EXPECT_EQ(s.Result("startListener"), true);
  EXPECT_EQ(CurlThroughProxy(origin.URL(), port).status, 0);

  // shutdown stops the kernel but not the process.
  EXPECT_EQ(s.Result("shutdown"), true);
  EXPECT_EQ(s.Result("getIsInit"), false);
  EXPECT_EQ(s.Result("setupConfig", json::object()), "not initialized");
  EXPECT_NE(CurlThroughProxy(origin.URL(), port).status, 0);
  EXPECT_EQ(s.Result("forceGc"), true);
  // Nothing left to clean up: the process ends at once when the UI goes away.
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.core().Stderr().find("[ERROR] core cleanup"), std::string::npos) << s.core().Stderr();
}

TEST(Lifecycle, SelectedMapPicksTheMembersOfSelectorGroups) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("picked\n");
  CoreSession s;
  const int port = testing::FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(port, R"(proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, REJECT]}
rules:
  - MATCH,pick
)"));
  EXPECT_EQ(s.Result("initVorta", {{"home-dir", s.HomeDir().string()}}), true);
  EXPECT_EQ(s.Result("startListener"), true);
  // A name that is no group is ignored.
  EXPECT_EQ(s.Result("setupConfig", {{"selected-map", {{"pick", "REJECT"}, {"DIRECT", "x"}}}}), "");
  EXPECT_EQ(s.Result("getProxies")["proxies"]["pick"]["now"], "REJECT");
  EXPECT_NE(CurlThroughProxy(origin.URL(), port).body, "picked\n");
  EXPECT_EQ(s.Result("setupConfig", {{"selected-map", {{"pick", "DIRECT"}}}}), "");
  EXPECT_EQ(s.Result("getProxies")["proxies"]["pick"]["now"], "DIRECT");
  EXPECT_EQ(CurlThroughProxy(origin.URL(), port).body, "picked\n");
}

// Another program holds the mixed port: startListener answers false, so that the UI does not
// send its requests through a port that is not the core's; once the port is free it opens.
TEST(Lifecycle, StartListenerIsFalseWhileAnotherProgramHoldsTheMixedPort) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("served by the core\n");
  const int port = testing::FreeLoopbackPort();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  CoreSession s;
  s.WriteConfig(MixedPortConfig(port, "rules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(s.Result("initVorta", {{"home-dir", s.HomeDir().string()}}), true);
  EXPECT_EQ(s.Result("setupConfig", json::object()), "");
  EXPECT_EQ(s.Result("startListener"), false);
  ::close(holder);
  EXPECT_EQ(s.Result("startListener"), true);
  EXPECT_EQ(CurlThroughProxy(origin.URL(), port).body, "served by the core\n");
}

TEST(Lifecycle, SetupStartsTheControlServerOfTheDocument) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  CoreSession s;
  const int port = testing::FreeLoopbackPort();
  const int ctl = testing::FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(port, "external-controller: 127.0.0.1:" + std::to_string(ctl) + R"(
proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, REJECT]}
)"));
  EXPECT_EQ(s.InitAndSetup(), "");
  // The setup answers once the control server has bound its port.
  ASSERT_TRUE(testing::WaitTcpListening(ctl)) << "nothing listens on the control port " << ctl;
  auto got = CurlThroughProxy("http://127.0.0.1:" + std::to_string(ctl) + "/proxies", 0);
  ASSERT_EQ(got.status, 0);
  auto body = nlohmann::json::parse(got.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << got.body;
  EXPECT_EQ(body["proxies"]["pick"]["now"], "DIRECT") << got.body;
}

// A control port that another program holds is the setup's answer; the rest of the document
// is applied all the same, and the mixed port serves once the listeners start.
TEST(Lifecycle, SetupAnswersWithTheControlServersErrorWhenItsPortIsTaken) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("served by the core\n");
  int ctl = 0;
  const int holder = testing::BindLoopback(SOCK_STREAM, &ctl);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  CoreSession s;
  const int port = testing::FreeLoopbackPort();
  s.WriteConfig(
      MixedPortConfig(port, "external-controller: 127.0.0.1:" + std::to_string(ctl) + "\nrules:\n  - MATCH,DIRECT\n"));
  const std::string text = s.InitAndSetup();
  ::close(holder);
  EXPECT_NE(text.find("External controller listen error"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(ctl)), std::string::npos) << text;
  EXPECT_EQ(s.Result("startListener"), true);
  EXPECT_EQ(CurlThroughProxy(origin.URL(), port).body, "served by the core\n");
}

TEST(Lifecycle, DocumentsAreCheckedAndReadAsRawJSON) {
  CoreSession s;
  s.WriteConfig("mixed-port: 7899\nmode: global\n");
  const std::string path = (s.HomeDir() / "config.yaml").string();
  EXPECT_EQ(s.Result("validateConfig", path), "");
  EXPECT_EQ(s.Result("validateConfig", path + ".absent"), "stat " + path + ".absent: No such file or directory");

  json raw = s.Result("getConfig", path);
  EXPECT_EQ(raw["mixed-port"], 7899);
  EXPECT_EQ(raw["mode"], "global");
  json absent = s.Call("getConfig", path + ".absent");
  EXPECT_EQ(absent["error"]["code"], "core_error");

  EXPECT_EQ(s.Result("validateConfigBytes", ""), "");  // the empty document is the defaults
  json bad = s.Call("validateConfigBytes", "!!");
  EXPECT_EQ(bad["error"]["code"], "invalid_arguments");
  EXPECT_EQ(bad["error"]["message"], "illegal base64 data at input byte 0");
  // "mode: direct\n" in base64.
  json bytes = s.Result("getConfigBytes", "bW9kZTogZGlyZWN0Cg==");
  EXPECT_EQ(bytes["mode"], "direct");
  EXPECT_EQ(s.Call("getConfigBytes", "%%")["error"]["code"], "invalid_arguments");
}

TEST(Lifecycle, FilesAreRemovedOnRequest) {
  CoreSession s;
  EXPECT_EQ(s.Result("initVorta", {{"home-dir", s.HomeDir().string()}}), true);
  EXPECT_EQ(s.Result("clearEffect", 0), "invalid profile id");
  EXPECT_EQ(s.Result("clearEffect", -5), "invalid profile id");
  EXPECT_EQ(s.Result("clearEffect", 12), "");  // no such directory

  s.WriteFile("profiles/providers/7/a.yaml", "x");
  s.WriteFile("profiles/providers/8/b.yaml", "y");
  EXPECT_EQ(s.Result("clearEffect", 7), "");
  EXPECT_FALSE(std::filesystem::exists(s.HomeDir() / "profiles/providers/7"));
  EXPECT_TRUE(std::filesystem::exists(s.HomeDir() / "profiles/providers"));
  EXPECT_EQ(s.Result("clearEffect", 8), "");
  EXPECT_FALSE(std::filesystem::exists(s.HomeDir() / "profiles/providers"));

  s.WriteFile("trash/deep/file", "z");
  s.WriteFile("single", "z");
  EXPECT_EQ(s.Result("deleteFile", (s.HomeDir() / "trash").string()), "");
  EXPECT_EQ(s.Result("deleteFile", (s.HomeDir() / "single").string()), "");
  EXPECT_EQ(s.Result("deleteFile", (s.HomeDir() / "never-there").string()), "");
  EXPECT_FALSE(std::filesystem::exists(s.HomeDir() / "trash"));
  EXPECT_FALSE(std::filesystem::exists(s.HomeDir() / "single"));

  // Still initialised when the UI goes away: the shutdown sequence runs within its bound.
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.core().Stderr().find("[ERROR] core cleanup"), std::string::npos) << s.core().Stderr();
  EXPECT_NE(s.core().Stderr().find("[CORE] process exit after ipc loop"), std::string::npos);
}

}  // namespace
}  // namespace zelk::testing
