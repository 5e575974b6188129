/*
 * Exercises the panel client against loopback HTTP servers, and its pure helpers (URL joining,
 * replay policy, error texts) against tables of cases. The fixture builds a client over a
 * temporary preferences file with replay waits of a few milliseconds; a test then sets the base
 * URL and token, sends a request through `Get`, and compares the result or its user-facing text.
 * Tests that need failover first attach a configuration service, whose host list comes from one
 * more local server. The servers record request heads, so a test can count the attempts and see
 * which headers travelled. The last test checks the request slots alone, with no HTTP at all.
 */
#include "app/panel/api_service.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/common/utils/text.h"
#include "app/http/test_server.h"
#include "app/l10n/l10n.h"
#include "app/panel/test_panel.h"
#include "app/remoteconfig/test_fakes.h"

namespace zelk::app {
namespace {

using testing::FakeProxy;
using testing::HeaderOf;
using testing::RequestTarget;
using testing::TestHttpServer;
using ui::Json;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// The v2board side of a panel: the host probe, the user info and a body of a chosen size.
// `drops` first connections are closed without a reply (a network failure to the client).
class V2boardHost {
 public:
  V2boardHost()
      : server_([this](const std::string& head) -> std::optional<std::string> {
          // The drop comes before any look at the target, so every kind of request uses one up, a
          // host probe as well as a panel call. An empty reply text stands for the closed
          // connection.
          if (drops_ > 0) {
            --drops_;
            return std::string();
          }
          std::string target = RequestTarget(head);
          if (target.ends_with("/api/v1/guest/comm/config")) return TestHttpServer::Reply(200, R"({"data":{}})");
          if (target.ends_with("/api/v1/user/info")) {
            // Only the token "tok-1" is accepted; another token or none gives a 403, which the
            // client reports as an expired login whatever the body says.
            if (HeaderOf(head, "Authorization") != "tok-1") return TestHttpServer::Reply(403, R"({"message":"no"})");
            return TestHttpServer::Reply(200, R"({"data":{"email":"u@example.com","from":")" + name_ + R"("}})");
          }
          if (target.ends_with("/api/v1/big")) return TestHttpServer::Reply(200, std::string(big_, 'x'));
          if (target.ends_with("/api/v1/bigjson")) return TestHttpServer::Reply(200, BigJson());
          if (target.ends_with("/api/v1/deep"))
            return TestHttpServer::Reply(200, ui::testing::DocumentNestedTooDeeply());
          if (target.ends_with("/api/v1/unsized")) {
            // The head carries no Content-Length, so the end of the body is marked only by the
            // closed connection and the client cannot refuse it by a declared size.
            return "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(big_, 'y');
          }
          if (target.ends_with("/api/v1/fail")) return TestHttpServer::Reply(500, R"({"msg":"server broke"})");
          return TestHttpServer::Reply(404, "");
        }) {}
  std::string entry() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string base() const { return entry() + "/api/v1"; }
  // Counts attempts, not answers: each recorded head whose target ends with `suffix` adds one, the
  // head of a dropped connection included.
  size_t requests(const std::string& suffix) {
    size_t n = 0;
    for (const auto& h : server_.heads()) n += RequestTarget(h).ends_with(suffix);
    return n;
  }
  // A list of records well above the size that is parsed on the main loop.
  static std::string BigJson() {
    // The size can be worked out: 20000 records of 23 fixed characters, 88890 digits of ids, 19999
    // commas and 11 characters around them make 568900 bytes, over twice the 262144 of
    // `kParseInlineBytes`.
    std::string out = R"({"data":[)";
    for (int i = 0; i < 20000; ++i)
      out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"record"})";
    return out + "]}";
  }
  std::string name_ = "host";
  std::atomic<int> drops_{0};
  size_t big_ = 0;
  // Declared last because its handler reads the fields above: they are initialised before the
  // server exists and outlive it on destruction.
  TestHttpServer server_;
};

