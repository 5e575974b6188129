/*
 * Feeds literal panel replies to the knowledge readers and compares the records and error texts
 * that come out. The readers take parsed JSON, so no request is made and nothing is awaited. One
 * test covers how ppanel documents are filtered and grouped; the other covers the v2board list and
 * the single article of both kinds.
 */
#include "app/panel/knowledge_client.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"

namespace zelk::app {
namespace {

using ui::Json;

// The texts are compared with the catalogue as loaded: other tests of this program rely on
// the catalogue it starts with.
class KnowledgeRecordsTest : public ::testing::Test {};

// Groups stand in the order their tag first appears, not by date: Billing holds the newest article
// (30) yet follows Start, whose own articles are sorted 20 before 10. Text tags are trimmed, and a
// tag object may carry name or title.
TEST_F(KnowledgeRecordsTest, PpanelDocumentsGroupByTheirFirstTagNewestFirst) {
  const Json body = Json::parse(R"({"code":200,"data":{"list":[
    {"id":1,"title":"a","tags":[{"name":"Start"}],"updated_at":10},
    {"id":2,"title":"b","tags":["  Billing "],"updated_at":30},
    {"id":3,"title":"c","tags":[{"title":"Start"}],"updated_at":20},
    {"id":4,"title":"hidden","tags":["Start"],"show":false},
    {"id":5,"title":"shown","tags":[],"show":"yes"},
    {"id":"x","title":"d","tags":[{"name":""}]},
    "not a map"]}})");
  auto list = knowledgeListFromPpanel(body);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].first, "Start");
  ASSERT_EQ((*list)[0].second.size(), 2u);
  EXPECT_EQ((*list)[0].second[0].id, 3) << "newest first";
  EXPECT_EQ((*list)[1].first, "Billing");
  // Document 5 has no tags and the one with id "x" has an empty tag name, so both fall into the
  // default category.
  EXPECT_EQ((*list)[2].first, "默认");
  ASSERT_EQ((*list)[2].second.size(), 2u);
  EXPECT_EQ((*list)[2].second[1].id, 0) << "an id that is no number reads 0";
  EXPECT_FALSE((*list)[2].second[1].updatedAt);
  EXPECT_FALSE(knowledgeListFromPpanel(Json::parse(R"({"code":500,"msg":"down"})")));
}

TEST_F(KnowledgeRecordsTest, V2boardListsAndArticlesReadAsSent) {
  auto list =
      knowledgeListFromV2board(Json::parse(R"({"data":{"B":[{"id":2,"title":"x","updated_at":5}],"A":[],"C":"no"}})"));
  ASSERT_TRUE(list);
  // C holds text and is dropped, while the empty A stays. B before A shows that the sent order is
  // kept, not sorted by name.
  ASSERT_EQ(list->size(), 2u) << "only categories holding a list";
  EXPECT_EQ((*list)[1].first, "A");
  EXPECT_TRUE((*list)[1].second.empty());
  EXPECT_EQ((*list)[0].second[0].category, "B");
  EXPECT_TRUE(knowledgeListFromV2board(Json::parse(R"({"data":[]})"))->empty());
  EXPECT_EQ(knowledgeListFromV2board(Json::parse(R"({"message":"nope"})")).error().Message(), "nope");
  EXPECT_EQ(knowledgeListFromV2board(Json::parse(R"({"data":3})")).error().Message(),
            AppLocalizations::of().getKnowledgeListFailedFormatError());
  auto detail = knowledgeDetailFromV2board(
      Json::parse(R"({"data":{"id":7,"title":"T","body":"<p>b</p>","category":"C","updated_at":9}})"), "en");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->language, "en");
  EXPECT_EQ(detail->body, "<p>b</p>");
  auto ppanel = knowledgeDetailFromPpanel(
      Json::parse(R"({"code":200,"data":{"id":7,"title":"T","content":"# c","tags":["K"]}})"), "ja");
  ASSERT_TRUE(ppanel);
  EXPECT_EQ(ppanel->body, "# c");
  EXPECT_EQ(ppanel->category, "K");
  // A hidden article is a failure even though the envelope reports success.
  EXPECT_FALSE(knowledgeDetailFromPpanel(Json::parse(R"({"code":200,"data":{"id":7,"show":false}})"), "ja"));
}

}  // namespace
}  // namespace zelk::app
