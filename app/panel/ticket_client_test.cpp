/*
 * Runs JSON through ticketFromPpanelRow and Ticket::fromJson and checks the records that come out.
 * One test covers the reshaping of ppanel rows, the other how the parser treats values of the
 * wrong type.
 */
#include "app/panel/ticket_client.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

using ui::Json;

TEST(TicketRecordsTest, PpanelTicketsReadAsV2boardTickets) {
  // A reply is expected only for status 0 with an admin last; 3 must turn into 2 and 7 into 1.
  const struct {
    int64_t status;
    const char* lastFrom;  // none: no follow-up
    int64_t wantStatus, wantReply;
  } cases[] = {
      {0, "admin", 0, 1}, {0, "user", 0, 0},  {0, nullptr, 0, 0}, {1, "admin", 1, 0},
      {2, "admin", 2, 0}, {3, "admin", 2, 0}, {7, "admin", 1, 0},
  };
  for (const auto& c : cases) {
    Json row{{"id", 5}, {"title", "T"}, {"description", "first"}, {"status", c.status}, {"created_at", 9}};
    // The first follow-up is always the user's, so the result shows that only the last one
    // decides.
    if (c.lastFrom)
      row["follow"] = Json::array({{{"from", "user"}, {"content", "a"}}, {{"from", c.lastFrom}, {"content", "b"}}});
    const Ticket t = Ticket::fromJson(ticketFromPpanelRow(row));
    EXPECT_EQ(t.status, c.wantStatus) << c.status;
    EXPECT_EQ(t.replyStatus, c.wantReply) << c.status << " " << (c.lastFrom ? c.lastFrom : "-");
    EXPECT_EQ(t.subject, "T");
    ASSERT_TRUE(t.messages());
    EXPECT_EQ(t.messages()->front().message, "first");
    EXPECT_TRUE(t.messages()->front().isMe) << "the description is the user's";
    EXPECT_EQ(t.messages()->size(), c.lastFrom ? 3u : 1u);
    if (c.lastFrom) EXPECT_EQ(t.messages()->back().isMe, std::string(c.lastFrom) == "user");
  }
}

TEST(TicketRecordsTest, LooseNumbersAndMissingFieldsReadAsZero) {
  const Ticket t = Ticket::fromJson(Json::parse(R"({"id":3.9,"status":"1","message":[{"message":"m"},"x"]})"));
  EXPECT_EQ(t.id, 3);
  EXPECT_EQ(t.status, 0) << "a text is no number";
  EXPECT_EQ(t.subject, "");
  ASSERT_TRUE(t.messages());
  EXPECT_EQ(t.messages()->size(), 1u);
  EXPECT_FALSE(t.messages()->front().isMe);
  // Without a "message" array the messages stay unset, which differs from an empty list.
  EXPECT_FALSE(Ticket::fromJson(Json::object()).messages());
}

}  // namespace
}  // namespace zelk::app
