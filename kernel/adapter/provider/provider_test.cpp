/*
 * Runs the three kinds of provider, and the parser of the usage header, against test proxies
 * instead of real ones. NameParser turns document entries into proxies that report to a shared
 * TestLog, so a test can tell which lists were checked and against which URL. Lists come from
 * payloads, temporary files or a local HTTP server. The tests then compare names, versions, error
 * texts and JSON.
 */
#include "kernel/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kernel/adapter/provider/test_proxy.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/resource/test_cache.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/resource/test_runtime.h"
#include "kernel/component/resource/vehicle.h"

namespace zelk::adapter::provider {
namespace {

using resource::testing::ScopedCache;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;
using testing::MakeProxies;
using testing::TestLog;
using zelk::testing::RunTask;

// Reads the document as YAML and makes one test proxy per `proxies` entry's name.
ProxiesParser NameParser(std::shared_ptr<TestLog> log) {
  // The lambda holds the log by shared pointer, since the provider keeps the parser beyond this
  // call.
  return [log](std::string_view doc) -> Result<std::vector<ProxyPtr>> {
    auto v = structure::ParseYaml(doc);
    if (!v) return Fail(v.error());
    const auto* list = v->Find("proxies");
    // A missing key, a value that isn't a list and an empty list all give the same error, which
    // the tests compare word for word.
    if (!list || !list->IsList() || list->AsList().empty()) {
      return Fail(Error("file doesn't have any proxy"));
    }
    std::vector<std::string> names;
    for (const auto& item : list->AsList()) {
      const auto* name = item.Find("name");
      // A name that YAML reads as something other than text fails here, so this check also notices
      // lost quotes in an encoded payload.
      if (!name || !name->IsString()) return Fail(Error("proxy without a name"));
      names.push_back(name->AsString());
    }
    return MakeProxies(names, log);
  };
}

std::vector<std::string> NameList(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Builds payload entries as the configuration would give them; NameParser reads only the name and
// ignores the type.
structure::List Payload(std::initializer_list<const char*> names) {
  structure::List out;
  for (const char* n : names) out.push_back(structure::Map{{"name", n}, {"type", "socks5"}});
  return out;
}

// A directory for one test, deleted with all its content on destruction. The process id keeps
// parallel test processes apart and the counter keeps apart directories within one process.
// Declare it before the provider, so that the provider is destroyed first.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("provider-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next line runs.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(CompatibleProvider, NeedsOneProxy) {
  auto r = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider need one proxy at least");
}

TEST(CompatibleProvider, ServesItsListAndJson) {
  auto log = std::make_shared<TestLog>();
  auto proxies = MakeProxies({"a", "b"}, log);
  StatusRanges expected;
  // Appears in the JSON below as "200-204".
  expected.push_back(utils::Range<uint16_t>(200, 204));
  auto p = NewCompatibleProvider("g", proxies, NewHealthCheck(proxies, "http://t/204", 0, 0, true, expected));
  ASSERT_TRUE(p);
  auto& provider = **p;
  EXPECT_EQ(provider.Count(), 2);
  EXPECT_EQ(provider.Version(), 0u);
  EXPECT_EQ(provider.VehicleType(), cp::VehicleType::Compatible);
  EXPECT_EQ(provider.HealthCheckURL(), "http://t/204");
  // An update of a compatible provider does nothing and succeeds.
  EXPECT_TRUE(RunTask([&] { return provider.Update(); }).has_value());
  auto j = nlohmann::ordered_json::parse(*provider.MarshalJSON());
  // Compared as text, so the order of the keys counts as well. There is no subscriptionInfo key,
  // because this kind passes none.
  EXPECT_EQ(j.dump(), R"({"name":"g","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"a"},)"
                      R"({"name":"b"}],"testUrl":"http://t/204","expectedStatus":"200-204",)"
                      R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // Adds a second URL beside the checker's own. One HealthCheck then tests both proxies against
  // both URLs, which gives two entries for each URL.
  provider.RegisterHealthCheckTask("http://g/204", {}, "", 0);
  RunTask([&] { return provider.HealthCheck(); });
  EXPECT_EQ(log->CountFor("http://t/204"), 2u);
  EXPECT_EQ(log->CountFor("http://g/204"), 2u);
}

TEST(InlineProvider, ParsesThePayload) {
  auto log = std::make_shared<TestLog>();
  auto hc = NewHealthCheck({}, "", 0, 0, false, {});
  // An absent payload is encoded as an empty list, so the error comes from the parser. The call
  // fails before a provider exists, which leaves hc free for the next one.
  auto missing = NewInlineProvider("i", std::nullopt, NameParser(log), hc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "file doesn't have any proxy");

  // The name "true" tests the quoting in Emit: unquoted it would be read back as a boolean, and
  // NameParser would answer "proxy without a name".
  auto p = NewInlineProvider("i", Payload({"x", "true"}), NameParser(log), hc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(NameList((*p)->Proxies()), (std::vector<std::string>{"x", "true"}));
  // The constructor passes the list on to the checker as well.
  EXPECT_EQ(NameList(hc->Proxies()), (std::vector<std::string>{"x", "true"}));
  auto before = (*p)->UpdatedAt();
  // Lets the system clock move on, as the comparison below is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(RunTask([&] { return (*p)->Update(); }).has_value());
  EXPECT_GT((*p)->UpdatedAt(), before);
  EXPECT_EQ((*p)->Version(), 0u);
  auto j = nlohmann::json::parse(*(*p)->MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
}

// Follows the version through its steps: 0 with the payload's list, 1 after the first load, still
// 1 after an unchanged file and after a refused document, and 2 after new content.
TEST(ProxySetProvider, VersionCountsReplacedLists) {
  TestRuntime rt;
  TempDir dir;
  auto log = std::make_shared<TestLog>();
  const std::string path = dir.File("sub.yaml");
  WriteText(path, "proxies:\n  - {name: one}\n  - {name: two}\n");
  auto hc = NewHealthCheck({}, "", 0, 0, false, {});
  // The zero interval means no periodic pull, so the list changes only when the test asks for it.
  auto p = NewProxySetProvider("set", Duration::zero(), Payload({"seed"}), NameParser(log),
                               std::make_shared<resource::FileVehicle>(path), hc);
  ASSERT_TRUE(p) << p.error().Message();
  auto& provider = **p;
  EXPECT_EQ(provider.VehicleType(), cp::VehicleType::File);
  EXPECT_EQ(NameList(provider.Proxies()), std::vector<std::string>{"seed"});
  EXPECT_EQ(provider.Version(), 0u);

  ASSERT_TRUE(rt.Run([&] { return provider.Initial(); }).has_value());
  EXPECT_EQ(NameList(provider.Proxies()), (std::vector<std::string>{"one", "two"}));
  // The checker has to follow the provider's list; SetProxies replaces both.
  EXPECT_EQ(NameList(hc->Proxies()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(provider.Count(), 2);
  EXPECT_EQ(provider.Version(), 1u);

  // Unchanged content replaces nothing; a broken document keeps the list.
  EXPECT_TRUE(rt.Run([&] { return provider.Update(); }).has_value());
  EXPECT_EQ(provider.Version(), 1u);
  // The parser refuses the empty list, so the callback isn't reached and neither list nor version
  // changes.
  EXPECT_FALSE(rt.Run([&] { return provider.SideUpdate("proxies: []\n"); }).has_value());
  EXPECT_EQ(provider.Version(), 1u);

  ASSERT_TRUE(rt.Run([&] { return provider.SideUpdate("proxies:\n  - {name: three}\n"); }).has_value());
  EXPECT_EQ(NameList(provider.Proxies()), std::vector<std::string>{"three"});
  EXPECT_EQ(provider.Version(), 2u);
  auto j = nlohmann::json::parse(*provider.MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "File");
  EXPECT_NE(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("subscriptionInfo"));
  EXPECT_TRUE(provider.Close().has_value());
  // The second Close finds the provider already closed and returns success.
  EXPECT_TRUE(provider.Close().has_value());
}

// The file is one byte over the limit. The read fails before SetProxies can run, so the payload's
// list and version 0 remain.
TEST(ProxySetProvider, OversizeFileIsRefusedAndTheListStays) {
  TestRuntime rt;
  TempDir dir;
  auto log = std::make_shared<TestLog>();
  const std::string path = dir.File("sub.yaml");
  WriteText(path, "proxies:\n  - {name: one}\n");
  // A sparse file: the size without the disk space.
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(resource::kMaxDocumentSize) + 1);
  auto p = NewProxySetProvider("set", Duration::zero(), Payload({"seed"}), NameParser(log),
                               std::make_shared<resource::FileVehicle>(path), NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_TRUE(p) << p.error().Message();
  auto r = rt.Run([&] { return (*p)->Initial(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("read {}: file is larger than {} bytes", path, resource::kMaxDocumentSize));
  EXPECT_EQ(NameList((*p)->Proxies()), std::vector<std::string>{"seed"});
  EXPECT_EQ((*p)->Version(), 0u);
}

// The payload is parsed before the provider is built, so the factory itself fails. The vehicle's
// path is never read, and no runtime is needed.
TEST(ProxySetProvider, BadPayloadFails) {
  auto log = std::make_shared<TestLog>();
  auto p = NewProxySetProvider("set", Duration::zero(), {structure::Map{{"type", "x"}}}, NameParser(log),
                               std::make_shared<resource::FileVehicle>("/nonexistent/x"),
                               NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "proxy without a name");
}

TEST(ProxySetProvider, MissingFileFailsInitial) {
  TestRuntime rt;
  auto log = std::make_shared<TestLog>();
  TempDir dir;
  // The factory succeeds although NameParser refuses empty lists, because an empty payload isn't
  // parsed. The missing file shows up only in Initial.
  auto p = NewProxySetProvider("set", Duration::zero(), {}, NameParser(log),
                               std::make_shared<resource::FileVehicle>(dir.File("absent.yaml")),
                               NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_TRUE(p);
  auto r = rt.Run([&] { return (*p)->Initial(); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("absent.yaml"), std::string::npos);
  EXPECT_EQ((*p)->Count(), 0);
}

// Follows the usage header from the response into the cache and the provider's slot, then to a
// second provider with the same name.
TEST(ProxySetProvider, KeepsTheSubscriptionUsage) {
  TestRuntime rt;
  // Gives the test a cache to keep the header text in, which the second provider reads by name.
  ScopedCache cache;
  TempDir dir;
  auto log = std::make_shared<TestLog>();
  resource::testing::TestHttpServer server(rt, [](const TestRequest& req) {
    if (req.target == "/gone") {
      // An error reply that still carries figures, with the header's name in another letter case.
      return TestReply{410, "Gone", {{"Subscription-Userinfo", "upload=7; total=9"}}, ""};
    }
    return TestReply{200,
                     "OK",
                     {{"subscription-userinfo", "upload=1; download=2; total=30; expire=99"}},
                     "proxies:\n  - {name: remote}\n"};
  });
  resource::HTTPVehicle::Options o;
  o.Url = server.Url("/sub");
  o.Path = dir.File("sub.yaml");
  auto p = NewProxySetProvider("airport", Duration::zero(), {}, NameParser(log),
                               std::make_shared<resource::HTTPVehicle>(o), NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_TRUE(p);
  // Before the first response or Initial the slot is empty, not filled with zeros.
  EXPECT_FALSE((*p)->GetSubscriptionInfo());
  ASSERT_TRUE(rt.Run([&] { return (*p)->Initial(); }));
  EXPECT_EQ(NameList((*p)->Proxies()), std::vector<std::string>{"remote"});
  EXPECT_EQ(cache->GetSubscriptionInfo("airport"), "upload=1; download=2; total=30; expire=99");
  ASSERT_TRUE((*p)->GetSubscriptionInfo());
  EXPECT_EQ(*(*p)->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 30, 99}));
  auto j = nlohmann::ordered_json::parse(*(*p)->MarshalJSON());
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["subscriptionInfo"].dump(), R"({"Upload":1,"Download":2,"Total":30,"Expire":99})");

  // A later provider of the name starts from the stored text; any answer carries new figures.
  resource::HTTPVehicle::Options gone = o;
  gone.Url = server.Url("/gone");
  auto next =
      NewProxySetProvider("airport", Duration::zero(), {}, NameParser(log),
                          std::make_shared<resource::HTTPVehicle>(gone), NewHealthCheck({}, "", 0, 0, false, {}));
  ASSERT_TRUE(next);
  ASSERT_TRUE(rt.Run([&] { return (*next)->Initial(); }));  // the local copy is there
  // These figures come from the text cached under "airport": upload 1, download 2, total 30,
  // expire 99.
  EXPECT_EQ(*(*next)->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 30, 99}));
  // The update fails on the 410 reply, yet the response hook has already stored its header.
  // "upload=7; total=9" names no download or expiry, so both become 0, which gives {7, 0, 9, 0}.
  EXPECT_FALSE(rt.Run([&] { return (*next)->Update(); }));
  EXPECT_EQ(*(*next)->GetSubscriptionInfo(), (SubscriptionInfo{7, 0, 9, 0}));
}

// With a periodic checker every new list is checked at once, and the loop runs from Initial.
TEST(ProxySetProvider, NewListsAreChecked) {
  TestRuntime rt;
  TempDir dir;
  auto log = std::make_shared<TestLog>();
  const std::string path = dir.File("sub.yaml");
  WriteText(path, "proxies:\n  - {name: one}\n");
  // The interval of 300 makes the checker periodic; with 0 neither the loop nor the check on a new
  // list would start.
  auto p =
      NewProxySetProvider("set", Duration::zero(), {}, NameParser(log), std::make_shared<resource::FileVehicle>(path),
                          NewHealthCheck({}, "http://t/", 0, 300, false, {}));
  ASSERT_TRUE(p);
  ASSERT_TRUE(rt.Run([&] { return (*p)->Initial(); }));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Checks run detached, so Initial can return before the first result is logged. The test polls
  // for it, for three seconds at most.
  while (log->Count() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop and the check started by SetProxies may both run, yet the proxy is expected in the
  // log just once.
  EXPECT_EQ(log->ProxiesFor("http://t/"), std::vector<std::string>{"one"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the single-flight window
  ASSERT_TRUE(rt.Run([&] { return (*p)->SideUpdate("proxies:\n  - {name: two}\n"); }));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (log->CountFor("http://t/") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The second round adds only "two", which shows that the checker dropped the old list.
  EXPECT_EQ(log->ProxiesFor("http://t/"), (std::vector<std::string>{"one", "two"}));
}

// Covers the destructor's path: nobody calls Close, and the provider goes away at the end of the
// inner block. The test keeps its own handle to the checker to see that it was closed.
TEST(Provider, DroppingTheLastHandleClosesIt) {
  TestRuntime rt;
  auto log = std::make_shared<TestLog>();
  // The 30 seconds given to the test proxies lie far above the 5-second limit below, so a check
  // that waited for them would fail the test.
  auto proxies = MakeProxies({"a"}, log, std::chrono::seconds(30));
  auto hc = NewHealthCheck(proxies, "http://t/", 0, 0, false, {});
  {
    auto p = NewCompatibleProvider("g", proxies, hc);
    ASSERT_TRUE(p);
  }
  // A closed checker's tests end at once.
  auto start = std::chrono::steady_clock::now();
  rt.Run([&] { return hc->Check(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// One header text and the figures expected from it, in the order upload, download, total, expire.
struct InfoCase {
  const char* text;
  SubscriptionInfo want;
};

// The cases fix the parser's rules. Keys match in any letter case, and fractions are cut towards
// zero, so 2.9 gives 2 and -2.5 gives -2. Of repeated keys the last wins, so upload=5 followed by
// upload=8 gives 8. Unknown keys and parts without "=" are skipped, and values that are missing or
// not numbers count as 0.
TEST(SubscriptionInfo, ParsesTheHeader) {
  const InfoCase cases[] = {
      {"Upload=1; Download=2.9; TOTAL=10; expire=", {1, 2, 10, 0}},
      {"upload=5;download=6;total=7;expire=1700000000", {5, 6, 7, 1700000000}},
      {"upload=5; upload=8; nonsense; other=3", {8, 0, 0, 0}},
      {"download=-2.5;total=abc", {0, -2, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zelk::adapter::provider
