/*
 * Runs the configuration handlers against fake service hooks and the real process-wide listener,
 * tunnel, dialer, resolver and log state. The fixture's hooks record which paths were parsed and
 * what was applied, so a test can show both the answer and whether a refused request stopped
 * before a later step. Replacements go through Replace, which runs the coroutine to its end;
 * patches are called directly, as patchConfigs is an ordinary function. Since the settings outlive
 * each test, TearDown and some tests put values back.
 */
#include "kernel/hub/route/configs_routes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kernel/common/log/log.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {
namespace {

namespace fs = std::filesystem;

// Reads the text of an error answer. It throws when the body holds no JSON or has no "message", so
// it must not be used on a 204.
std::string Message(const RouteResult& r) {
  return std::get<nlohmann::ordered_json>(r.Body).at("message").get<std::string>();
}

// Holds a temporary home directory and the fake services. The parse and apply hooks capture
// `this`, so they are valid only as long as the fixture object.
class ConfigsRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the executor is in place before a patch re-creates
  // listeners.
  static void SetUpTestSuite() {
    loop_ = new listener::testing::Loop();  // lives to process exit with the listeners' sockets
    listener::SetExecutor(loop_->Executor());
  }
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    home_dir_ = fs::temp_directory_path() / ("configs-routes-" + std::to_string(::getpid()));
    fs::create_directories(home_dir_);
    // "/srv/safe" is an extra allowed directory. It need not exist, because the fake parse never
    // opens a file.
    home_ = std::make_unique<api::path>(home_dir_.string(), false, std::vector<std::string>{"/srv/safe"});
    services_.Home = home_.get();
    // The path is recorded before the error check, so a parse that is made to fail leaves its
    // entry too.
    services_.ParseWithPath = [this](std::string path) -> Result<ConfigPtr> {
      parsed_paths_.push_back(path);
      if (parse_error_) return Fail(Error(*parse_error_));
      return std::make_shared<const config::Config>();
    };
    // Stores whether a configuration arrived rather than the configuration itself, which is enough
    // to tell an apply from a refusal.
    services_.ApplyConfig = [this](ConfigPtr cfg, bool force) -> web::Task<void> {
      applied_.push_back({cfg != nullptr, force});
      co_return;
    };
  }
  void TearDown() override {
    // Listeners, mode and log level belong to the process, not to the fixture; left alone they
    // would leak into the next test, which expects Rule and Info at its start.
    listener::StopListener();
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    log::SetLevel(log::LogLevel::Info);
    fs::remove_all(home_dir_);
  }

  RouteResult Replace(std::string body, std::string force) {
    return zelk::testing::RunTask([&] { return updateConfigs(services_, body, force); });
  }

  static inline listener::testing::Loop* loop_ = nullptr;
  fs::path home_dir_;
  std::unique_ptr<api::path> home_;
  MaintenanceServices services_;
  std::vector<std::string> parsed_paths_;
  // When set, the fake parse fails with this text; empty means it succeeds.
  std::optional<std::string> parse_error_;
  std::vector<std::pair<bool, bool>> applied_;  // (configuration given, force)
};

TEST_F(ConfigsRoutesTest, ReplaceRefusesPathsOutsideTheHomeAndSafeDirectories) {
  // The test for an absolute path comes first, so a relative path gets its own message instead of
  // the list of allowed directories.
  auto relative = Replace(R"({"path": "conf/config.yaml"})", "");
  EXPECT_EQ(relative.Status, 400);
  EXPECT_EQ(Message(relative), "path is not a absolute path");

  auto outside = Replace(R"({"path": "/etc/x.yaml"})", "");
  EXPECT_EQ(outside.Status, 400);
  EXPECT_EQ(Message(outside),
            "path is not subpath of home directory or SAFE_PATHS: /etc/x.yaml \n"
            " allowed paths: [" +
                home_dir_.string() + " /srv/safe]");
  // Both refusals happen before the parse hook, not merely before the apply.
  EXPECT_TRUE(parsed_paths_.empty());
  EXPECT_TRUE(applied_.empty());
}

