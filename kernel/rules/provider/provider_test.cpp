/*
 * Tests rule providers built from YAML text, from parsing through loading to matching. The tests
 * parse a configuration with the fixture, run the provider's tasks on the fixture's runtime, and
 * then check matching, JSON fields, announcements or error messages. File providers read from a
 * temporary home directory and the HTTP provider from a local test server, while a tunnel
 * installed by the fixture carries the announcements of new content. A file or HTTP set holds
 * nothing from its source until Initial has run, so the tests call it before expecting such
 * entries to match.
 */
#include "kernel/rules/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/adapter/provider/test_home.h"
#include "kernel/api/path.h"
#include "kernel/component/resource/test_cache.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/mrs.h"
#include "kernel/rules/provider/parse.h"
#include "kernel/rules/provider/parser.h"
#include "kernel/rules/provider/test_support.h"
#include "kernel/rules/provider/test_tunnel.h"

namespace zelk::rules::provider {
namespace {

using namespace std::chrono_literals;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

// Polls every 10 ms. The final call after the deadline catches a condition that became true during
// the last sleep, and it also means the condition is checked at least once when `within` is zero.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within = 3s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Only the host is set, so a hit can come only from the domain and not from an address; the
// default helper has no resolver to fill one in.
bool ProviderMatches(cp::RuleProvider& p, const std::string& host) {
  api::Metadata m;
  m.Host = host;
  return testing::RunMatch(p, m);
}

nlohmann::json JSONOf(const BaseRuleProvider& p) { return nlohmann::json::parse(*p.MarshalJSON()); }

// Builds the binary form in memory, so that a test can serve it as a response body without a
// fixture file.
std::string DomainMrs(std::vector<std::string> entries) {
  auto s = std::make_shared<DomainStrategy>();
  RulesParseInline(entries, s);
  return *EncodeMrs(*s);
}

structure::Map Mapping(std::string_view yaml) { return structure::ParseYaml(yaml)->AsMap(); }

class RuleProviderTest : public adapter::provider::TempHomeTest {
 protected:
  std::string HomeFile(const std::string& name) { return home_ + "/" + name; }
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before the test starts waiting for the change to be noticed.
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  }
  // The provider is named "rs" in every test; the announcement filter and the JSON name check
  // depend on it.
  Result<cp::RuleProviderPtr> Parse(std::string_view yaml) {
    return ParseRuleProvider("rs", Mapping(yaml), nullptr, nullptr);
  }

  // Members are destroyed in reverse order, so the tunnel is uninstalled first and the runtime
  // goes last, after the objects whose tasks may have run on it.
  TestRuntime rt_;
  resource::testing::ScopedCache cache_;
  testing::ScopedTunnel tunnel_;
};

TEST_F(RuleProviderTest, InlineContentAndJSON) {
  auto p = Parse("type: inline\nbehavior: domain\npayload: [a.test, '+.b.test']\n");
  ASSERT_TRUE(p) << p.error().Message();
  auto inl = std::dynamic_pointer_cast<InlineProvider>(*p);
  ASSERT_NE(inl, nullptr);
  EXPECT_EQ(inl->Count(), 2);
  EXPECT_TRUE(ProviderMatches(*inl, "x.b.test"));
  EXPECT_FALSE(ProviderMatches(*inl, "c.test"));
  const auto before = inl->UpdatedAt();
  // Lets the clock move on, so that the strict comparison below can tell the renewed time from the
  // old one.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(rt_.Run([&] { return inl->Update(); }));
  EXPECT_GT(inl->UpdatedAt(), before);
  auto j = JSONOf(*inl);
  EXPECT_EQ(j["behavior"], "Domain");
  // An inline provider has no file format, yet the key is still written, with an empty text.
  EXPECT_EQ(j["format"], "");
  EXPECT_EQ(j["name"], "rs");
  EXPECT_EQ(j["ruleCount"], 2);
  EXPECT_EQ(j["type"], "Rule");
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["payload"], nlohmann::json::array({"a.test", "+.b.test"}));
  std::vector<std::string> keys;
  // The plain json type sorts its keys, which would hide the order the provider wrote them in;
  // ordered_json keeps it.
  for (auto& [k, v] : nlohmann::ordered_json::parse(*inl->MarshalJSON()).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
}

TEST_F(RuleProviderTest, ConfigurationErrors) {
  // Keywords are case-sensitive: "HTTP" and "Domain" are refused although "http" and "domain" are
  // accepted in the other tests. The messages are compared in full, so rewording one breaks this
  // test.
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"type: HTTP\nbehavior: domain\nurl: http://127.0.0.1/x", "unsupported vehicle type: HTTP"},
      {"type: file\nbehavior: Domain\npath: a.txt", "unsupported behavior type: Domain"},
      {"type: file\nbehavior: domain\nformat: json\npath: a.txt", "unsupported format type: json"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.yaml);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // An absolute path outside the home directory is refused while parsing, before any file is
  // opened. Only the start of the message is compared, as more text may follow the path.
  auto outside = Parse("type: file\nbehavior: domain\npath: /etc/passwd\n");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Message().starts_with("path is not subpath of home directory or SAFE_PATHS: /etc/passwd"))
      << outside.error().Message();
  EXPECT_FALSE(Parse("behavior: domain\n"));  // no type
}

