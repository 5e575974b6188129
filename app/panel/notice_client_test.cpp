/*
 * Checks the notice conversion and filter on literal JSON, then the client against a test panel of
 * each kind. The first two tests call the free functions directly. The client test logs in through
 * the shared fixture, drives the cache with a clock it controls and counts the panel's requests to
 * tell a cached answer from a fetched one.
 */
#include "app/panel/notice_client.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::PanelSessionTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

// The id text "7" and the time 12.7 become integers, and absent fields take their defaults. The
// raw pinned and popup values are carried over as they came.
TEST(NoticeRows, AnnouncementsBecomeNotices) {
  Json n = davive::announcementRowToLegacyNoticeJson(
      {{"id", "7"}, {"title", "T"}, {"pinned", 1}, {"tags", {" a ", "", "a", 5}}, {"created_at", 12.7}});
  EXPECT_EQ(n, (Json{{"id", 7},
                     {"title", "T"},
                     {"content", ""},
                     {"show", 0},
                     {"img_url", nullptr},
                     {"created_at", 12},
                     {"updated_at", 0},
                     {"pinned", 1},
                     {"popup", nullptr},
                     {"tags", {"a", "5", "Ferrow", "pinned"}}}));
  // Row 1 is dropped for "no" and the bare text for not being an object. Row 2 has no show and
  // stays; row 3's "on" becomes 1.
  Json rows = davive::announcementRowsFromEnvelope(
      {{"code", 0},
       {"data", Json::array({{{"id", 1}, {"show", "no"}}, {{"id", 2}}, "x", {{"id", 3}, {"show", "on"}}})}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], 2);
  EXPECT_EQ(rows[1]["show"], 1);
  EXPECT_EQ(davive::announcementRowsFromEnvelope({{"code", 500}, {"data", Json::array({{{"id", 1}}})}}), Json::array());
}

// Notice 3 falls out because show is 2, notice 4 because its tag differs in case, and notice 5
// because it has no tags. The two left are ordered by time, 9 before 5.
TEST(NoticeRows, OnlyPublishedNoticesOfThisClientNewestFirst) {
  Json notices = Json::array({{{"id", 1}, {"show", 1}, {"tags", {"Ferrow"}}, {"created_at", 5}},
                              {{"id", 2}, {"show", true}, {"tags", {"OpenVorta"}}, {"created_at", 9}},
                              {{"id", 3}, {"show", 2}, {"tags", {"Ferrow"}}},
                              {{"id", 4}, {"show", 1}, {"tags", {"ferrow"}}},
                              {{"id", 5}, {"show", 1}}});
  auto kept = filterNoticesForCurrentClient(notices);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0]["id"], 2);
  EXPECT_EQ((*kept)[1]["id"], 1);
  // Each of these has one value of the wrong type, in turn show, tags and created_at, and fails
  // the call instead of being skipped.
  EXPECT_FALSE(filterNoticesForCurrentClient(Json::array({{{"show", "1"}}})));
  EXPECT_FALSE(filterNoticesForCurrentClient(Json::array({{{"show", 1}, {"tags", "Ferrow"}}})));
  EXPECT_FALSE(filterNoticesForCurrentClient(Json::array({{{"show", 1}, {"tags", {"Ferrow"}}, {"created_at", "5"}}})));
  EXPECT_EQ(coerceIntList(Json::array({1, 2.9, "3"})), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(coerceIntList(Json::array({1, "x"})), std::nullopt);
  EXPECT_EQ(coerceIntList("1"), std::nullopt);
}

class NoticeClientTest : public PanelSessionTest {};

TEST_P(NoticeClientTest, NoticesAreFetchedOnceAMinuteAndFiltered) {
  ui::TimePoint now = ui::Clock::now();
  // The client reads the time through this reference, so moving now forward ages the cache without
  // waiting.
  NoticeClient notices(*api_, [&] { return now; });
  EXPECT_EQ(RunSync(notices.fetchNotices()).value().error().Message(),
            AppLocalizations::of().notLoggedInCannotGetNotice());
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  auto list = RunSync(notices.fetchNotices()).value();
  ASSERT_TRUE(list) << list.error().Message();
  auto mine = filterNoticesForCurrentClient(*list);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0]["title"], "new");
  EXPECT_EQ((*mine)[1]["title"], "old");
  const char* path = Ppanel() ? "announcement/list?page=1&size=50" : "/user/notice/fetch";
  // The count is taken after the first successful fetch, so the checks below measure only what
  // each later call adds.
  size_t asked = panel_->count(path);
  EXPECT_TRUE(RunSync(notices.fetchNotices()).value());
  EXPECT_EQ(panel_->count(path), asked);  // from the cache
  // One second past the 60-second life, so the cached copy no longer serves.
  now += std::chrono::seconds(61);
  EXPECT_TRUE(RunSync(notices.fetchNotices()).value());
  EXPECT_EQ(panel_->count(path), asked + 1);
  // No time has passed since the last fetch, so only the force flag can cause this request.
  EXPECT_TRUE(RunSync(notices.fetchNotices(true)).value());
  EXPECT_EQ(panel_->count(path), asked + 2);
}

// Runs the client test once per panel kind, and the names tell which kind failed.
INSTANTIATE_TEST_SUITE_P(BothPanels, NoticeClientTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app