TEST_F(ConfigsRoutesTest, ReplaceParsesTheNamedFileOrTheDefaultOneAndAppliesIt) {
  const std::string inside = (home_dir_ / "other.yaml").string();
  EXPECT_EQ(Replace(R"({"path": ")" + inside + R"("})", "").Status, 204);
  // "{}" names no file, so the default name reaches the parse as plain "config.yaml", without the
  // absolute-path check.
  EXPECT_EQ(Replace("{}", "true").Status, 204);
  // Upper-case "TRUE" is not the exact text "true", hence the false in the third pair below.
  EXPECT_EQ(Replace(R"({"path": "/srv/safe/a.yaml"})", "TRUE").Status, 204);
  EXPECT_EQ(parsed_paths_, (std::vector<std::string>{inside, "config.yaml", "/srv/safe/a.yaml"}));
  EXPECT_EQ(applied_, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {true, false}}));

  parse_error_ = "configuration file config.yaml is empty";
  // An empty body fails in JSON decoding and never reaches the parse. An empty payload is valid
  // JSON, falls through to the default file and brings back the parse error's own text.
  auto failed = Replace("", "");
  EXPECT_EQ(failed.Status, 400);
  EXPECT_EQ(Message(failed), "Body invalid");
  failed = Replace(R"({"payload": ""})", "");
  EXPECT_EQ(failed.Status, 400);
  EXPECT_EQ(Message(failed), "configuration file config.yaml is empty");
  // Still the three successful replacements from above: neither failure was applied.
  EXPECT_EQ(applied_.size(), 3u);
}

TEST_F(ConfigsRoutesTest, ReplaceWithAPayloadParsesItAndAppliesOnlyWhatParses) {
  // "ignored" is a relative path and would be refused alone; the 204 shows that it is not looked
  // at beside a payload.
  auto forced = Replace(R"({"payload": "mode: global\n", "path": "ignored"})", "true");
  EXPECT_EQ(forced.Status, 204);
  EXPECT_EQ(applied_, (std::vector<std::pair<bool, bool>>{{true, true}}));

  const std::string broken = "proxies:\n  - {name: a, type: nope}\n";
  // Parsing the same text directly yields the expected message, so this test does not fix the
  // parser's wording.
  auto expected = config::Parse(broken);
  ASSERT_FALSE(expected);
  auto bad = Replace(nlohmann::json{{"payload", broken}}.dump(), "true");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(Message(bad), expected.error().Message());
  EXPECT_EQ(Replace(R"({"path": 5})", "").Status, 400);
  EXPECT_EQ(applied_.size(), 1u);
  EXPECT_TRUE(parsed_paths_.empty());
}

TEST_F(ConfigsRoutesTest, PatchChangesOnlyThePresentSettings) {
  // Compared with the value found at the start instead of a constant, because the setting is
  // shared by the whole process.
  const auto lanBefore = listener::AllowLan();
  ASSERT_EQ(patchConfigs(services_, "{}").Status, 204);
  EXPECT_EQ(listener::AllowLan(), lanBefore);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);

  // The log level here is valid, yet it must stay at Info: the bad mode refuses the body before
  // any setting is stored.
  auto bogus = patchConfigs(services_, R"({"mode": "bogus", "log-level": "debug"})");
  EXPECT_EQ(bogus.Status, 400);
  EXPECT_EQ(Message(bogus), "Body invalid");
  EXPECT_EQ(log::Level(), log::LogLevel::Info);

  ASSERT_EQ(patchConfigs(services_,
                         R"({"mode": "GLOBAL", "log-level": "ERROR", "find-process-mode": "always",
                             "ipv6": false, "tcp-concurrent": true, "interface-name": "eth9",
                             "lan-allowed-ips": ["10.0.0.0/8"], "skip-auth-prefixes": ["127.0.0.1/32"]})")
                .Status,
            204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(log::Level(), log::LogLevel::Error);
  EXPECT_EQ(tunnel::FindProcessMode(), process::FindProcessAlways);
  // "ipv6": false turns the disabling flag on.
  EXPECT_TRUE(resolver::DisableIPv6.Load());
  EXPECT_TRUE(dialer::GetTcpConcurrent());
  EXPECT_EQ(dialer::GlobalInterfaceName.Load(), "eth9");
  ASSERT_EQ(listener::inbound::AllowedIPs().size(), 1u);
  EXPECT_EQ(listener::inbound::AllowedIPs()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(listener::inbound::SkipAuthPrefixes().size(), 1u);

  // Besides checking the opposite values, this undoes the patch above for settings that TearDown
  // leaves alone. The two zero-length prefixes match every IPv4 and IPv6 address, and the empty
  // string and empty list count as present, so they clear the old values.
  ASSERT_EQ(patchConfigs(services_, R"({"ipv6": true, "tcp-concurrent": false, "interface-name": "",
                                        "lan-allowed-ips": ["0.0.0.0/0", "::/0"], "skip-auth-prefixes": [],
                                        "find-process-mode": "strict"})")
                .Status,
            204);
  EXPECT_FALSE(resolver::DisableIPv6.Load());
  EXPECT_TRUE(listener::inbound::SkipAuthPrefixes().empty());
}