// A port nothing listens on.
std::string DeadEntry() { return "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()); }

// Owns the whole chain under a client: preferences file, encrypted preferences, client and, only
// after `AttachConfig`, the configuration service. Without that call the client has no failover,
// so a failed request ends with its replays.
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file; removing
    // a leftover makes each test start with no stored base URL.
    path_ = ::testing::TempDir() + "/api_service_" + std::to_string(::getpid()) + ".json";
    std::filesystem::remove(path_);
    prefs_ = std::make_unique<Preferences>(path_);
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
    ApiService::Hooks hooks;
    hooks.browserUserAgent = [] { return std::string("Mozilla/5.0 test"); };
    // Three waits, as in the real defaults, so the number of replays is unchanged while a full
    // round costs about 60 ms instead of 6 s.
    hooks.replayDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(30)};
    hooks.clearDaviveCaches = [this] { ++cache_clears_; };
    // The option is a callback rather than a value because `config_` does not exist yet here; it
    // is looked up again on each call.
    api_ = std::make_unique<ApiService>(
        *secure_, PanelApi::Options{[this]() -> const std::optional<RemoteConfig>& { return current(); }, ""},
        std::move(hooks));
  }
  void TearDown() override {
    // The configuration service was built with a reference to the client, so it goes first.
    config_.reset();
    api_.reset();
    std::filesystem::remove(path_);
  }
  const std::optional<RemoteConfig>& current() {
    // The function returns a reference, so the "no configuration" case needs an object that
    // outlives the call.
    static const std::optional<RemoteConfig> none;
    return config_ ? config_->current() : none;
  }
  // A configuration service whose only source publishes these hosts.
  void AttachConfig(std::vector<std::string> hosts) {
    // Kept in a member because the source's handler reads it for each request, long after this
    // function has returned.
    doc_ = Json{{"hosts", hosts}, {"type", "v2board"}}.dump();
    source_ = std::make_unique<TestHttpServer>(
        [this](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, doc_); });
    ConfigServiceOptions options;
    options.sources = {source_->url("/config.json")};
    options.browserUserAgent = [] { return std::string("Mozilla/5.0 test"); };
    // The two need each other: the service takes the client in its constructor, and the client
    // learns of the service only through `attach` on the next line.
    config_ = std::make_unique<ConfigService>(options, *prefs_, *secure_, *api_, proxy_);
    api_->attach(*config_, proxy_);
  }
  ui::Result<PanelResponse> Get(std::string path, Json extras = Json::object()) {
    PanelRequest r;
    r.path = std::move(path);
    r.extras = std::move(extras);
    // The outer `value()` unwraps the run of the loop, bounded at 60 s; the inner result, success
    // or failure, goes back to the test as it is.
    return RunSync(api_->send(std::move(r)), std::chrono::seconds(60)).value();
  }
  // "Failed" is the fallback handed to `handleError`, which is why failures without words of their
  // own are expected below as "Failed: ..." while a panel's own message stands alone.
  std::string ErrorText(const ui::Result<PanelResponse>& r) {
    return r ? "<ok>" : handleError(r.error(), "Failed").Message();
  }

  PrefsCipher cipher_{ui::Sha256("api service test")};
  std::string path_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  std::unique_ptr<ApiService> api_;
  FakeProxy proxy_;
  std::string doc_;
  std::unique_ptr<TestHttpServer> source_;
  std::unique_ptr<ConfigService> config_;
  int cache_clears_ = 0;
};

// The dot-segment case joins to "/api/v1/../v2/./x": ".." takes "v1" away and "." vanishes,
// leaving "/api/v2/x". Its path already has a "?", so the query goes on with "&". An absolute URL
// keeps its "//", and an empty base leaves the path alone.
TEST(PanelRequestUrl, JoinsPathsUnderTheBase) {
  struct Case {
    std::string base, path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string url;
  } cases[] = {
      {"https://a.example/api/v1/", "/user/info", {}, "https://a.example/api/v1/user/info"},
      {"https://a.example/api/v1/", "public/user/info", {}, "https://a.example/api/v1/public/user/info"},
      {"https://a.example/v1//", "//x//y", {{"k", "a b"}}, "https://a.example/v1/x/y?k=a%20b"},
      {"https://a.example/api/v1/", "/../v2/./x?t=1", {{"u", "2"}}, "https://a.example/api/v2/x?t=1&u=2"},
      {"https://a.example/api/v1/", "https://other.example//doc", {}, "https://other.example//doc"},
      {"", "/user/info", {}, "/user/info"},
  };
  for (const auto& c : cases) EXPECT_EQ(panelRequestUrl(c.base, c.path, c.query), c.url) << c.base << " " << c.path;
}

