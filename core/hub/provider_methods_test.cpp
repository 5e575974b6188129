/*
 * Runs the provider methods against real providers in the process's tunnel, fed from temporary
 * files and a local HTTP server. The fixture sets up one provider for each case that matters:
 * loaded, never loaded, unreachable, Compatible, of a foreign kind, and a proxy and a rule
 * provider sharing a name. Call sends one request through a handler and waits for the reply, which
 * may come from another task. Serve sets what the HTTP server answers next. The last test checks
 * the sorting of error texts on its own, without the fixture.
 */
#include "core/hub/provider_methods.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "core/common/update_claims.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/provider/test_proxy.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/resource/vehicle.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {
namespace {

namespace cp = api::provider;
namespace ap = adapter::provider;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

// One proxy per line of the document; an empty document is refused.
ap::ProxiesParser LineParser() {
  // Shared by the proxies of all documents that this parser reads, and kept alive by the closure.
  auto log = std::make_shared<ap::testing::TestLog>();
  return [log](std::string_view doc) -> Result<std::vector<api::ProxyPtr>> {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < doc.size()) {
      size_t end = doc.find('\n', start);
      // The last line may lack its newline; the end of the document closes it.
      if (end == std::string_view::npos) end = doc.size();
      // Blank lines are skipped, so "s1\ns2\n" gives two names and a document of newlines alone
      // counts as empty.
      if (end > start) names.emplace_back(doc.substr(start, end - start));
      start = end + 1;
    }
    if (names.empty()) return Fail(Error("file doesn't have any proxy"));
    return ap::testing::MakeProxies(names, log);
  };
}

// A proxy provider of another kind than the proxy-set provider.
class OtherProvider final : public cp::ProxyProvider {
 public:
  netio::Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return "other"; }
  cp::ProviderType Type() const override { return cp::ProviderType::Proxy; }
  netio::Task<Result<void>> Update() override {
    // Counted so that a test can prove that a side load does not fall back to an ordinary update.
    ++updates;
    // The text has neither a status nor a quoted URL, so only the error's kind can lead to the
    // request code.
    co_return Fail(Error("dial tcp 10.0.0.1:80: i/o timeout", ErrorKind::kTimeout));
  }
  // Not Compatible, so the lookup finds this provider and only the cast to the set class turns it
  // away.
  cp::VehicleType VehicleType() const override { return cp::VehicleType::HTTP; }
  int Count() const override { return 0; }
  netio::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<api::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, unsigned) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }
  // Atomic because updates run on the runtime while the test reads the count from its own thread.
  std::atomic<int> updates{0};
};

