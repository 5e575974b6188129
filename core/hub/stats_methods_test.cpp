/*
 * Checks the connection, traffic and country functions directly, without the call layer. Each
 * fixture test has its own manager, so counts and connections do not leak between tests or into
 * the process's default one. Traffic is pushed by chain name and becomes readable after a Tick.
 * The country test works on files and has to move the process's home directory for a while.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hub/connection_methods.h"
#include "core/hub/traffic_methods.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/api/path.h"
#include "kernel/component/mmdb/test_writer.h"

namespace zelk::core {
namespace {

namespace og = adapter::outboundgroup;

struct StatsMethodsTest : ::testing::Test {
  // Opens a fake connection and registers it with the fixture's manager under a fresh id.
  statistic::TrackerPtr Track(std::string chain) {
    auto conn = std::make_shared<og::testing::FakeConn>(std::move(chain), false, std::nullopt);
    return statistic::NewTCPTracker(conn, manager, std::make_shared<api::Metadata>(), nullptr, 0, 0, true);
  }
  statistic::ManagerPtr manager = std::make_shared<statistic::Manager>();
};

TEST_F(StatsMethodsTest, CloseConnectionFindsOnlyTrackedIds) {
  auto a = Track("node-a");
  auto b = Track("DIRECT");
  EXPECT_FALSE(handleCloseConnection(*manager, "00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(handleCloseConnection(*manager, a->ID()));
  EXPECT_EQ(manager->Get(a->ID()), nullptr);
  EXPECT_NE(manager->Get(b->ID()), nullptr);
  EXPECT_FALSE(handleCloseConnection(*manager, a->ID())) << "already closed";
}

TEST_F(StatsMethodsTest, SnapshotListsTheConnectionsAndCloseAllEmptiesIt) {
  // The vector keeps the trackers, so their ids can be compared with the snapshot.
  std::vector<statistic::TrackerPtr> open = {Track("node-a"), Track("node-b"), Track("DIRECT")};
  Json snapshot = handleGetConnections(*manager);
  ASSERT_TRUE(snapshot["connections"].is_array());
  EXPECT_EQ(snapshot["connections"].size(), 3u);
  std::set<std::string> ids;
  // Ids are compared as sets because the snapshot's order is not part of what is checked.
  for (const auto& c : snapshot["connections"]) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{open[0]->ID(), open[1]->ID(), open[2]->ID()}));
  for (const char* key : {"downloadTotal", "uploadTotal", "memory"}) {
    EXPECT_TRUE(snapshot.contains(key)) << key;
  }
  handleCloseConnections(*manager);
  // With nothing open the field is null, not an empty array, and readers have to accept both
  // forms.
  EXPECT_TRUE(handleGetConnections(*manager)["connections"].is_null());
}

TEST_F(StatsMethodsTest, TrafficChoosesProxyOnlyOrAllAndResetZeroesIt) {
  manager->PushUploaded("node-a", 100);
  manager->PushDownloaded("node-a", 1000);
  manager->PushUploaded("DIRECT", 5);
  manager->PushDownloaded("DIRECT", 50);
  manager->Tick();
  EXPECT_EQ(handleGetTraffic(*manager, true), Json({{"up", 100}, {"down", 1000}}));
  // DIRECT counts only when all traffic is asked for: 100 + 5 up and 1000 + 50 down.
  EXPECT_EQ(handleGetTraffic(*manager, false), Json({{"up", 105}, {"down", 1050}}));
  manager->PushUploaded("node-a", 1);
  manager->Tick();
  // Totals add up over ticks, so upload is 100 + 1 while download stays at 1000.
  EXPECT_EQ(handleGetTotalTraffic(*manager, true), Json({{"up", 101}, {"down", 1000}}));
  EXPECT_EQ(handleGetTotalTraffic(*manager, false), Json({{"up", 106}, {"down", 1050}}));
  manager->PushUploaded("node-a", 7);  // pending until the next tick
  manager->ResetStatistic();
  EXPECT_EQ(handleGetTraffic(*manager, true), Json({{"up", 0}, {"down", 0}}));
  EXPECT_EQ(handleGetTotalTraffic(*manager, false), Json({{"up", 0}, {"down", 0}}));
  // Had the reset kept the pending 7 bytes, this tick would bring them back as upload.
  manager->Tick();
  EXPECT_EQ(handleGetTraffic(*manager, true), Json({{"up", 0}, {"down", 0}}));
}

TEST(CountryCodeTest, AnswersFromTheCountryDatabaseAndEmptyWithoutOne) {
  // The process id in the name keeps parallel runs from sharing a directory.
  const auto home = std::filesystem::temp_directory_path() / ("country-code-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string before = api::Path().HomeDir();
  api::Path().SetHomeDir(home.string());
  // No database in the home directory: no code, and the process goes on.
  EXPECT_EQ(handleGetCountryCode("1.0.1.1"), "");

  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.0.1.0/24", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  w.WriteFile((home / "Country.mmdb").string());
  EXPECT_EQ(handleGetCountryCode("1.0.1.1"), "cn");
  EXPECT_EQ(handleGetCountryCode("8.8.8.8"), "") << "no entry";
  // Text that does not parse as a bare address, including one with a port, gives the same empty
  // answer as an address without an entry.
  for (const char* text : {"", "not an address", "1.0.1", "1.0.1.1:80"}) {
    EXPECT_EQ(handleGetCountryCode(text), "") << text;
  }
  // The checks above are EXPECTs, which let the test continue after a failure, so the home
  // directory is still restored for later tests.
  api::Path().SetHomeDir(before);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zelk::core