TEST_F(ConfigsRoutesTest, PatchOpensAPortAndAnEmptyPatchKeepsItRunning) {
  // Asks for a free port instead of a fixed one, so the test does not depend on what else is
  // listening on the machine.
  const int port = zelk::testing::FreeLoopbackPort();
  ASSERT_EQ(patchConfigs(services_, R"({"mixed-port": )" + std::to_string(port) + "}").Status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  EXPECT_TRUE(zelk::testing::LoopbackAccepts(port));
  // The empty patch re-creates the mixed listener with its recorded port; the connection check
  // after it shows that the port still accepts.
  ASSERT_EQ(patchConfigs(services_, "{}").Status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  EXPECT_TRUE(zelk::testing::LoopbackAccepts(port));
}

// The hooks set here capture local variables by reference, so they may be called only while this
// test body runs.
TEST_F(ConfigsRoutesTest, PatchRecreatesTheRecordedInboundsWithTheOverlay) {
  config::Tun lastTun;
  lastTun.Enable = true;
  lastTun.Device = "utun";
  config::TuicServer lastTuic;
  lastTuic.Enable = true;
  lastTuic.Listen = "127.0.0.1:9443";
  std::vector<config::Tun> tuns;
  std::vector<config::TuicServer> tuics;
  std::vector<std::string> ss;
  services_.LastTunConf = [&] { return lastTun; };
  services_.ReCreateTun = [&](config::Tun conf, api::TunnelPtr) { tuns.push_back(conf); };
  services_.LastTuicConf = [&] { return lastTuic; };
  services_.ReCreateTuic = [&](config::TuicServer conf, api::TunnelPtr) { tuics.push_back(conf); };
  services_.ReCreateShadowSocks = [&](std::string conf, api::TunnelPtr) { ss.push_back(conf); };

  // Neither patch decides whether an inbound is re-created: each hook that is set runs once per
  // patch, which gives the two entries counted below.
  ASSERT_EQ(patchConfigs(services_, "{}").Status, 204);
  ASSERT_EQ(patchConfigs(services_, R"({"tun": {"device": "x"}, "ss-config": "ss://x"})").Status, 204);
  ASSERT_EQ(tuns.size(), 2u);
  EXPECT_TRUE(tuns[0].Enable);
  EXPECT_FALSE(tuns[1].Enable);  // "enable" is taken from the request whenever "tun" is there
  EXPECT_EQ(tuns[1].Device, "x");
  ASSERT_EQ(tuics.size(), 2u);
  // No patch had a "tuic-server" object, so the last settings pass through unchanged, Enable
  // included.
  EXPECT_TRUE(tuics[1].Enable);
  EXPECT_EQ(tuics[1].Listen, "127.0.0.1:9443");
  // The first entry is the recorded string, empty here, and the second comes from the request.
  EXPECT_EQ(ss, (std::vector<std::string>{"", "ss://x"}));
}

TEST_F(ConfigsRoutesTest, GeoUpdateFailureIsA500WithItsText) {
  // The hook's error text must arrive unchanged in the answer's message.
  services_.UpdateGeoDatabases = []() -> web::Task<Result<void>> { co_return Fail(Error("download failed")); };
  auto failed = zelk::testing::RunTask([&] { return updateGeoDatabases(services_); });
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(Message(failed), "download failed");
  services_.UpdateGeoDatabases = []() -> web::Task<Result<void>> { co_return Result<void>{}; };
  EXPECT_EQ(zelk::testing::RunTask([&] { return updateGeoDatabases(services_); }).Status, 204);
}

}  // namespace
}  // namespace zelk::route
