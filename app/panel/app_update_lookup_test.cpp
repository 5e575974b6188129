/*
 * Checks how update and link documents are read, first as plain functions over JSON literals and
 * then through whole lookups against local HTTP servers. The fixture merges a remote
 * configuration, rebuilds the client and the lookup over it, and points the lookup at two
 * resolvers and one document server. Server handlers and test bodies share the served maps, so
 * both sides take the owning mutex. A test has to set its records before it runs a lookup and must
 * drop the lock by then, because the reply needs the same mutex.
 */
#include "app/panel/app_update_lookup.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/common/json/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::HeaderOf;
using testing::PanelClientTest;
using testing::RequestTarget;
using testing::TestHttpServer;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

// Each case goes through extraction and then normalisation. forceUpdate comes out as 1 for true, 1
// and the text "TRUE", while 2 and "yes" come out as 0. Version text is trimmed and a number
// becomes text, so 3 reads as "3".
TEST(AppUpdateDocument, ThisPlatformsInformation) {
  // The localized text stands in as the body when a document has none, so it is looked up rather
  // than written out in the cases.
  const std::string released = AppLocalizations::of().newVersionReleased();
  struct Case {
    const char* name;
    const char* document;
    Json expected;  // null: no update
  } cases[] = {
      {"flat",
       R"({"version":" 2.0.0 ","forceUpdate":"TRUE","body":"notes","download_url":"https://d/x.deb"})",
       {{"version", "2.0.0"}, {"forceUpdate", 1}, {"body", "notes"}, {"download_url", "https://d/x.deb"}}},
      {"the linux entry overrides what it has",
       R"({"version":"2.0.0","body":"all","download_url":"https://d/all","platforms":{"linux":{"version":"2.1.0"}}})",
       {{"version", "2.1.0"}, {"forceUpdate", 0}, {"body", "all"}, {"download_url", "https://d/all"}}},
      {"other platforms only",
       R"({"version":"2.0.0","download_url":"https://d/x","platforms":{"windows":{"version":"3"}}})", nullptr},
      {"an empty platforms object changes nothing",
       R"({"version":"2.0.0","forceUpdate":1,"platforms":{}})",
       {{"version", "2.0.0"}, {"forceUpdate", 1}, {"body", released}, {"download_url", nullptr}}},
      {"a blank version", R"({"version":"  ","download_url":"https://d/x"})", nullptr},
      {"a numeric version, force 2",
       R"({"version":3,"forceUpdate":2})",
       {{"version", "3"}, {"forceUpdate", 0}, {"body", released}, {"download_url", nullptr}}},
      {"force as the text yes",
       R"({"version":"1","forceUpdate":"yes"})",
       {{"version", "1"}, {"forceUpdate", 0}, {"body", released}, {"download_url", nullptr}}},
      {"force true",
       R"({"version":"1","forceUpdate":true})",
       {{"version", "1"}, {"forceUpdate", 1}, {"body", released}, {"download_url", nullptr}}},
  };
  for (const auto& c : cases) {
    // An absent result becomes a JSON null here, which lets the cases without an update use the
    // same comparison as the others.
    auto info = updateInfoOrNull(extractPlatformSpecificUpdateInfo(Json::parse(c.document)));
    EXPECT_EQ(info.value_or(nullptr), c.expected) << c.name;
  }
}

// The Base64 text is cut after 7 characters, with a blank before the closing quote of one piece
// and after the opening quote of the next. The document decodes only if quotes and blanks go
// before the pieces are joined. The type 5 record carries other data and must stay out of the
// joined text.
TEST(AppUpdateDocument, TxtRecordsJoinWithoutQuotesAndSpaces) {
  const std::string encoded = ui::Base64Encode(R"({"version":"2.0.0"})");
  Json answer{{"Status", 0},
              {"Answer",
               {{{"type", 5}, {"data", "alias."}},
                {{"type", 16}, {"data", "\"" + encoded.substr(0, 7) + " \""}},
                {{"type", 16}, {"data", "\" " + encoded.substr(7) + "\""}}}}};
  EXPECT_EQ(documentFromDnsTxtAnswer(answer, std::nullopt), (Json{{"version", "2.0.0"}}));
  // The records are still the readable ones from above, so the empty result comes from the
  // non-zero status alone.
  answer["Status"] = 2;
  EXPECT_EQ(documentFromDnsTxtAnswer(answer, std::nullopt), std::nullopt);
  EXPECT_EQ(documentFromDnsTxtAnswer(Json::parse(R"({"Status":0,"Answer":[]})"), std::nullopt), std::nullopt);
}

TEST(MoreLinksDocument, StrictRecords) {
  auto read = MoreLinkConfig::fromJson(
      Json::parse(R"({"groups":[{"name":"Help","list":[{"text":"Guide","icon":"book","link":"https://h/g"},)"
                  R"({"text":"Panel","icon":"web","link":"https://h/p","needConnected":true}]}]})"));
  ASSERT_TRUE(read) << read.error().Message();
  // The first record leaves needConnected out, which reads as false rather than as an error.
  EXPECT_FALSE(read->groups[0].list[0].needConnected);
  EXPECT_TRUE(read->groups[0].list[1].needConnected);
  EXPECT_EQ(MoreLinkConfig::fromJson(read->toJson()).value(), *read);
  // Comparing the dumped text pins the order of the fields and shows that a defaulted
  // needConnected is written out.
  EXPECT_EQ(read->toJson()["groups"][0]["list"][0].dump(),
            R"({"text":"Guide","icon":"book","link":"https://h/g","needConnected":false})");
  // One fault per document: a missing icon, groups that are no array, a name that is a number, and
  // needConnected given as 1 instead of a boolean. A single bad record rejects the whole document.
  for (const char* bad :
       {R"({"groups":[{"name":"H","list":[{"text":"a","link":"b"}]}]})", R"({"groups":{}})",
        R"({"groups":[{"name":1,"list":[]}]})",
        R"({"groups":[{"name":"H","list":[{"text":"a","icon":"i","link":"b","needConnected":1}]}]})"}) {
    EXPECT_FALSE(MoreLinkConfig::fromJson(Json::parse(bad))) << bad;
  }
}

// Two DNS-over-HTTPS resolvers of the test's own: each answers the TXT records it holds for a
// name (none: an empty answer); the second can be held back.
class Resolver {
 public:
  explicit Resolver(std::string path)
      : path_(std::move(path)), server_([this](const std::string& r) { return Answer(r); }) {}
  // A reply waiting in Answer ends its wait only when held_ clears, so the hold is lifted before
  // the members, the server among them, are destroyed.
  ~Resolver() { hold(false); }
  std::string endpoint() const { return server_.url(path_); }
  void hold(bool h) {
    {
      std::lock_guard lock(mu_);
      held_ = h;
    }
    cv_.notify_all();
  }
  std::vector<std::string> requests() { return server_.heads(); }
  // Guards held_, records, bodies and status. It is public so that a test can lock it while
  // changing what the resolver answers.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> records;  // name → TXT data pieces
  std::map<std::string, std::string> bodies;                // name → the whole reply, in their place
  int status = 200;

 private:
  // Runs for each request the server receives. A hold comes first, then a status other than 200,
  // then a whole reply from bodies, and last the TXT records. The lock is held while the reply is
  // built, but the wait gives it up, so hold(false) can get in.
  std::optional<std::string> Answer(const std::string& request) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    if (status != 200) return TestHttpServer::Reply(status, "");
    const std::string target = RequestTarget(request);
    // Cuts the name out of the target. In "/resolve?name=more.example&type=TXT", "name=" is at 9
    // and "&type=TXT" at 26, so the name starts at 14 and is 26 - 9 - 5 = 12 characters long.
    const std::string name =
        target.substr(target.find("name=") + 5, target.find("&type=TXT") - target.find("name=") - 5);
    if (auto body = bodies.find(name); body != bodies.end()) return TestHttpServer::Reply(200, body->second);
    Json answer = Json::array();
    // Indexing adds an empty entry for an unknown name, which yields a valid reply with an empty
    // Answer. It also changes the map, so it needs the lock.
    for (const auto& piece : records[name])
      answer.push_back({{"name", name}, {"type", 16}, {"data", "\"" + piece + "\""}});
    return TestHttpServer::Reply(200, Json{{"Status", 0}, {"Answer", answer}}.dump());
  }
  std::string path_;
  std::condition_variable cv_;
  bool held_ = false;
  // Declared last, so it is built after the mutex, the condition variable and the maps its handler
  // uses, and destroyed before them.
  TestHttpServer server_;
};

class AppUpdateLookupTest : public PanelClientTest {
 protected:
  // The document server answers by exact request target: a path given to Serve gets its body with
  // 200, anything else an empty 404.
  void SetUp() override {
    PanelClientTest::SetUp();
    documents_ = std::make_unique<TestHttpServer>([this](const std::string& r) -> std::optional<std::string> {
      const std::string target = RequestTarget(r);
      std::lock_guard lock(mu_);
      auto it = served_.find(target);
      if (it == served_.end()) return TestHttpServer::Reply(404, "");
      return TestHttpServer::Reply(200, it->second);
    });
  }
  // The client with that built-in location, the lookup over it, and the remote configuration.
  AppUpdateLookup& Lookup(Json config, std::string builtIn = "") {
    // The merge replaces keys but removes none, so settings from earlier calls in the same test
    // stay in doc_. After a call with appUpdate, later calls still carry it unless they override
    // it.
    Json doc = Json::parse(doc_);
    doc.update(config);
    doc_ = doc.dump();
    // The client reads the configuration through config_->current(), so the changed document has
    // to be fetched before a lookup runs.
    EXPECT_TRUE(RunSync(config_->fetchConfig(/*forceRefresh=*/true)).value());
    ApiService::Hooks hooks;
    hooks.replayDelays = {std::chrono::milliseconds(5)};
    client_ = std::make_unique<ApiService>(
        *secure_,
        PanelApi::Options{[this]() -> const std::optional<RemoteConfig>& { return config_->current(); }, builtIn},
        std::move(hooks));
    client_->attach(*config_, proxy_);
    // The lookup holds on to the client just built, and both are replaced on each call. A
    // reference returned by an earlier call must not be used after the next one.
    lookup_ = std::make_unique<AppUpdateLookup>(*client_,
                                                AppUpdateLookup::Options{{a_.endpoint(), b_.endpoint()}, std::nullopt});
    return *lookup_;
  }
  void Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    served_[path] = std::move(body);
  }
  std::string Url(const std::string& path) const { return documents_->url(path); }

  std::mutex mu_;
  // Request target to body, guarded by mu_. Both are declared before documents_, whose handler
  // reads them, and so outlive it.
  std::map<std::string, std::string> served_;
  std::unique_ptr<TestHttpServer> documents_;
  Resolver a_{"/resolve"}, b_{"/dns-query"};
  std::unique_ptr<ApiService> client_;
  std::unique_ptr<AppUpdateLookup> lookup_;
};

TEST_P(AppUpdateLookupTest, TheUpdateUrlThenTheInlineDocumentThenTheBuiltInLocation) {
  Serve("/remote.json", R"({"version":"2.0.0","download_url":"https://d/2.deb"})");
  Serve("/builtin.json", R"({"version":"3.0.0"})");
  const Json inline_ = {{"version", "1.5.0"}};
  auto version = [](const std::optional<Json>& info) {
    return info ? (*info)["version"].get<std::string>() : "<none>";
  };

  // With neither UpdateUrl nor appUpdate configured, the built-in location is asked. The next
  // check adds the inline document, which wins over that location.
  EXPECT_EQ(version(RunSync(Lookup(Json::object(), Url("/builtin.json")).checkAppUpdate()).value()), "3.0.0");
  EXPECT_EQ(version(RunSync(Lookup({{"appUpdate", inline_}}, Url("/builtin.json")).checkAppUpdate()).value()), "1.5.0");
  // The URL is wrapped in blanks to show that they are trimmed. The inline 1.5.0 is configured as
  // well, so 2.0.0 proves that the URL comes first.
  auto info = RunSync(Lookup({{"appUpdate", inline_}, {"UpdateUrl", " " + Url("/remote.json") + " "}}).checkAppUpdate())
                  .value();
  EXPECT_EQ(info, (Json{{"version", "2.0.0"},
                        {"forceUpdate", 0},
                        {"body", AppLocalizations::of().newVersionReleased()},
                        {"download_url", "https://d/2.deb"}}));
  EXPECT_EQ(HeaderOf(documents_->heads().back(), "accept"), "application/json");
  // A location that fails answers none, the inline document notwithstanding.
  EXPECT_EQ(RunSync(Lookup({{"appUpdate", inline_}, {"UpdateUrl", Url("/missing.json")}}).checkAppUpdate()).value(),
            std::nullopt);
  // A domain whose records carry nothing: the inline document.
  EXPECT_EQ(
      version(RunSync(Lookup({{"appUpdate", inline_}, {"UpdateUrl", "update.example"}}).checkAppUpdate()).value()),
      "1.5.0");
  EXPECT_EQ(RequestTarget(a_.requests().back()), "/resolve?name=update.example&type=TXT");
  EXPECT_EQ(HeaderOf(b_.requests().back(), "accept"), "application/dns-json");
  // Its records split in pieces; the first resolver failing, the second's answer counts.
  {
    std::lock_guard lock(b_.mu_);
    // TXT data lose their quotes and blanks, so a document travels in Base64.
    const std::string encoded = ui::Base64Encode(R"({"version": "4.0.0"})");
    // The first piece holds 10 characters and a trailing blank, which must vanish for the joined
    // Base64 to decode.
    b_.records["update.example"] = {encoded.substr(0, 10) + " ", encoded.substr(10)};
  }
  {
    std::lock_guard lock(a_.mu_);
    a_.status = 503;
  }
  // The inline 1.5.0 is still in the merged configuration, so 4.0.0 shows that the records were
  // found and preferred even though the first resolver answered 503.
  EXPECT_EQ(version(RunSync(Lookup({{"UpdateUrl", "update.example"}}).checkAppUpdate()).value()), "4.0.0");
}

TEST_P(AppUpdateLookupTest, TheFirstResolverWithADocumentWins) {
  {
    std::lock_guard lock(a_.mu_);
    a_.records["more.example"] = {ui::Base64Encode(R"({"groups":[{"name":"Help","list":[]}]})")};
  }
  b_.hold(true);  // the second resolver is slow
  AppUpdateLookup& lookup = Lookup(Json::object());
  // The outer optional tells whether the lookup finished within 5 seconds, the inner one whether
  // it found a document. With the second resolver held, finishing at all means that the first
  // answer was enough.
  auto config = RunSync(lookup.fetchMoreLinkConfig("more.example"), std::chrono::seconds(5));
  ASSERT_TRUE(config) << "answered without waiting for the second resolver";
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->groups[0].name, "Help");
  EXPECT_NE(HeaderOf(a_.requests().back(), "accept"), "application/dns-json")
      << "the first resolver is not told a type";
  // Needed before the next lookup: without a document from the first resolver, the result depends
  // on the second one's answer.
  b_.hold(false);
  // Both answering without a document: none, once the second answered.
  EXPECT_EQ(RunSync(lookup.fetchMoreLinkConfig("nothing.example")).value(), std::nullopt);
  EXPECT_EQ(HeaderOf(b_.requests().back(), "accept"), "application/dns-json");
  // Both answering with a document nested too deeply: none, as for answers that are no JSON.
  for (Resolver* resolver : {&a_, &b_}) {
    std::lock_guard lock(resolver->mu_);
    resolver->bodies["deep.example"] = ui::testing::DocumentNestedTooDeeply();
  }
  // The difference of one shows that the second resolver was asked once for this name, so an
  // unreadable answer leads to no repeated request.
  const size_t asked = b_.requests().size();
  EXPECT_EQ(RunSync(lookup.fetchMoreLinkConfig("deep.example")).value(), std::nullopt);
  EXPECT_EQ(b_.requests().size(), asked + 1);
}

TEST_P(AppUpdateLookupTest, MoreLinksFromAUrl) {
  Serve("/more.json",
        R"({"groups":[{"name":"Apps","list":[{"text":"Android","icon":"android","link":"https://a"}]}]})");
  Serve("/no-icon.json", R"({"groups":[{"name":"Apps","list":[{"text":"Android","link":"https://a"}]}]})");
  Serve("/garbage.json", "%%%");
  AppUpdateLookup& lookup = Lookup(Json::object());
  auto config = RunSync(lookup.fetchMoreLinkConfig(Url("/more.json"))).value();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->groups[0].list[0].text, "Android");
  EXPECT_FALSE(config->groups[0].list[0].needConnected);
  // A record without its icon, a body that is no JSON and a 404 all end as no configuration, not
  // as an error.
  for (const char* none : {"/no-icon.json", "/garbage.json", "/missing.json"}) {
    EXPECT_EQ(RunSync(lookup.fetchMoreLinkConfig(Url(none))).value(), std::nullopt) << none;
  }
  EXPECT_EQ(RunSync(lookup.fetchMoreLinkConfig("")).value(), std::nullopt);
}

// The fixture is parameterised by panel kind, and these tests run for one kind only.
INSTANTIATE_TEST_SUITE_P(V2board, AppUpdateLookupTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

}  // namespace
}  // namespace zelk::app