// "noRetry" wins even when "allowRetry" is set too, and the method is matched without regard to
// case ("head" replays).
TEST(PanelReplayPolicy, OnlyIdempotentOrMarkedRequestsReplay) {
  struct Case {
    Json extras;
    std::string method;
    bool replays;
  } cases[] = {
      {Json::object(), "GET", true},       {Json::object(), "head", true},
      {Json::object(), "POST", false},     {{{"allowRetry", true}}, "POST", true},
      {{{"noRetry", true}}, "GET", false}, {{{"noRetry", true}, {"allowRetry", true}}, "POST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apiAllowsAutoReplay(c.extras, c.method), c.replays) << c.extras << c.method;
}

// A reply's own words: "message", else "msg", as a text that is not blank, trimmed.
TEST(PanelErrorText, TheBodysWordsAreItsMessageElseItsMsg) {
  // A blank, null or non-text "message" does not count: the first two fall through to "msg", and
  // 42 with no "msg" beside it gives nothing. A body that is not an object gives nothing either.
  struct Case {
    Json body;
    std::optional<std::string> words;
  } cases[] = {
      {{{"message", " Wrong code "}, {"msg", "other"}}, "Wrong code"},
      {{{"message", " "}, {"msg", " Wrong code "}}, "Wrong code"},
      {{{"message", nullptr}, {"msg", "Bad code"}}, "Bad code"},
      {{{"message", 42}}, std::nullopt},
      {{{"data", true}}, std::nullopt},
      {Json::array(), std::nullopt},
      {Json("message"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(apiErrorFromBody(c.body), c.words) << c.body;
}

// The order of the rules matters: 401 and 403 become the expired-login text even when the body has
// a message, other statuses prefer the body's words, and what remains is the fallback followed by
// the error's own message. An empty connection message is replaced by the general network text.
TEST(PanelErrorText, EveryFailureBecomesAUserText) {
  const auto& l10n = AppLocalizations::of();
  auto transport = [](PanelTransportError::Kind k, std::string message, std::optional<PanelResponse> r = std::nullopt) {
    return ui::Error::Of(PanelTransportError(k, std::move(message), std::move(r)));
  };
  using K = PanelTransportError::Kind;
  struct Case {
    ui::Error error;
    std::string text;
  } cases[] = {
      {ui::Error::State("  Wrong password \n"), "Wrong password"},
      {ui::Error::State("   "), "Failed"},
      {ui::Error::Format("bad json"), "Failed: bad json"},
      {transport(K::badResponse, "status code 403", PanelResponse{403, "", {{"message", "other"}}}),
       l10n.loginStatusExpired()},
      {transport(K::badResponse, "status code 401", PanelResponse{401, "", Json()}), l10n.loginStatusExpired()},
      {transport(K::badResponse, "status code 422",
                 PanelResponse{422, "", {{"message", nullptr}, {"msg", "Bad code"}}}),
       "Bad code"},
      {transport(K::badResponse, "status code 500", PanelResponse{500, "", {{"message", " "}}}),
       "Failed: status code 500"},
      {transport(K::general, l10n.responseDataTooLarge()), "Failed: " + l10n.responseDataTooLarge()},
      {transport(K::connectionError, ""), "Failed: " + l10n.networkRequestFailed()},
  };
  for (const auto& c : cases) EXPECT_EQ(handleError(c.error, "Failed").Message(), c.text) << c.error.Text();
  // This kind must come through with its type intact, since callers tell it apart by the type and
  // not by the text.
  ui::Error passed = ui::Error::Of(PanelFailure("kept as it is"));
  EXPECT_NE(handleError(passed, "Failed").As<PanelFailure>(), nullptr);
}

TEST_F(ApiServiceTest, HeadersGoOnlyWhereThePanelIs) {
  V2boardHost host;
  TestHttpServer other(
      [](const std::string&) -> std::optional<std::string> { return TestHttpServer::Reply(200, "{}"); });
  api_->updateBaseUrl(host.base());
  EXPECT_EQ(api_->clientBaseUrl(), host.base() + "/");
  api_->setToken("tok-1");
  auto info = Get("/user/info");
  ASSERT_TRUE(info) << ErrorText(info);
  EXPECT_EQ(info->data["data"]["email"], "u@example.com");
  auto head = host.server_.heads().back();
  EXPECT_EQ(HeaderOf(head, "Authorization"), "tok-1");
  EXPECT_EQ(HeaderOf(head, "User-Agent"), "Mozilla/5.0 test");
  EXPECT_EQ(HeaderOf(head, "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(head, "Content-Type"), "application/json");
  ASSERT_TRUE(Get(other.url("/update.json")));
  EXPECT_EQ(HeaderOf(other.heads().back(), "Authorization"), "<none>");
  EXPECT_EQ(HeaderOf(other.heads().back(), "User-Agent"), "Mozilla/5.0 test");
  api_->setToken("tok-old");
  EXPECT_EQ(ErrorText(Get("/user/info")), AppLocalizations::of().loginStatusExpired());
}

TEST_F(ApiServiceTest, TheResponseCapIsTenMebibytes) {
  V2boardHost host;
  api_->updateBaseUrl(host.base());
  const std::string tooLarge = "Failed: " + AppLocalizations::of().responseDataTooLarge();
  // The limit is inclusive: exactly 10485760 bytes pass, one more is refused.
  host.big_ = ApiService::kMaxResponseBytes;
  auto exact = Get("/big");
  ASSERT_TRUE(exact) << ErrorText(exact);
  EXPECT_EQ(exact->body.size(), ApiService::kMaxResponseBytes);
  host.big_ = ApiService::kMaxResponseBytes + 1;
  EXPECT_EQ(ErrorText(Get("/big")), tooLarge);
  // Without a length the body is still bounded while it arrives.
  host.big_ = ApiService::kMaxResponseBytes + 4096;
  EXPECT_EQ(ErrorText(Get("/unsized")), tooLarge);
  EXPECT_EQ(ErrorText(Get("/fail")), "server broke");
}

// A large reply reaches the caller whole, body and parsed data, as a small one does.
TEST_F(ApiServiceTest, ALargeReplyArrivesParsed) {
  V2boardHost host;
  api_->updateBaseUrl(host.base());
  auto reply = Get("/bigjson");
  ASSERT_TRUE(reply) << ErrorText(reply);
  // Guards the premise of the test: were the body to shrink below the inline limit, the
  // worker-thread parse would no longer be covered.
  ASSERT_GT(reply->body.size(), ApiService::kParseInlineBytes);
  EXPECT_EQ(reply->body, V2boardHost::BigJson());
  ASSERT_TRUE(reply->data["data"].is_array());
  ASSERT_EQ(reply->data["data"].size(), 20000u);
  EXPECT_EQ(reply->data["data"][19999]["id"], 19999);
}

// A reply nested too deeply reads as one that is no JSON: its body without data.
TEST_F(ApiServiceTest, AReplyNestedTooDeeplyArrivesWithoutData) {
  V2boardHost host;
  api_->updateBaseUrl(host.base());
  auto reply = Get("/deep");
  ASSERT_TRUE(reply) << ErrorText(reply);
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print the whole document.
  EXPECT_TRUE(reply->body == ui::testing::DocumentNestedTooDeeply());
  EXPECT_TRUE(reply->data.is_null());
}

TEST_F(ApiServiceTest, NetworkFailuresReplayOnlyReplayableRequests) {
  V2boardHost host;
  api_->updateBaseUrl(host.base());
  host.drops_ = 3;  // the first call and two replays fail, the third replay answers
  api_->setToken("tok-1");
  auto info = Get("/user/info");
  ASSERT_TRUE(info) << ErrorText(info);
  EXPECT_EQ(host.requests("/user/info"), 4u);  // dropped connections record their heads too

  size_t before = host.server_.heads().size();
  host.drops_ = 1;
  PanelRequest post;
  post.method = "POST";
  post.path = "/user/info";
  // `send` takes its request by value, so `post` stays whole and is sent again below with other
  // extras.
  auto posted = RunSync(api_->send(post)).value();
  EXPECT_FALSE(posted);
  EXPECT_EQ(host.server_.heads().size(), before + 1);  // not replayed

  host.drops_ = 1;
  post.extras = {{"allowRetry", true}};
  EXPECT_TRUE(RunSync(api_->send(post)).value());
  // The single attempt uses up this drop, so the counter is back at 0 and cannot disturb the count
  // for "/fail" that follows.
  host.drops_ = 1;
  EXPECT_FALSE(Get("/user/info", {{"noRetry", true}}));
  size_t fails = host.requests("/fail");
  EXPECT_EQ(ErrorText(Get("/fail")), "server broke");
  EXPECT_EQ(host.requests("/fail"), fails + 1);  // a 500 is no network failure
}

TEST_F(ApiServiceTest, ADeadHostFailsOverToTheNextHostOfTheConfiguration) {
  V2boardHost live;
  std::string dead = DeadEntry();
  // The dead host stands first in the list, so failover succeeds only by getting past it to the
  // second.
  AttachConfig({dead, live.entry()});
  api_->updateBaseUrl(dead + "/api/v1");
  api_->setToken("tok-1");
  auto info = Get("/user/info");
  ASSERT_TRUE(info) << ErrorText(info);
  EXPECT_EQ(info->data["data"]["from"], "host");
  // The switch is lasting, not just for this request: the new base is both in memory and in the
  // stored preferences.
  EXPECT_EQ(api_->apiBaseUrl(), live.base());
  EXPECT_EQ(RunSync(secure_->getString("api_base_url")).value(), live.base());
  EXPECT_EQ(live.requests("/user/info"), 1u);
  EXPECT_FALSE(proxy_.enabled_);  // the new host answered; the embedded proxy stayed off
  EXPECT_FALSE(api_->failoverRunning());
  EXPECT_GT(cache_clears_, 0);
}

TEST_F(ApiServiceTest, WithNoHostLeftTheEmbeddedProxyCarriesTheRequest) {
  // The embedded proxy reaches the panel that the machine cannot reach directly.
  std::string dead = DeadEntry();
  std::atomic<int> proxied{0};
  TestHttpServer proxy([&](const std::string& head) -> std::optional<std::string> {
    std::string target = RequestTarget(head);
    // A client speaking plain HTTP through a proxy puts the full URL in the request line, so the
    // target starts with the dead host's address.
    if (!target.starts_with(dead)) return TestHttpServer::Reply(502, "");
    if (target.ends_with("/api/v1/user/info")) {
      ++proxied;
      return TestHttpServer::Reply(200, R"({"data":{"from":"proxy"}})");
    }
    return TestHttpServer::Reply(200, R"({"data":{}})");
  });
  AttachConfig({dead});
  proxy_.port_ = proxy.port();
  api_->updateBaseUrl(dead + "/api/v1");
  api_->setToken("tok-1");
  auto info = Get("/user/info");
  ASSERT_TRUE(info) << ErrorText(info);
  EXPECT_EQ(info->data["data"]["from"], "proxy");
  EXPECT_GE(proxied.load(), 1);
  // No host validated, so the base is gone and the proxy starts without a test URL; the copy
  // still went where the request first went.
  ASSERT_FALSE(proxy_.tests_.empty());
  EXPECT_EQ(proxy_.tests_.back(), "");
  EXPECT_EQ(api_->apiBaseUrl().value_or(""), "");

  // Nothing works: the text says the replays ran out, and the embedded copy is not sent twice.
  proxy_.port_ = 0;
  proxy_.enabled_ = false;
  // The first half left the base empty, so it is set again before the second request.
  api_->updateBaseUrl(dead + "/api/v1");
  int before = proxied.load();
  auto failed = Get("/user/info");
  // The 3 is the number of replay waits set up by the fixture.
  EXPECT_EQ(ErrorText(failed), "Failed: " + AppLocalizations::of().requestFailedRetries(3));
  EXPECT_EQ(proxied.load(), before);
  EXPECT_FALSE(api_->failoverRunning());
}

TEST_F(ApiServiceTest, TheEleventhRequestWaitsForASlotInArrivalOrder) {
  // Twelve requests for ten slots: 0 to 9 run and stop at their gates, 10 and 11 queue. Each body
  // ends only when its gate is completed, so the test decides the order.
  std::vector<ui::Completer<int>> gates(12);
  std::vector<ui::Future<int>> results;
  std::vector<int> finished;
  for (int i = 0; i < 12; ++i) {
    results.push_back(ui::Start(api_->executeRequest<int>([&, i](std::shared_ptr<CancelToken> token) -> ui::Task<int> {
      EXPECT_NE(token, nullptr);
      int v = co_await gates[i].future();
      finished.push_back(i);
      co_return v;
    })));
  }
  ASSERT_TRUE(RunLoopUntil([&] { return api_->slotsInUse() == 10 && api_->slotWaiters() == 2; }));
  gates[10].Complete(10);  // waiting, not running: nothing moves
  ui::testing::RunLoopFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(finished.empty());
  // Ending request 3 hands its slot to 10, whose gate is already open, so it finishes at once and
  // passes the slot to 11. Ten slots stay taken: the nine remaining early requests and 11.
  gates[3].Complete(3);
  // The eleventh takes the freed slot and ends; its slot goes to the twelfth.
  ASSERT_TRUE(
      RunLoopUntil([&] { return finished.size() == 2 && api_->slotWaiters() == 0 && api_->slotsInUse() == 10; }));
  EXPECT_EQ(finished, (std::vector<int>{3, 10}));
  gates[11].Complete(11);
  ASSERT_TRUE(RunLoopUntil([&] { return finished.size() == 3; }));
  EXPECT_EQ(finished[2], 11);
  // Gates 3, 10 and 11 are left out because they were completed above.
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) gates[i].Complete(i);
  ASSERT_TRUE(RunLoopUntil([&] { return api_->slotsInUse() == 0; }));
  EXPECT_EQ(finished.size(), 12u);
}

}  // namespace
}  // namespace zelk::app
