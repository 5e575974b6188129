// The core's bounded lists: masked log lines, the oldest entries dropped, nothing after disposal.
#include "app/providers/core_lists.h"

#include <gtest/gtest.h>

#include "app/common/utils/sensitive.h"

namespace zelk::app {
namespace {

TEST(CoreLists, LinesAreMaskedAndTheOldestDropOut) {
  ui::store::Container store;
  auto& logs = store.notifier(logsProvider);
  const std::string line = "dial example.com:443 via 203.0.113.25 failed";
  logs.addLog(Log{LogLevel::warning, line, "2026-01-01 00:00:00"});
  ASSERT_EQ(store.read(logsProvider).size(), 1u);
  EXPECT_EQ(store.read(logsProvider)[0].payload, ui::filterSensitiveDomains(line));
  EXPECT_EQ(store.read(logsProvider)[0].payload.find("example.com"), std::string::npos);
  EXPECT_EQ(store.read(logsProvider)[0].logLevel, LogLevel::warning);
  for (size_t i = 1; i <= Logs::kCapacity; ++i) logs.addLog(Log{LogLevel::info, "line " + std::to_string(i), ""});
  EXPECT_EQ(store.read(logsProvider).size(), Logs::kCapacity);
  EXPECT_EQ(store.read(logsProvider)[0].payload, "line 1");

  int heard = 0;
  auto sub = store.listen(requestsProvider, [&](auto, auto&) { ++heard; });
  auto& requests = store.notifier(requestsProvider);
  std::vector<TrackerInfo> batch;
  for (size_t i = 0; i <= Requests::kCapacity; ++i) batch.push_back(TrackerInfo{.id = std::to_string(i)});
  requests.addRequests(std::move(batch));
  EXPECT_EQ(heard, 1);  // one change for the whole batch
  EXPECT_EQ(store.read(requestsProvider).size(), Requests::kCapacity);
  EXPECT_EQ(store.read(requestsProvider)[0].id, "1");
  requests.addRequests({});
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace zelk::app