// Publishes its providers in the process-wide tunnel, so the destructor has to take them out again
// before the next test.
class ProviderMethodsTest : public ::testing::Test {
 protected:
  // The server's handler uses mu_ and reply_ through this. Both are declared before server_, so
  // they exist before a request can arrive.
  ProviderMethodsTest()
      : server_(rt_, [this](const TestRequest& req) {
          std::lock_guard lock(mu_);
          // Copied under the lock, since a test may replace the reply from its own thread.
          if (req.target == "/sub") return reply_;
          return TestReply{404, "Not Found", {}, "", {}};
        }) {
    // Updates and side loads start their tasks on this executor; it belongs to the runtime that
    // also serves the HTTP requests.
    SetCallExecutor(rt_.runtime().Executor());
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("provider-methods-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The three files hold 2, 1 and 3 lines, so a count in a record tells which file was read.
    std::ofstream(dir_ / "rules.txt") << "a.example\nb.example\n";
    std::ofstream(dir_ / "dup.txt") << "c.example\n";
    std::ofstream(dir_ / "local.txt") << "p1\np2\np3\n";

    auto hc = [] { return ap::NewHealthCheck({}, "", 0, 0, false, {}); };
    // Not initialised below, so it stands for a provider that has never been loaded until a test
    // updates it.
    sub_ = *ap::NewProxySetProvider("sub", Duration::zero(), {}, LineParser(),
                                    std::make_shared<resource::HTTPVehicle>(resource::HTTPVehicle::Options{
                                        .Url = server_.Url("/sub"), .Path = (dir_ / "sub.cache").string()}),
                                    hc());
    auto local = *ap::NewProxySetProvider("local", Duration::zero(), {}, LineParser(),
                                          std::make_shared<resource::FileVehicle>((dir_ / "local.txt").string()), hc());
    // Shares its name with a rule provider that reads another file. The record's type and count
    // then show which of the two was chosen.
    auto dupProxy =
        *ap::NewProxySetProvider("dup", Duration::zero(), {}, LineParser(),
                                 std::make_shared<resource::FileVehicle>((dir_ / "local.txt").string()), hc());
    auto compat = *ap::NewCompatibleProvider(
        "compat", ap::testing::MakeProxies({"x"}, std::make_shared<ap::testing::TestLog>()), hc());
    // Points at a loopback port where no server is expected, so that its update fails in the
    // request itself and no HTTP status comes back.
    auto broken =
        *ap::NewProxySetProvider("broken", Duration::zero(), {}, LineParser(),
                                 std::make_shared<resource::HTTPVehicle>(resource::HTTPVehicle::Options{
                                     .Url = "http://127.0.0.1:1/refused", .Path = (dir_ / "b.cache").string()}),
                                 hc());
    rules_ = rules::provider::NewRuleSetProvider(
        "rules", cp::RuleBehavior::Domain, cp::RuleFormat::TextRule, Duration::zero(),
        std::make_shared<resource::FileVehicle>((dir_ / "rules.txt").string()), {}, nullptr, {});
    auto dupRule = rules::provider::NewRuleSetProvider(
        "dup", cp::RuleBehavior::Domain, cp::RuleFormat::TextRule, Duration::zero(),
        std::make_shared<resource::FileVehicle>((dir_ / "dup.txt").string()), {}, nullptr, {});
    // Only these three load at the start; "sub", "broken" and the proxy provider "dup" stay
    // unloaded.
    EXPECT_TRUE(rt_.Run([&] { return local->Initial(); }));
    EXPECT_TRUE(rt_.Run([&] { return rules_->Initial(); }));
    EXPECT_TRUE(rt_.Run([&] { return dupRule->Initial(); }));
    other_ = std::make_shared<OtherProvider>();
    tunnel::UpdateProxies({}, {{"sub", sub_},
                               {"local", local},
                               {"dup", dupProxy},
                               {"compat", compat},
                               {"broken", broken},
                               {"other", other_}});
    tunnel::UpdateRules({}, {}, {{"rules", rules_}, {"dup", dupRule}});
  }
  ~ProviderMethodsTest() override {
    // The tunnel lets go of the providers before the directory with their files is removed.
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    std::filesystem::remove_all(dir_);
  }

  // Calls the handler and waits for its one reply (a task of its own may send it).
  Json Call(const MethodHandler& handler, Json arguments) {
    // Owned jointly with the sender: if a reply comes after the wait below has given up, it still
    // writes to live memory.
    struct Box {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::string> sent;
    };
    auto box = std::make_shared<Box>();
    // A null argument stands for a call without arguments, as the two listing styles need it.
    MethodCall call{"1", "m", arguments.is_null() ? std::nullopt : std::optional<Json>(arguments)};
    MethodResponse resp("1", [box](std::string p) -> netio::Task<void> {
      std::lock_guard lock(box->mu);
      box->sent.push_back(std::move(p));
      box->cv.notify_all();
      co_return;
    });
    // Returns when the handler does, which for updates and side loads may be before the reply.
    rt_.Run([&]() -> netio::Task<void> { co_await handler(call, resp); });
    std::unique_lock lock(box->mu);
    // The predicate is tested before waiting, so a reply already sent is not missed. Five seconds
    // bound a handler that stays silent.
    box->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !box->sent.empty(); });
    if (box->sent.empty()) return "no reply";
    return Json::parse(box->sent.front());
  }
  void Serve(TestReply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }

  // Declared first and so destroyed last: the server and the providers that use the runtime are
  // gone before it.
  TestRuntime rt_;
  std::mutex mu_;
  TestReply reply_{200, "OK", {}, "s1\ns2\n", {}};
  TestHttpServer server_;
  std::filesystem::path dir_;
  ap::ProxySetProviderPtr sub_;
  rules::provider::RuleSetProviderPtr rules_;
  std::shared_ptr<OtherProvider> other_;
};