TEST_F(RuleProviderTest, FileProviderFollowsItsFile) {
  Write(HomeFile("set.txt"), "a.test\n");
  auto p = Parse("type: file\nbehavior: domain\nformat: text\npath: set.txt\n");
  ASSERT_TRUE(p) << p.error().Message();
  auto rs = std::dynamic_pointer_cast<RuleSetProvider>(*p);
  ASSERT_NE(rs, nullptr);
  tunnel_->Add(rs);
  // Atomic because the callback may run on a different thread from the one that reads the count
  // here.
  std::atomic<int> announced{0};
  auto reg = tunnel_->RuleUpdateCallback().Register([&](cp::RuleProviderPtr p) {
    if (p->Name() == "rs") ++announced;
  });
  EXPECT_FALSE(ProviderMatches(*rs, "a.test"));  // nothing until the first load
  ASSERT_TRUE(rt_.Run([&] { return rs->Initial(); }));
  EXPECT_TRUE(ProviderMatches(*rs, "a.test"));
  // The relative path of the configuration was resolved against the home directory.
  EXPECT_EQ(rs->Vehicle()->Path(), HomeFile("set.txt"));

  Write(HomeFile("set.txt"), "b.test\nc.test\n");
  // Nobody calls Update here: the provider has to notice the rewritten file by itself, at a moment
  // the test cannot know, hence the polling.
  ASSERT_TRUE(WaitFor([&] { return ProviderMatches(*rs, "b.test"); }));
  // New content replaces the old set as a whole; entries are not merged.
  EXPECT_FALSE(ProviderMatches(*rs, "a.test"));
  // One announcement comes from the first load and one from the rewrite.
  EXPECT_TRUE(WaitFor([&] { return announced.load() == 2; }));
  auto j = JSONOf(*rs);
  EXPECT_EQ(j["format"], "TextRule");
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_EQ(j["ruleCount"], 2);
  // The entries are listed in the JSON of the inline provider but not in that of a file provider.
  EXPECT_FALSE(j.contains("payload"));
  (void)reg->Close();
}

TEST_F(RuleProviderTest, AReleasedProviderFollowsItsFileNoMore) {
  Write(HomeFile("gone.txt"), "a.test\n");
  std::atomic<int> announced{0};
  auto reg = tunnel_->RuleUpdateCallback().Register([&](cp::RuleProviderPtr) { ++announced; });
  {
    // The provider is not added to the tunnel, so the end of this block drops the only reference
    // the test holds.
    auto p = Parse("type: file\nbehavior: domain\nformat: text\npath: gone.txt\n");
    ASSERT_TRUE(p);
    ASSERT_TRUE(rt_.Run([&] { return (*p)->Initial(); }));
    // Waiting for the announcement of the first load settles the count at 1 before the release, so
    // that any later increase must come from the rewrite.
    ASSERT_TRUE(WaitFor([&] { return announced.load() == 1; }));
  }
  Write(HomeFile("gone.txt"), "b.test\n");
  // That nothing happens cannot be polled for, so a fixed pause gives a surviving watch enough
  // time to show itself.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(announced.load(), 1);
  (void)reg->Close();
}

TEST_F(RuleProviderTest, HttpProviderStartsWithItsPayload) {
  const std::string body = DomainMrs({"+.remote.test"});
  // The handler captures `body` by reference, so `body` is declared before the server and outlives
  // it.
  TestHttpServer server(rt_, [&](const TestRequest&) { return TestReply{200, "OK", {}, body}; });
  const std::string url = server.Url("/set.mrs");
  auto p = Parse("type: http\nbehavior: domain\nformat: mrs\npayload: [local.test]\nurl: " + url);
  ASSERT_TRUE(p) << p.error().Message();
  auto rs = std::dynamic_pointer_cast<RuleSetProvider>(*p);
  // Without a path in the configuration the file's place is derived from a hash of the URL, so the
  // same URL maps to the same cached file.
  EXPECT_EQ(rs->Vehicle()->Path(), api::Path().GetPathByHash("rules", url));
  EXPECT_TRUE(rs->Vehicle()->Path().starts_with(home_ + "/rules/"));
  // The payload answers before anything has been fetched.
  EXPECT_TRUE(ProviderMatches(*rs, "local.test"));

  ASSERT_TRUE(rt_.Run([&] { return rs->Initial(); }));
  EXPECT_TRUE(ProviderMatches(*rs, "x.remote.test"));
  // The fetched set takes the place of the payload instead of extending it.
  EXPECT_FALSE(ProviderMatches(*rs, "local.test"));
  // The file holds the response bytes unchanged, still in their binary form.
  EXPECT_EQ(resource::ReadFile(rs->Vehicle()->Path()).value_or(""), body);

  // A content of the wrong behaviour leaves the previous one, and its count, in place.
  auto bad = rt_.Run([&] { return rs->SideUpdate("not a rule set"); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ProviderMatches(*rs, "x.remote.test"));
  // The count still stands for the single entry "+.remote.test".
  EXPECT_EQ(JSONOf(*rs)["ruleCount"], 1);
  EXPECT_EQ(JSONOf(*rs)["format"], "MrsRule");
  EXPECT_EQ(JSONOf(*rs)["vehicleType"], "HTTP");

  // An explicit relative path wins over the one derived from the URL. This provider is only parsed
  // and never loaded, so it does not matter that the server answers in another format.
  auto relative = Parse("type: http\nbehavior: domain\npath: cache/r.yaml\nurl: " + url);
  ASSERT_TRUE(relative);
  EXPECT_EQ(std::dynamic_pointer_cast<RuleSetProvider>(*relative)->Vehicle()->Path(), home_ + "/cache/r.yaml");
}

}  // namespace
}  // namespace zelk::rules::provider
