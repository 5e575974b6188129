#include "app/pages/settings/log_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::app::settings_pages {
namespace {

// A bounded log of `capacity` lines, each appended as the logs holder appends it.
struct BoundedLog {
  explicit BoundedLog(size_t capacity) : log(capacity) {}
  void Add(int from, int to, LogLevel level = LogLevel::info) {
    for (int i = from; i < to; ++i) log = log.append(Log{level, "line " + std::to_string(i), "2026-01-01 00:00:00"});
  }
  ui::FixedList<Log> log;
};

std::vector<std::string> Payloads(const std::vector<Log>& logs) {
  std::vector<std::string> out;
  for (const Log& l : logs) out.push_back(l.payload);
  return out;
}
std::vector<std::string> Lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LogList, FollowingShowsTheBoundedLogAsItIs) {
  BoundedLog b(5);
  LogList list;
  b.Add(0, 8);
  list.setLogs(b.log);
  EXPECT_EQ(Payloads(list.shown()), Lines(3, 8));
}

TEST(LogList, PausedKeepsWhatTheLogDropsInFrontOfIt) {
  BoundedLog b(5);
  LogList list;
  b.Add(0, 5);
  list.setLogs(b.log);
  list.pause();
  b.Add(5, 7);  // lines 0 and 1 leave the log
  list.setLogs(b.log);
  EXPECT_EQ(Payloads(list.shown()), Lines(0, 7));
  b.Add(7, 9);  // again, 2 and 3: still the same entries in front, none twice
  list.setLogs(b.log);
  EXPECT_EQ(Payloads(list.shown()), Lines(0, 9));
  // More than the log holds arrive between two updates: everything shown stays, then the log.
  b.Add(9, 20);
  list.setLogs(b.log);
  EXPECT_EQ(Payloads(list.shown()), Join(Lines(0, 9), Lines(15, 20)));
  b.Add(20, 22);
  list.setLogs(b.log);
  EXPECT_EQ(Payloads(list.shown()), Join(Join(Lines(0, 9), Lines(15, 17)), Lines(17, 22)));
  // Resumed: the bounded log again.
  list.resume(b.log);
  EXPECT_TRUE(list.following());
  EXPECT_EQ(Payloads(list.shown()), Lines(17, 22));
}

TEST(LogList, APausedListIsCutAtTenThousandKeepingTheOldest) {
  BoundedLog b(0);  // unbounded, so that the shown list outgrows the limit quickly
  LogList list;
  b.Add(0, 6000);
  list.setLogs(b.log);
  list.pause();
  b.Add(6000, 12000);
  list.setLogs(b.log);
  ASSERT_EQ(list.shown().size(), LogList::kPausedLimit);
  EXPECT_EQ(list.shown().front().payload, "line 0");
  EXPECT_EQ(list.shown().back().payload, "line 9999");
}

TEST(LogList, KeywordsAndSearchFilterByLevelAndPayload) {
  BoundedLog b(10);
  b.Add(0, 2, LogLevel::info);
  b.Add(2, 4, LogLevel::warning);
  b.Add(4, 5, LogLevel::error);
  LogList list;
  list.setLogs(b.log);
  struct Case {
    std::vector<std::string> keywords;
    std::string query;
    std::vector<std::string> shown;
  } cases[] = {
      {{}, "", Lines(0, 5)},          {{"warning"}, "", Lines(2, 4)},
      {{"warning", "error"}, "", {}},  // two levels hide every entry
      {{}, "warn", Lines(2, 4)},       // a part of the level's name
      {{}, "LINE 4", {"line 4"}},     {{"info"}, "line 3", {}},
  };
  for (const Case& c : cases) {
    list.setKeywords(c.keywords);
    list.search(c.query);
    EXPECT_EQ(Payloads(list.filtered()), c.shown) << c.query;
  }
}

}  // namespace
}  // namespace zelk::app::settings_pages
