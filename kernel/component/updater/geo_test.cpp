/*
 * Tests the geo updater end to end against a local HTTP server and a temporary home directory. The
 * fixture points the four database URLs at the server, serves canned replies by request path and
 * records what the update hook reports. A test typically writes an old file, serves new bytes,
 * runs an update coroutine to completion and then checks the file, the hook calls, the request
 * count or the log lines. The hook, the URLs, the interval, the hour length and the periodic task
 * are set through free functions, not on the fixture, so a test has to stop the task before the
 * fixture's own members go away.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/geodata/settings.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/mmdb/test_writer.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/updater/geo_internal.h"
#include "kernel/component/updater/test_support.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

using geodata::router::CIDR;
using geodata::router::Domain;
using geodata::router::Domain_Type;
using geodata::router::GeoIP;
using geodata::router::GeoSite;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;
using testing::Logs;

std::string CountryDb(const char* code) {
  mmdb::testing::Writer w("GeoLite2-Country", 6);
  w.Insert("1.0.1.0/24", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", code}}}});
  return w.Bytes();
}

// Two calls with different numbers give valid databases with different bytes, which is how the
// tests tell an old file from a downloaded one.
std::string ASNDb(uint32_t asn) {
  mmdb::testing::Writer w("GeoLite2-ASN", 6);
  w.Insert("1.0.1.0/24", mmdb::testing::Map{{"autonomous_system_number", mmdb::testing::Value::Uint32(asn)},
                                            {"autonomous_system_organization", "Test"}});
  return w.Bytes();
}

// The address is the four raw bytes of 1.0.1.0. The explicit length 4 is needed because the
// literal contains zero bytes and would otherwise end after the first one.
std::string IPList(const char* code) {
  return geodata::router::testing::EncodeGeoIPList({GeoIP{code, {CIDR{std::string("\x01\x00\x01\x00", 4), 24}}}});
}

std::string SiteList(const char* code) {
  return geodata::router::testing::EncodeGeoSiteList({GeoSite{code, {Domain{Domain_Type::Full, "a.cn", {}}}}});
}

// One call of the update hook. The defaulted equality lets a test compare the whole sequence of
// calls in one expectation, so both their order and their number are checked.
struct HookCall {
  std::string type;
  bool updating;
  bool skipped;
  std::string error;  // "" for none
  bool operator==(const HookCall&) const = default;
};

class GeoUpdaterTest : public ::testing::Test {
 protected:
  GeoUpdaterTest()
      : server_(rt_, [this](const TestRequest& req) {
          // Requests are answered while test code may be changing the replies, so the lookup and
          // the copy of the reply happen under the lock. A path with no reply set gets a 404.
          std::lock_guard lock(mu_);
          auto it = replies_.find(req.target);
          return it == replies_.end() ? TestReply{404, "Not Found", {}, "no", {}} : it->second;
        }) {
    geodata::SetGeoXUrl({server_.Url("/geoip.dat"), server_.Url("/country.mmdb"), server_.Url("/asn.mmdb"),
                         server_.Url("/geosite.dat")});
    // The optional error is flattened to its message, so an empty string stands for success in the
    // expected values.
    SetGeoUpdateHook([this](const std::string& type, bool updating, bool skipped, const std::optional<Error>& err) {
      std::lock_guard lock(mu_);
      hook_.push_back({type, updating, skipped, err ? err->Message() : ""});
    });
  }
  // The periodic task is stopped first, because an update still running would call the hook and
  // the server, both of which use this object. The hook is cleared next since it captures this,
  // and the hour is restored for later tests in the same process.
  ~GeoUpdaterTest() override {
    StopGeoUpdater();
    SetGeoUpdateHook({});
    detail::SetHourForTesting(std::chrono::hours(1));
  }

  // Replaces any earlier reply for the same path, so a test can change what the server returns
  // between two updates.
  void Serve(const std::string& target, TestReply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  void Serve(const std::string& target, std::string body) {
    Serve(target, TestReply{200, "OK", {}, std::move(body), {}});
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further hook calls
  // arrive.
  std::vector<HookCall> Hook() {
    std::lock_guard lock(mu_);
    return hook_;
  }
  // Counts exact path matches; each comparison adds 0 or 1.
  size_t RequestsFor(const std::string& target) {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.target == target;
    return n;
  }
  // The result is dereferenced without a check, so the file has to exist.
  std::string Read(const std::string& name) { return *resource::ReadFile(home_.PathOf(name)); }
  // Blocks the calling thread until the update has finished. The coroutine is created inside the
  // lambda, when the runtime calls it.
  Result<void> Run(netio::Task<Result<void>> (*update)()) {
    return rt_.Run([update] { return update(); });
  }

  // Declared first, so the home directory exists before the runtime and the server start and is
  // removed only after both are gone.
  geodata::router::testing::TempHome home_;
  TestRuntime rt_;
  // Guards replies_ and hook_, which the server handler, the hook and the test body share.
  std::mutex mu_;
  std::map<std::string, TestReply> replies_;
  std::vector<HookCall> hook_;
  // Declared last, because its handler uses mu_ and replies_: they are constructed before the
  // server and destroyed after it.
  TestHttpServer server_;
};

// Must run before any database is marked in use (each test runs in its own process under
// ctest; in one process this is the first test).
TEST_F(GeoUpdaterTest, NoDatabaseInUseDownloadsNothing) {
  // In-use marks outlive a single test, so with one already set the run would download something
  // and the expectations below would not apply.
  if (geodata::GeoIpEnable() || geodata::ASNEnable() || geodata::GeoSiteEnable()) {
    GTEST_SKIP() << "a database was marked in use by an earlier test of this process";
  }
  Logs logs;
  // Having nothing to update counts as success: both log lines still appear, but no request
  // reaches the server.
  ASSERT_TRUE(Run(UpdateGeoDatabases));
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Start updating GEO database"), 1);
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Updating GEO database"), 1);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(GeoUpdaterTest, ValidDownloadReplacesTheFileAndReportsToTheHook) {
  // The old file says JP and the served one CN, so the lookup further down can only give cn if the
  // reader has switched to the new file.
  home_.Write("Country.mmdb", CountryDb("JP"));
  const std::string fresh = CountryDb("CN");
  Serve("/country.mmdb", fresh);
  ASSERT_TRUE(Run(UpdateMMDB));
  EXPECT_EQ(Read("Country.mmdb"), fresh);
  // A successful update reports twice: once at the start with updating set, and once at the end
  // with it cleared, not skipped and without an error.
  EXPECT_EQ(Hook(), (std::vector<HookCall>{{"MMDB", true, false, ""}, {"MMDB", false, false, ""}}));
  // The reader is reopened on the new file.
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(*netio::ParseIP("1.0.1.7")), std::vector<std::string>{"cn"});
  // No staging file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home_.Dir())) ++files;
  EXPECT_EQ(files, 1u);
}

// A corrupt or wrong download never replaces the good file.
TEST_F(GeoUpdaterTest, InvalidDownloadKeepsTheOldFile) {
  // One row per database. The bad bytes differ in kind: an HTML error page, a database cut off
  // after 40 bytes, a well-formed IP list that holds jp but no cn, and bytes that are no site
  // list.
  struct Case {
    const char* file;
    const char* target;
    netio::Task<Result<void>> (*update)();
    std::string good;
    std::string bad;
    const char* prefix;
  } cases[] = {
      {"Country.mmdb", "/country.mmdb", UpdateMMDB, CountryDb("JP"), "<html>502 Bad Gateway</html>",
       "invalid MMDB database file: "},
      {"ASN.mmdb", "/asn.mmdb", UpdateASN, ASNDb(1), CountryDb("CN").substr(0, 40), "invalid ASN database file: "},
      {"GeoIP.dat", "/geoip.dat", UpdateGeoIp, IPList("cn"), IPList("jp"), "invalid GeoIP database file: "},
      {"GeoSite.dat", "/geosite.dat", UpdateGeoSite, SiteList("cn"), "\xff\xff\xff garbage",
       "invalid GeoSite database file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    home_.Write(c.file, c.good);
    Serve(c.target, c.bad);
    auto r = Run(c.update);
    ASSERT_FALSE(r);
    // rfind with position 0 only matches at the start, so this checks the prefix and leaves the
    // rest of the message, which depends on the parser, open.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
    EXPECT_EQ(Read(c.file), c.good);
    // Hook calls pile up over the rows, so only the last one belongs to this update. It has to
    // carry the same text as the returned error.
    EXPECT_EQ(Hook().back().error, r.error().Message());
  }
}

TEST_F(GeoUpdaterTest, DownloadFailuresNameTheDatabase) {
  home_.Write("GeoSite.dat", SiteList("cn"));
  auto r = Run(UpdateGeoSite);  // nothing served: 404
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download GeoSite database file: 404 Not Found");
  // An empty body counts as a failed download even with status 200, so it is reported before any
  // validation of the content.
  Serve("/asn.mmdb", "");
  r = Run(UpdateASN);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download ASN database file: no data");
  EXPECT_EQ(Read("GeoSite.dat"), SiteList("cn"));
}

TEST_F(GeoUpdaterTest, IdenticalContentIsSkippedWithoutWriting) {
  home_.Write("GeoIP.dat", IPList("cn"));
  // The file is dated five hours back so that a rewrite, which would set the time to about now, is
  // sure to show.
  const auto old = WallTime(std::chrono::system_clock::now() - std::chrono::hours(5));
  resource::TouchFile(home_.PathOf("GeoIP.dat"), old);
  // Read back from the file instead of reusing old, since the file system may store the time with
  // less precision.
  const auto before = resource::ModTime(home_.PathOf("GeoIP.dat"));
  Serve("/geoip.dat", IPList("cn"));
  ASSERT_TRUE(Run(UpdateGeoIp));
  // The skip is reported only by the closing call; the opening call looks the same as for a real
  // update.
  EXPECT_EQ(Hook(), (std::vector<HookCall>{{"GEOIP", true, false, ""}, {"GEOIP", false, true, ""}}));
  EXPECT_EQ(resource::ModTime(home_.PathOf("GeoIP.dat")), before);
}

TEST_F(GeoUpdaterTest, GeoUpdaterByTypeKnowsTheFourNames) {
  for (const char* name : {"MMDB", "ASN", "GEOIP", "GEOSITE"}) EXPECT_TRUE(GeoUpdaterByType(name)) << name;
  // The names are matched with their case, so the lower-case form of a known name is refused.
  EXPECT_FALSE(GeoUpdaterByType("geoip"));
  EXPECT_FALSE(GeoUpdaterByType(""));
}

TEST_F(GeoUpdaterTest, AllDatabasesRunOnceAtATime) {
  home_.Write("ASN.mmdb", ASNDb(1));
  ASSERT_TRUE(geodata::InitASN());  // marks the ASN database in use
  // An earlier test of the same process may have marked the others in use: they are served too.
  home_.Write("Country.mmdb", CountryDb("JP"));
  home_.Write("GeoIP.dat", IPList("jp"));
  home_.Write("GeoSite.dat", SiteList("jp"));
  Serve("/country.mmdb", CountryDb("CN"));
  Serve("/geoip.dat", IPList("cn"));
  Serve("/geosite.dat", SiteList("cn"));
  // The first run's download is answered only once the second run has been refused.
  auto [held, answer] = WithCancel(Context::Background());
  Serve("/asn.mmdb", TestReply{200, "OK", {}, ASNDb(2), {}, held});
  // Run blocks its thread, and the first update cannot end while its reply is held, so it needs a
  // thread of its own.
  auto first = std::async(std::launch::async, [this] { return Run(UpdateGeoDatabases); });
  // The first run is under way once its download reached the server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RequestsFor("/asn.mmdb") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If the download never arrived, the second run is left out, since it would not be refused and
  // would prove nothing.
  const bool reached = RequestsFor("/asn.mmdb") == 1;
  auto second = reached ? Run(UpdateGeoDatabases) : Result<void>{};
  // The reply is released and the first run collected before any ASSERT can return. Otherwise the
  // destructor of the future would wait for a run whose download is still held.
  answer();
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(reached);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "GEO database is updating, skip");
  EXPECT_EQ(Read("ASN.mmdb"), ASNDb(2));
  // The context is already cancelled, so the server answers at once this time.
  EXPECT_TRUE(Run(UpdateGeoDatabases));  // the flag is clear again
}

TEST(GeoUpdateOverdue, Cases) {
  const auto now = std::chrono::system_clock::now();
  // An interval of zero or below is never overdue, however old the file is.
  EXPECT_FALSE(geoUpdateOverdue(now - std::chrono::hours(30), 0, now));
  EXPECT_FALSE(geoUpdateOverdue(now - std::chrono::hours(30), -1, now));
  // A default-constructed time is not treated as a very old one, so it does not trigger an update.
  EXPECT_FALSE(geoUpdateOverdue(WallTime{}, 24, now));
  EXPECT_TRUE(geoUpdateOverdue(now - std::chrono::hours(30), 24, now));
  EXPECT_FALSE(geoUpdateOverdue(now - std::chrono::hours(2), 24, now));
  // Exactly 24 hours old with a 24-hour interval is still on time; 30 hours is overdue and 2 hours
  // is not.
  EXPECT_FALSE(geoUpdateOverdue(now - std::chrono::hours(24), 24, now));  // strictly before
}

TEST_F(GeoUpdaterTest, UpdateTimeIsTheNewestFile) {
  // With none of the files present there is no time to report, so the call fails.
  EXPECT_FALSE(getUpdateTime());
  // The content is no valid database, which does not matter here because only modification times
  // are compared.
  home_.Write("GeoIP.dat", "x");
  home_.Write("ASN.mmdb", "x");
  const auto older = WallTime(std::chrono::system_clock::now() - std::chrono::hours(30));
  const auto newer = WallTime(std::chrono::system_clock::now() - std::chrono::hours(2));
  resource::TouchFile(home_.PathOf("GeoIP.dat"), older);
  resource::TouchFile(home_.PathOf("ASN.mmdb"), newer);
  auto t = getUpdateTime();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, *resource::ModTime(home_.PathOf("ASN.mmdb")));
}

TEST_F(GeoUpdaterTest, RegisterFollowsTheInterval) {
  Logs logs;
  SetGeoUpdateInterval(0);
  RegisterGeoUpdaterWithCancel();
  EXPECT_EQ(logs.Count(log::LogLevel::Error, "[GEO] Invalid update interval: 0"), 1);
  // An invalid interval starts no task, which the seam reports as 0.
  EXPECT_EQ(detail::RunningIntervalForTesting(), 0);

  SetGeoUpdateInterval(24);
  RegisterGeoUpdaterWithCancel();
  EXPECT_EQ(detail::RunningIntervalForTesting(), 24);
  // No file: the start logs the error and updates nothing.
  EXPECT_EQ(logs.Count(log::LogLevel::Error, "[GEO] Get GEO database update time error: stat " +
                                                 home_.PathOf("GeoSite.dat") + ": No such file or directory"),
            1);
  RegisterGeoUpdaterWithCancel();  // same interval: the task keeps running
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Geo updater stopped", std::chrono::milliseconds(200)), 0);

  SetGeoUpdateInterval(12);
  RegisterGeoUpdaterWithCancel();
  // A changed interval replaces the task: the 24-hour one stops and a 12-hour one takes over.
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Geo updater stopped"), 1);
  EXPECT_EQ(detail::RunningIntervalForTesting(), 12);

  SetGeoUpdateInterval(-3);
  RegisterGeoUpdaterWithCancel();
  EXPECT_EQ(logs.Count(log::LogLevel::Error, "[GEO] Invalid update interval: -3"), 1);
  EXPECT_EQ(detail::RunningIntervalForTesting(), 0);
  // The log capture spans the whole test, so this is the stop seen at the change to 12 plus the
  // one caused by -3. An invalid interval therefore also ends a running task.
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Geo updater stopped"), 2);
}

TEST_F(GeoUpdaterTest, OverdueDatabaseIsUpdatedAtStartAndThenOnEveryTick) {
  home_.Write("ASN.mmdb", ASNDb(1));
  ASSERT_TRUE(geodata::InitASN());
  // Differs from the ASNDb(1) on disk, so the file content shows whether an update took place.
  Serve("/asn.mmdb", ASNDb(3));

  // Two hours old with a 24-hour interval: nothing before the first tick.
  resource::TouchFile(home_.PathOf("ASN.mmdb"), std::chrono::system_clock::now() - std::chrono::hours(2));
  Logs logs;
  SetGeoUpdateInterval(24);
  RegisterGeoUpdaterWithCancel();
  ASSERT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Geo updater stopped", std::chrono::milliseconds(300)), 0);
  EXPECT_EQ(RequestsFor("/asn.mmdb"), 0u);
  // The age of the file is looked at when a task starts, and registering again with an unchanged
  // interval keeps the old task. Stopping it here makes the next registration start a new one.
  StopGeoUpdater();

  // Thirty hours old: updated when the task starts.
  resource::TouchFile(home_.PathOf("ASN.mmdb"), std::chrono::system_clock::now() - std::chrono::hours(30));
  RegisterGeoUpdaterWithCancel();
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "[GEO] Database has not been updated for 24h0m0s, update now"), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The update runs in the background, so the file is polled for up to five seconds.
  while (Read("ASN.mmdb") != ASNDb(3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Read("ASN.mmdb"), ASNDb(3));
  StopGeoUpdater();

  // Ticks update without an overdue file (an "hour" shortened for the test).
  detail::SetHourForTesting(std::chrono::milliseconds(100));
  SetGeoUpdateInterval(1);
  // The served bytes now equal the installed ones, so a tick no longer changes the file. Only a
  // growing number of requests shows that it ran.
  const size_t before = RequestsFor("/asn.mmdb");
  RegisterGeoUpdaterWithCancel();
  EXPECT_GE(logs.Count(log::LogLevel::Info, "[GEO] updating database every 1 hours"), 1);
  const auto tickDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (RequestsFor("/asn.mmdb") == before && std::chrono::steady_clock::now() < tickDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(RequestsFor("/asn.mmdb"), before);
}

}  // namespace
}  // namespace zelk::updater
