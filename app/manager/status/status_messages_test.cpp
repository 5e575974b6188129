// The notice queue: merging, the visible bound, errors first, trimming and paused expiry.
#include "app/manager/status/status_messages.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// The texts in the order entries() holds them, newest first. A card on its way out is skipped
// although it is still an entry.
std::vector<std::string> Visible(const StatusMessages& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries())
    if (e.visible) out.push_back(e.message.text);
  return out;
}

TEST(StatusMessagesTest, DurationsFollowTheLevelAndAnActionHoldsSixSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::info, false), seconds(3));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::success, false), seconds(3));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::warning, false), seconds(5));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::error, false), seconds(6));
  // An action raises info from three seconds to six and warning from five to six; an error has six
  // either way.
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::info, true), seconds(6));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::warning, true), seconds(6));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::error, true), seconds(6));
  // The fixed 4 is the version digit of a random UUID, and [89ab] holds its variant bits.
  EXPECT_TRUE(std::regex_match(RandomUuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(StatusMessagesTest, ARepeatMergesIntoTheShownCardAndAnotherLevelIsAnotherNotice) {
  StatusMessages s;
  s.message("saved");
  const std::string id = s.entries().front().message.id;
  s.message("saved");
  ASSERT_EQ(s.entries().size(), 1u);
  // The same id shows that the repeat kept the existing card instead of replacing it with a new
  // one.
  EXPECT_EQ(s.entries().front().message.id, id);
  s.message("saved", std::nullopt, MessageLevel::warning);
  EXPECT_EQ(s.entries().size(), 2u);
  // An empty text adds no entry.
  s.message("");
  EXPECT_EQ(s.entries().size(), 2u);
}

TEST(StatusMessagesTest, AtMostFourAreShownAndTheFifthWaitsForAPlace) {
  StatusMessages s;
  for (int i = 1; i <= 5; ++i) s.message("n" + std::to_string(i));
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"n4", "n3", "n2", "n1"}));
  EXPECT_EQ(s.pending(), 1u);
  // The last entry is n1, the oldest. Its place goes to the waiting n5, which enters at the front.
  s.cancelMessage(s.entries().back().message.id);
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"n5", "n4", "n3", "n2"}));

  // With the predicate answering true the bound is two, so one of three notices is not shown.
  StatusMessages mobile([] { return true; });
  for (int i = 1; i <= 3; ++i) mobile.message("m" + std::to_string(i));
  EXPECT_EQ(Visible(mobile).size(), 2u);
}

TEST(StatusMessagesTest, AnErrorDisplacesTheOldestLesserNoticeButWaitsBehindErrors) {
  StatusMessages s;
  for (int i = 1; i <= 4; ++i) s.message("w" + std::to_string(i), std::nullopt, MessageLevel::warning);
  s.message("boom", std::nullopt, MessageLevel::error);
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"boom", "w4", "w3", "w2"}));
  EXPECT_FALSE(s.entries().back().visible);  // w1 leaves, and stays until its animation ends
  // Five entries, the four shown and the leaving w1, become four once w1 is removed.
  s.removeMessage(s.entries().back().message.id);
  EXPECT_EQ(s.entries().size(), 4u);

  // Among errors there is no lesser notice to displace, so the fifth waits as any other would.
  StatusMessages errors;
  for (int i = 1; i <= 5; ++i) errors.message("e" + std::to_string(i), std::nullopt, MessageLevel::error);
  EXPECT_EQ(Visible(errors).size(), 4u);
  EXPECT_EQ(errors.pending(), 1u);
}

TEST(StatusMessagesTest, AFullQueueDropsItsOldestLesserNoticeFirst) {
  StatusMessages s;
  // Four errors fill the visible places, so everything sent after them has to wait.
  for (int i = 0; i < 4; ++i) s.message("shown" + std::to_string(i), std::nullopt, MessageLevel::error);
  s.message("info", std::nullopt, MessageLevel::info);
  // With "info" these make nine waiting notices, one more than the queue keeps.
  for (int i = 0; i < 8; ++i) s.message("e" + std::to_string(i), std::nullopt, MessageLevel::error);
  EXPECT_EQ(s.pending(), 8u);  // "info" went
  for (const auto& e : s.entries()) EXPECT_NE(e.message.text, "info");
  s.message("e8", std::nullopt, MessageLevel::error);
  EXPECT_EQ(s.pending(), 8u);  // all errors: the oldest, "e0", went
}

TEST(StatusMessagesTest, NoticesExpireAndHoldingACardPausesEveryTimer) {
  StatusMessages s;
  s.message("short");
  const std::string id = s.entries().front().message.id;
  s.setDragging(id, true);
  // Longer than the three seconds of an info notice, so a timer that ran on during the hold would
  // have expired by now.
  RunLoopFor(std::chrono::milliseconds(3300));
  EXPECT_EQ(Visible(s), std::vector<std::string>{"short"});
  const auto released = ui::Clock::now();
  s.setDragging(id, false);
  ASSERT_TRUE(RunLoopUntil([&] { return Visible(s).empty(); }, std::chrono::seconds(10)));
  // The hold began right after the notice appeared, so nearly all of its three seconds must still
  // be left at the release; 2900 ms allows a small margin.
  EXPECT_GE(ui::Clock::now() - released, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace zelk::app