TEST_F(ProviderMethodsTest, ListSkipsCompatibleAndOtherKindsAndPrefersRuleProviders) {
  Json list = Call(getExternalProvidersMethod(), nullptr)["result"];
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  // In byte order of names. "dup" appears once, "compat" is dropped by its vehicle type and
  // "other" because it has no record, while the unloaded "broken" and "sub" are still listed.
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "dup", "local", "rules", "sub"}));
  EXPECT_EQ(list[1]["type"], "Rule");
  // One entry is the content of dup.txt, so the rule provider won over the proxy provider of that
  // name.
  EXPECT_EQ(list[1]["count"], 1);
  const Json& local = list[2];
  EXPECT_EQ(local["type"], "Proxy");
  EXPECT_EQ(local["vehicle-type"], "File");
  EXPECT_EQ(local["count"], 3);
  EXPECT_EQ(local["path"], (dir_ / "local.txt").string());
  EXPECT_NE(local["update-at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(local["subscription-info"].is_null());
  EXPECT_EQ(list[4]["update-at"], "0001-01-01T00:00:00Z");  // never loaded
  EXPECT_EQ(list[4]["vehicle-type"], "HTTP");
  EXPECT_EQ(list[3]["count"], 2);

  EXPECT_EQ(Call(getExternalProviderMethod(), "rules")["result"]["type"], "Rule");
  // Three ways to the same null: "compat" is refused by the lookup, "other" is found but cannot be
  // turned into a record, and "missing" is not there at all.
  EXPECT_TRUE(Call(getExternalProviderMethod(), "compat")["result"].is_null());
  EXPECT_TRUE(Call(getExternalProviderMethod(), "other")["result"].is_null());
  EXPECT_TRUE(Call(getExternalProviderMethod(), "missing")["result"].is_null());
}

TEST_F(ProviderMethodsTest, UpdateLoadsTheProviderAndReleasesTheClaim) {
  // The header travels with the body, so a single update fills both the proxies and the
  // subscription data.
  Serve(TestReply{200, "OK", {{"subscription-userinfo", "upload=1; download=2; total=10; expire=99"}}, "s1\ns2\n", {}});
  Json reply = Call(updateExternalProviderMethod(), "sub");
  // Success is an empty string, so the absence of an error is checked as well.
  EXPECT_EQ(reply["result"], "");
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_EQ(sub_->Count(), 2);
  // Can be checked right after the reply, because the claim is released before the reply is sent.
  EXPECT_FALSE(UpdateClaims::Instance().Held("provider:sub"));
  Json record = Call(getExternalProviderMethod(), "sub")["result"];
  EXPECT_EQ(record["subscription-info"], (Json{{"Upload", 1}, {"Download", 2}, {"Total", 10}, {"Expire", 99}}));
}

TEST_F(ProviderMethodsTest, UpdateErrorCodes) {
  // Each row names a provider, what the server would answer and the expected error. Rows with an
  // empty reply are about providers that do not reach the server. The last row is a request that
  // succeeds with an empty document, so the parser's refusal gets the general code.
  struct Case {
    std::string name;
    TestReply reply;
    std::string code;
    std::string message;  // "" when only the code is checked
  } cases[] = {
      {"missing", {}, "provider_not_found", "external provider does not exist"},
      {"sub", TestReply{503, "Service Unavailable", {}, "", {}}, "request_bad_response", "503 Service Unavailable"},
      {"broken", {}, "request_error", ""},
      {"other", {}, "request_error", "dial tcp 10.0.0.1:80: i/o timeout"},
      {"sub", TestReply{200, "OK", {}, "", {}}, "provider_update_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.code);
    Serve(c.reply);
    Json reply = Call(updateExternalProviderMethod(), c.name);
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
    if (!c.message.empty()) EXPECT_EQ(reply["error"]["message"], c.message);
    EXPECT_EQ(reply["error"]["details"], (Json{{"providerName", c.name}}));
    // A failed update has to give its claim back too, or the provider would stay busy for good.
    EXPECT_FALSE(UpdateClaims::Instance().Held("provider:" + c.name));
  }
}

TEST_F(ProviderMethodsTest, ClaimedProviderIsBusy) {
  // The test plays the part of a running update, so both methods have to find the provider taken.
  ASSERT_TRUE(UpdateClaims::Instance().claimUpdate("provider:local"));
  const std::pair<MethodHandler, Json> calls[] = {
      {updateExternalProviderMethod(), "local"},
      {sideLoadExternalProviderMethod(), Json{{"providerName", "local"}, {"data", "x\n"}}},
  };
  for (const auto& [handler, args] : calls) {
    Json reply = Call(handler, args);
    EXPECT_EQ(reply["error"]["code"], "provider_updating");
    EXPECT_EQ(reply["error"]["message"], "external provider is updating");
  }
  EXPECT_TRUE(UpdateClaims::Instance().Held("provider:local"));  // the holder's to release
  UpdateClaims::Instance().releaseUpdate("provider:local");
}

TEST_F(ProviderMethodsTest, SideLoadUsesTheDataAsItArrives) {
  Json reply = Call(sideLoadExternalProviderMethod(),
                    Json{{"providerName", "rules"}, {"data", "x.example\ny.example\nz.example\n"}});
  EXPECT_EQ(reply["result"], "");
  // Three rules replace the two read from the file: the data takes the place of the old content
  // and is not added to it.
  EXPECT_EQ(rules_->Count(), 3);
  reply = Call(sideLoadExternalProviderMethod(), Json{{"providerName", "sub"}, {"data", "a\nb\nc\nd\n"}});
  EXPECT_EQ(reply["result"], "");
  // Four can only come from the data given here; the server's reply holds two lines.
  EXPECT_EQ(sub_->Count(), 4);
  // Errors are all update errors, request-like texts too.
  reply = Call(sideLoadExternalProviderMethod(), Json{{"providerName", "sub"}, {"data", ""}});
  EXPECT_EQ(reply["error"]["code"], "provider_update_error");
  // The refused empty document leaves the four earlier proxies in place.
  EXPECT_EQ(sub_->Count(), 4);
  reply = Call(sideLoadExternalProviderMethod(), Json{{"providerName", "other"}, {"data", "a\n"}});
  EXPECT_EQ(reply["error"]["code"], "provider_update_error");
  EXPECT_EQ(reply["error"]["message"], "not external provider");
  // The foreign provider is found and claimed, but the side load ends without calling its Update.
  EXPECT_EQ(other_->updates.load(), 0);
  EXPECT_FALSE(UpdateClaims::Instance().Held("provider:other"));
}

TEST(ProviderRequestErrorCode, Cases) {
  EXPECT_EQ(providerRequestErrorCode(Error("404 Not Found")), kRequestBadResponse);
  // 599 is the highest number taken as a status; 600 on the next line is already outside.
  EXPECT_EQ(providerRequestErrorCode(Error("599 x")), kRequestBadResponse);
  EXPECT_EQ(providerRequestErrorCode(Error("600 x")), std::nullopt);
  // Three digits and a space pass the form check, but the value is 99, below the lowest status.
  EXPECT_EQ(providerRequestErrorCode(Error("099 x")), std::nullopt);
  // Without the space and text after the digits this is not a status line.
  EXPECT_EQ(providerRequestErrorCode(Error("404")), std::nullopt);
  EXPECT_EQ(providerRequestErrorCode(ErrDeadlineExceeded()), kRequestError);
  // The outer message starts with small letters and does not match itself; the quoted request is
  // found in its cause.
  EXPECT_EQ(providerRequestErrorCode(Errorf("fetch: {}", Error::Wrap("GET \"http://a/b\": refused", Error("refused")))),
            kRequestError);
  // Recognised by the kind of the wrapped error, not by its wording.
  EXPECT_EQ(providerRequestErrorCode(Errorf("read: {}", ErrUnexpectedEOF())), kRequestError);
  EXPECT_EQ(providerRequestErrorCode(Error("file doesn't have any proxy")), std::nullopt);
  // The request's own wrapping, `METHOD "<url>": <cause>`, at the start of a message.
  for (const char* url_error : {"GET \"http://a/b\": refused", "POST \"\": x", "GET \"a:b\": "}) {
    // The URL and the cause may both be empty; only the frame of capitals, quotes, colon and space
    // is required.
    EXPECT_EQ(providerRequestErrorCode(Error(url_error)), kRequestError) << url_error;
  }
  // Each text breaks one part of the form: small letters, no quotes, no colon, no space after the
  // colon, no closing quote, a leading space, a digit in the method, and no method.
  for (const char* other : {"get \"http://a/b\": refused", "GET http://a/b: refused", "GET \"http://a/b\" refused",
                            "GET \"http://a/b\":refused", "GET \"http://a/b: refused", " GET \"x\": y",
                            "G1 \"x\": y", "\"x\": y"}) {
    EXPECT_EQ(providerRequestErrorCode(Error(other)), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace zelk::core
