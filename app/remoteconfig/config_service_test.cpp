/*
 * Drives ConfigService against loopback HTTP servers that stand for the document sources and the
 * API hosts, so fetches, host probes and cache writes run for real. A document served by Storage
 * lists the entries of ApiHost objects; the service fetches it, applies it and probes those hosts,
 * and the tests read the outcome from the service, the fakes and the servers' counters. Handlers
 * run while the test goes on, so the counters and switches shared with them are atomic. A fetch
 * can return before slower sources and probes have answered, so later results are awaited with
 * RunLoopUntil before they are checked.
 */
#include "app/remoteconfig/config_service.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/http/test_server.h"
#include "app/l10n/l10n.h"
#include "app/prefs/testing/hung_disk.h"
#include "app/remoteconfig/test_fakes.h"

namespace zelk::app {
namespace {

using testing::TestHttpServer;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// Cuts the request target out of a request head and relies on a three-letter method: in "GET
// /a?x=1 HTTP/1.1" the next blank is at 10, so the 6 characters from 4 on give "/a?x=1". A query
// stays in the result.
std::string Path(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

using testing::FakePanel;
using testing::FakeProxy;

// A v2board API host: answers the common configuration (or the body given), or fails with the
// status given.
class ApiHost {
 public:
  explicit ApiHost(int status = 200, std::string body = R"({"data":{"app":"x"}})")
      : status_(status), body_(std::move(body)), server_([this](const std::string& head) -> std::optional<std::string> {
          // Counted before the stall, so a test can see that a probe has arrived while its answer
          // is still held back. Requests for other paths count too.
          ++probes_;
          while (stall_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // A stalled request stays in this loop until a test clears stall_. status_ is read only
          // after it, so a status set during the stall is the one that gets answered.
          if (Path(head) != "/api/v1/guest/comm/config") return TestHttpServer::Reply(404, "");
          return TestHttpServer::Reply(status_, body_);
        }) {}
  std::string entry() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The root the service derives for entry(): a v2board origin without a path gets "/api/v1"
  // appended.
  std::string base() const { return entry() + "/api/v1"; }
  std::atomic<int> status_;
  std::atomic<int> probes_{0};
  std::atomic<bool> stall_{false};
  const std::string body_;
  // Declared last because its handler reads the fields above: they exist before the first request
  // can come in and outlive the server at destruction.
  TestHttpServer server_;
};

// The "name" key is no field of RemoteConfig but survives in its document, which is how NameOf
// tells the sources apart. The user agent differs by name as well, so documents of two names also
// differ in a parsed field.
std::string Doc(const std::string& name, const std::vector<std::string>& hosts) {
  return ui::Json{{"name", name}, {"hosts", hosts}, {"type", "v2board"}, {"SubscribeUa", "ua-" + name}}.dump();
}

// Serves documents at /<name> after a delay each.
class Storage {
 public:
  struct Item {
    std::string body;
    int delayMs = 0;
    int status = 200;
  };
  explicit Storage(std::map<std::string, Item> items)
      : items_(std::move(items)), server_([this](const std::string& head) -> std::optional<std::string> {
          std::string p = Path(head);
          // Drops the leading "/" and a query: "/a?t=1" has its "?" at 2, so one character, "a",
          // is taken. Without a query the count is huge and substr stops at the end of the path.
          std::string name = p.substr(1, p.find('?') - 1);
          auto it = items_.find(name);
          if (it == items_.end()) return TestHttpServer::Reply(404, "");
          // The delay decides the order in which the sources of one pass answer.
          std::this_thread::sleep_for(std::chrono::milliseconds(it->second.delayMs));
          return TestHttpServer::Reply(it->second.status, it->second.body);
        }) {}
  std::string url(const std::string& name) const { return server_.url("/" + name); }
  std::map<std::string, Item> items_;
  TestHttpServer server_;
};

// Gives each test an empty preference file, the fakes and a clock that stands still until the test
// moves it. The service is declared last and so goes before the objects it was made with.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side off each other's file. Removing
    // the file first covers a run that ended without its TearDown.
    path_ = ::testing::TempDir() + "/config_service_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove(path_);
  }
  // Replaces the fixture's service, so a reference from an earlier call dangles after the next
  // one; tests that call this twice must be done with the first service. The preferences and the
  // fakes are shared by all services made in one test.
  ConfigService& Make(std::vector<std::string> sources) {
    ConfigServiceOptions o;
    o.sources = std::move(sources);
    o.browserUserAgent = [] { return std::string("browser/1"); };
    // Reads now_ at each call, so changing now_ moves the time of a service that already exists.
    o.now = [this] { return now_; };
    o.fetchWait = std::chrono::seconds(5);
    service_ = std::make_unique<ConfigService>(std::move(o), *prefs_, *secure_, panel_, proxy_);
    return *service_;
  }
  // The raw text on disk, past both preference classes. A file that cannot be opened gives an
  // empty string.
  std::string FileText() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The key is fixed, so a second SecurePreferences made with this cipher can read what the first
  // one wrote.
  PrefsCipher cipher_{ui::Sha256("test secret")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  FakePanel panel_;
  FakeProxy proxy_;
  ui::TimePoint now_ = ui::Clock::now();
  std::unique_ptr<ConfigService> service_;
};

std::string NameOf(const std::optional<RemoteConfig>& c) { return c ? c->document.value("name", "?") : "<none>"; }

// Sources rank by their place in the list. B answers at once and is what the fetch returns, A
// follows after 500 ms and replaces it, and C comes after 1000 ms, behind the A already applied,
// and must not be applied.
TEST_F(ConfigServiceTest, HigherRankedSourcesReplaceLowerOnesNeverTheReverse) {
  ApiHost host;
  Storage storage({{"a", {Doc("A", {host.entry()}), 500}},
                   {"b", {Doc("B", {host.entry()}), 0}},
                   {"c", {Doc("C", {host.entry()}), 1000}}});
  auto& service = Make({storage.url("a"), storage.url("b"), storage.url("c")});
  std::vector<std::string> applied;
  service.Listen([&](const std::optional<RemoteConfig>& c) { applied.push_back(NameOf(c)); });

  auto first = RunSync(service.fetchConfig());
  // The outer value is missing when RunSync times out, the inner one when the fetch itself failed;
  // the message tells the two apart.
  ASSERT_TRUE(first && *first) << (first && !*first ? first->error().Message() : "timeout");
  EXPECT_EQ(NameOf(**first), "B");
  // Three heads only show that the three requests came in, not that they were answered. When A is
  // current C still has about 500 ms to go, which the 800 ms below cover.
  ASSERT_TRUE(RunLoopUntil([&] { return storage.server_.heads().size() == 3 && NameOf(service.current()) == "A"; }));
  RunLoopFor(std::chrono::milliseconds(800));  // C arrives and is ignored
  EXPECT_EQ(NameOf(service.current()), "A");
  EXPECT_EQ(std::count(applied.begin(), applied.end(), "C"), 0);
  EXPECT_EQ(applied.front(), "B");
  EXPECT_EQ(service.availableHostUrl(), host.base());
  EXPECT_EQ(panel_.base_, host.base());
  EXPECT_EQ(service.cachedCommConfig(), ui::Json({{"app", "x"}}));

  // Cached encrypted, and read back by the next start. The cache is written behind the
  // fetch; the end of the app writes what is still pending (as here), so the next start reads
  // the last applied configuration, not an older one still on disk.
  ASSERT_TRUE(prefs_->writePending(std::chrono::seconds(20)));
  EXPECT_NE(FileText().find(std::string(PreferenceStore::kPrefix) + "cached_remote_config"), std::string::npos);
  // "hosts" is a key of each cached document, so it would be found here if the value were stored
  // readable.
  EXPECT_EQ(FileText().find("hosts"), std::string::npos);
  auto again = std::make_unique<Preferences>(path_);
  SecurePreferences secure(*again, cipher_);
  // Made without sources, so its configuration can come only from the cache.
  ConfigService next(ConfigServiceOptions{}, *again, secure, panel_, proxy_);
  EXPECT_EQ(RunSync(next.loadCachedRemoteConfig()), true);
  EXPECT_EQ(NameOf(next.current()), "A");  // every applied configuration is written
}

// A disk busy with other writers, here one that hangs, does not hold up a fetch: the
// configuration comes from the network, and its cache reaches the disk once the disk is back.
TEST_F(ConfigServiceTest, AFetchDoesNotWaitForItsCacheToReachTheDisk) {
  ApiHost host;
  Storage storage({{"a", {Doc("A", {host.entry()}), 0}}});
  auto& service = Make({storage.url("a")});
  // Held before the fetch starts, so that the cache write the fetch causes runs into it.
  testing::HungDisk::Get().Hold(::testing::TempDir());
  auto fetched = RunSync(service.fetchConfig(true), std::chrono::seconds(20));
  // Waits for a write to get stuck before the disk is let go. Otherwise the write might come only
  // after the release, and the test would pass without having shown anything.
  const bool held = testing::HungDisk::Get().WaitForAFlushHeld();
  // Let go before the first ASSERT, since a failing ASSERT leaves the test at once and would leave
  // the disk held.
  testing::HungDisk::Get().LetGo();
  ASSERT_TRUE(fetched.has_value()) << "the fetch waited for the disk";
  ASSERT_TRUE(*fetched) << fetched->error().Message();
  EXPECT_EQ(NameOf(**fetched), "A");
  EXPECT_TRUE(held) << "the cache's write met the held disk";
  EXPECT_EQ(NameOf(service.current()), "A");
  // Once the disk is back, the cache is there for the next start.
  ASSERT_TRUE(prefs_->writePending(std::chrono::seconds(20)));
  auto again = std::make_unique<Preferences>(path_);
  SecurePreferences secure(*again, cipher_);
  ConfigService next(ConfigServiceOptions{}, *again, secure, panel_, proxy_);
  EXPECT_EQ(RunSync(next.loadCachedRemoteConfig()), true);
  EXPECT_EQ(NameOf(next.current()), "A");
}

// The 300 ms delay keeps the first request under way while the second fetch starts; a single
// request head then shows that both got their result from it. The host list is empty, so no API
// host is involved.
TEST_F(ConfigServiceTest, JoinsARunningFetch) {
  Storage storage({{"a", {Doc("A", {}), 300}}});
  auto& service = Make({storage.url("a")});
  auto one = ui::Start(service.fetchConfig());
  auto two = ui::Start(service.fetchConfig());
  ASSERT_TRUE(RunLoopUntil([&] { return one.IsDone() && two.IsDone(); }));
  EXPECT_TRUE(one.Value() && two.Value());
  EXPECT_EQ(storage.server_.heads().size(), 1u);
  // Not forced with a configuration current: no request.
  EXPECT_TRUE(*RunSync(service.fetchConfig()));
  EXPECT_EQ(storage.server_.heads().size(), 1u);
}

TEST_F(ConfigServiceTest, FailuresOfAllSourcesAreReportedOnce) {
  int port = 0;
  {
    // Exists only to obtain a port. The server is gone at the end of the block, so connections to
    // that port are refused.
    TestHttpServer gone([](const std::string&) { return std::nullopt; });
    port = gone.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(port);
  auto& service = Make({dead + "/a", dead + "/b"});
  auto r = RunSync(service.fetchConfig());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Message(), AppLocalizations::of().cannotGetConfig());
  EXPECT_EQ(service.lastErrorCode(), "CONFIG_ERROR");
  // The same text httpErrorMessage gives for a connectionError.
  EXPECT_EQ(service.lastConfigError(), "无法连接");
  EXPECT_EQ(RunSync(service.checkAvailability()), false);

  // Having no source at all ends in the same message as having only dead ones.
  auto& none = Make({});
  auto empty = RunSync(none.fetchConfig());
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error().Message(), AppLocalizations::of().cannotGetConfig());
}

TEST_F(ConfigServiceTest, AConfigurationWhoseHostsAllFail) {
  ApiHost a(500), b(500), c(502);
  Storage storage({{"one", {Doc("One", {a.entry()})}}, {"three", {Doc("Three", {a.entry(), b.entry(), c.entry()})}}});
  auto& single = Make({storage.url("one")});
  EXPECT_EQ(RunSync(single.checkAvailability()), false);
  // The document is applied although its only host fails: getting a configuration and finding a
  // host are separate outcomes, with separate error codes.
  EXPECT_EQ(NameOf(single.current()), "One");
  EXPECT_EQ(single.lastErrorCode(), "API_HOST_ERROR");
  EXPECT_EQ(single.lastHostError(), "HTTP 500");
  EXPECT_FALSE(single.isHostReady());

  auto& triple = Make({storage.url("three")});
  EXPECT_EQ(RunSync(triple.checkAvailability(true)), false);
  EXPECT_EQ(triple.lastErrorCode(), "API_HOST_ERROR");
  auto error = triple.lastHostError().value_or("");
  // With several hosts the text counts them and quotes one failure. Which host fails last is not
  // fixed, so the check stops at "HTTP 50", which fits both 500 and 502.
  EXPECT_TRUE(error.starts_with("已尝试 3 个地址均失败，最近：HTTP 50")) << error;
  EXPECT_FALSE(proxy_.tests_.empty());
  // "/guest/comm/config" is 18 characters long, so this compares the end of the first URL tested
  // through the proxy with the v2board probe path.
  EXPECT_EQ(proxy_.tests_[0].substr(proxy_.tests_[0].size() - 18), "/guest/comm/config");
}

TEST_F(ConfigServiceTest, TheEmbeddedProxyCarriesProbesWhenNoHostAnswers) {
  // A name that never resolves: only the proxy reaches it.
  const std::string blocked = "http://blocked.invalid";
  std::atomic<int> proxied{0};
  TestHttpServer proxy([&](const std::string& head) -> std::optional<std::string> {
    // A client sends the absolute URL in the request line when it talks to an HTTP proxy, so this
    // accepts just the probe of the blocked host and answers 400 to the rest.
    if (!head.starts_with("GET " + blocked + "/api/v1/guest/comm/config ")) return TestHttpServer::Reply(400, "");
    ++proxied;
    return TestHttpServer::Reply(200, R"({"data":{"via":"proxy"}})");
  });
  proxy_.port_ = proxy.port();
  Storage storage({{"a", {Doc("A", {blocked})}}});
  auto& service = Make({storage.url("a")});
  EXPECT_EQ(RunSync(service.checkAvailability(true)), true);
  EXPECT_GE(proxied.load(), 1);
  // The host found is the blocked one itself, not the proxy that carried the probe.
  EXPECT_EQ(service.availableHostUrl(), blocked + "/api/v1");
  EXPECT_FALSE(service.lastErrorCode());
  EXPECT_TRUE(service.isHostReady());
  // Nothing but the clock changes here: a successful probe counts for a limited time, and after
  // 301 seconds it has run out.
  now_ += std::chrono::seconds(301);
  EXPECT_FALSE(service.isHostReady());
}

TEST_F(ConfigServiceTest, AnUnchangedConfigurationKeepsTheHostAndCaches) {
  ApiHost host;
  Storage storage({{"a", {Doc("A", {host.entry()})}}});
  auto& service = Make({storage.url("a")});
  ASSERT_TRUE(RunSync(service.checkAvailability(true)).value_or(false));
  // Planted so that the check below can tell whether fetching the same document again drops the
  // caches.
  service.cacheDaviveSiteData({{"site", 1}});
  ASSERT_TRUE(RunLoopUntil([&] { return service_->availableHostUrl().has_value(); }));
  // The first pass's race may still be finishing its other probes on a loaded machine: let
  // them land before counting.
  RunLoopFor(std::chrono::milliseconds(300));
  int probes = host.probes_;
  // Forced, because an unforced fetch with a configuration current sends no request.
  ASSERT_TRUE(*RunSync(service.fetchConfig(true)));
  RunLoopFor(std::chrono::milliseconds(300));
  EXPECT_EQ(service.cachedSiteData(), ui::Json({{"site", 1}}));
  EXPECT_EQ(service.availableHostUrl(), host.base());
  // Only the pass's own race of its hosts probed again, no host search of a changed configuration.
  EXPECT_EQ(host.probes_ - probes, 1);
}

// A fetch returns before its own probe of the host has answered. Settings read afresh meanwhile
// (as a form reads them) stay when that probe's older answer lands.
TEST_F(ConfigServiceTest, AProbesLateAnswerLeavesNewerSettings) {
  ApiHost host;
  Storage storage({{"a", {Doc("A", {host.entry()})}}});
  auto& service = Make({storage.url("a")});
  host.stall_ = true;
  // Clears the stall however the test ends, a failed ASSERT included. It is declared after host
  // and storage and so destroyed before them, which lets a held handler finish before its server
  // goes away.
  struct Release {
    ApiHost& host;
    ~Release() { host.stall_ = false; }
  } release{host};
  auto fetched = RunSync(service.fetchConfig(true));
  ASSERT_TRUE(fetched && *fetched);
  ASSERT_TRUE(RunLoopUntil([&] { return host.probes_ >= 1; })) << "the fetch probes its host";
  // Written while the host still holds the probe: the probe was sent before this write and is
  // answered after it.
  service.cacheCommConfig({{"app", "newer"}}, false);
  host.stall_ = false;
  ASSERT_TRUE(RunLoopUntil([&] { return service.availableHostUrl() == host.base(); })) << "the probe's answer is in";
  EXPECT_EQ(service.cachedCommConfig(), ui::Json({{"app", "newer"}}));
  // A probe sent after the write still brings the host's settings.
  ASSERT_TRUE(RunSync(service.checkAvailability(true)).value_or(false));
  EXPECT_EQ(service.cachedCommConfig(), ui::Json({{"app", "x"}}));
}

TEST_F(ConfigServiceTest, ResetDuringAHostRaceDecidesNone) {
  ApiHost host;
  host.stall_ = true;
  Storage storage({{"a", {Doc("A", {host.entry()})}}});
  auto& service = Make({storage.url("a")});
  ASSERT_TRUE(*RunSync(service.fetchConfig()));
  auto search = ui::Start(service.findAvailableHost(true));
  // The reset below has to fall while a probe is held at the host, not before one was sent.
  ASSERT_TRUE(RunLoopUntil([&] { return host.probes_ >= 1; }));
  service.resetApiUrl();
  // Set before the stall ends, so the held probe is answered with 500 and not with a success.
  host.status_ = 500;
  host.stall_ = false;  // the probe's answer now arrives in a later generation
  EXPECT_FALSE(service.current());
  EXPECT_EQ(proxy_.disabled_, 1);
  ASSERT_TRUE(RunLoopUntil([&] { return search.IsDone(); }, std::chrono::seconds(15)));
  // The interrupted search still has to finish, and with no host, rather than stay pending.
  EXPECT_FALSE(search.Value());
  EXPECT_FALSE(panel_.base_);
  EXPECT_EQ(prefs_->getBool("api_uses_davive_routes"), false);
}

TEST_F(ConfigServiceTest, ADamagedCacheLeavesTheDecisionToTheNetwork) {
  // Without sources nothing but the cache could supply a configuration.
  auto& service = Make({});
  // Three kinds of damage follow: a readable document whose "hosts" has the wrong type, one nested
  // too deeply, and a stored value that does not decrypt. Each write is awaited, so the load after
  // it sees that value.
  ASSERT_TRUE(
      ui::testing::Wait(secure_->setString("cached_remote_config", R"({"hosts":"not a list"})")).value_or(false));
  EXPECT_EQ(RunSync(service.loadCachedRemoteConfig()), false);
  ASSERT_TRUE(ui::testing::Wait(secure_->setString("cached_remote_config", ui::testing::DocumentNestedTooDeeply()))
                  .value_or(false));
  EXPECT_EQ(RunSync(service.loadCachedRemoteConfig()), false);
  // Goes through prefs_ and not secure_, so the stored text is not something the cipher produced.
  ASSERT_TRUE(ui::testing::Wait(prefs_->setString("cached_remote_config", "enc1:garbage")).value_or(false));
  EXPECT_EQ(RunSync(service.loadCachedRemoteConfig()), false);
  EXPECT_FALSE(service.current());
}

// A probe answered with no JSON, or with a document nested too deeply, finds the host but gives
// no common configuration.
TEST_F(ConfigServiceTest, AProbeAnsweredWithoutJsonGivesNoCommonConfiguration) {
  for (const std::string& body : {std::string("<html>"), ui::testing::DocumentNestedTooDeeply()}) {
    // Names the body in a failure message, cut to 20 characters.
    SCOPED_TRACE(body.substr(0, 20));
    ApiHost host(200, body);
    Storage storage({{"a", {Doc("A", {host.entry()}), 0}}});
    auto& service = Make({storage.url("a")});
    auto fetched = RunSync(service.fetchConfig());
    ASSERT_TRUE(fetched && *fetched) << (fetched && !*fetched ? fetched->error().Message() : "timeout");
    EXPECT_EQ(NameOf(service.current()), "A");
    ASSERT_TRUE(RunLoopUntil([&] { return service.availableHostUrl() == host.base(); }));  // the probe's answer
    // Means something only once the host is set, since before the probe's answer there would be no
    // settings either way.
    EXPECT_EQ(service.cachedCommConfig(), std::nullopt);
  }
}

}  // namespace
}  // namespace zelk::app
