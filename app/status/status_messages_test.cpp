// The notice queue: merging, the visible bound, errors first, trimming, paused expiry and
// notices taken back.
#include "app/status/status_messages.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"

namespace zelk::app {
namespace {

using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Gives the texts newest first, in the order of entries(), and leaves out cards that are hidden
// but stay in the list until removeMessage takes them.
std::vector<std::string> Visible(const StatusMessages& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries())
    if (e.visible) out.push_back(e.message.text);
  return out;
}

// Finds hidden entries too, and the newest one when two levels share a text. The reference points
// into entries(), so it holds only until the next change of the list. A missing text throws, which
// fails the test.
const StatusMessages::Entry& EntryOf(const StatusMessages& s, const std::string& text) {
  for (const auto& e : s.entries())
    if (e.message.text == text) return e;
  throw std::runtime_error("no entry " + text);
}

TEST(StatusMessagesTest, DurationsFollowTheLevelAndAnActionHoldsSixSeconds) {
  using std::chrono::seconds;
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::info, false), seconds(3));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::success, false), seconds(3));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::warning, false), seconds(5));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::error, false), seconds(6));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::info, true), seconds(6));
  // The action raises a warning from 5 s to 6 s, while an error already has its 6 s and gains
  // nothing.
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::warning, true), seconds(6));
  EXPECT_EQ(StatusMessages::resolveDuration(MessageLevel::error, true), seconds(6));

  StatusMessages s;
  s.message("with a button", MessageAction{"Retry", {}});
  const CommonMessage& m = s.entries().front().message;
  EXPECT_EQ(m.duration, seconds(6));
  ASSERT_TRUE(m.actionState.has_value());
  EXPECT_EQ(m.actionState->label, "Retry");
  // The id has the form of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(
      std::regex_match(m.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(StatusMessagesTest, OnlyANonEmptyTextIsLoggedAndListenersHearOnlyOfChanges) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the former sink has to be back before the test ends.
  // The checks in between are EXPECTs, which carry on after a failure and still reach the restore.
  auto previous = ui::commonPrint().SetSink([&](ui::PrintLevel, const std::string& line) { lines.push_back(line); });
  StatusMessages s;
  int changes = 0;
  s.SetListener([&](const std::vector<StatusMessages::Entry>&) { ++changes; });
  s.message("");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(changes, 0);
  s.message("ready");
  s.message("ready");  // the same notice again: its card does not change
  ui::commonPrint().SetSink(previous);
  // Both calls are logged although the list changed once: a merged repeat is logged like a new
  // notice.
  EXPECT_EQ(lines, (std::vector<std::string>{"message: ready", "message: ready"}));
  EXPECT_EQ(changes, 1);
}

TEST(StatusMessagesTest, ARepeatMergesIntoTheShownCardAndAnotherLevelIsAnotherNotice) {
  StatusMessages s;
  s.message("saved");
  // Copied, because the next message may replace the entry this id lives in.
  const std::string id = s.entries().front().message.id;
  s.message("saved");
  ASSERT_EQ(s.entries().size(), 1u);
  EXPECT_EQ(s.entries().front().message.id, id);
  s.message("saved", std::nullopt, MessageLevel::warning);
  EXPECT_EQ(s.entries().size(), 2u);
  s.message("");
  EXPECT_EQ(s.entries().size(), 2u);

  // A merge takes the new action and its duration.
  s.message("saved", MessageAction{"Undo", {}});
  ASSERT_EQ(s.entries().size(), 2u);
  // The warning is the newest entry, so back() is the info card. The default level picked it out
  // for the merge, and it kept its id and its place while its duration went from 3 s to 6 s.
  const CommonMessage& merged = s.entries().back().message;
  EXPECT_EQ(merged.id, id);
  ASSERT_TRUE(merged.actionState.has_value());
  EXPECT_EQ(merged.actionState->label, "Undo");
  EXPECT_EQ(merged.duration, std::chrono::seconds(6));
}

TEST(StatusMessagesTest, ARepeatOfAWaitingNoticeIsDroppedAndACancelRemovesAWaitingOne) {
  StatusMessages s;
  // Without a mobile callback the bound is 4, so these take all the places and what follows has to
  // wait.
  for (int i = 1; i <= 4; ++i) s.message("n" + std::to_string(i));
  s.message("late");
  s.message("late");
  EXPECT_EQ(s.pending(), 1u);
  s.message("later");
  EXPECT_EQ(s.pending(), 2u);
  // The cancel frees a place and the oldest waiting notice takes it within the same call: "late"
  // enters, "later" stays and pending() falls from 2 to 1.
  s.cancelMessage(EntryOf(s, "n4").message.id, true);
  EXPECT_FALSE(EntryOf(s, "n4").visible);
  EXPECT_TRUE(EntryOf(s, "n4").swiped);
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"late", "n3", "n2", "n1"}));
  EXPECT_EQ(s.pending(), 1u);
}

// Taken back: the shown card and the waiting notice of that text and level go, one of another
// level stays, and a held card that goes lets the other notices' time run again.
TEST(StatusMessagesTest, ANoticeTakenBackLeavesItsCardAndTheQueue) {
  StatusMessages s;
  s.message("core done", std::nullopt, MessageLevel::error);
  s.message("core done", std::nullopt, MessageLevel::warning);
  // With the two "core done" cards these fill the four places, so both "queued" notices wait.
  for (int i = 1; i <= 2; ++i) s.message("n" + std::to_string(i));
  s.message("queued", std::nullopt, MessageLevel::warning);
  s.message("queued", std::nullopt, MessageLevel::info);
  ASSERT_EQ(s.pending(), 2u);
  s.setDragging(s.entries().back().message.id, true);  // the error, shown first

  // The held card itself goes, so the hold must end with it; otherwise the waiting warning could
  // not enter the freed place at once.
  s.dismiss("core done", MessageLevel::error);
  EXPECT_FALSE(s.entries().back().visible);
  EXPECT_FALSE(s.entries().back().swiped);
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"queued", "n2", "n1", "core done"}));
  EXPECT_EQ(EntryOf(s, "queued").message.level, MessageLevel::warning);
  // Matches the waiting notice only: the shown card has the same text but is a warning, and stays.
  s.dismiss("queued", MessageLevel::info);
  EXPECT_EQ(s.pending(), 0u);
  // The longest time left is the 5 s of a warning, so 10 s is ample once the timers run again.
  ASSERT_TRUE(RunLoopUntil([&] { return Visible(s).empty(); }, std::chrono::seconds(10)))
      << "the notices stayed paused";
}

TEST(StatusMessagesTest, AtMostFourAreShownAndTheFifthWaitsForAPlace) {
  StatusMessages s;
  for (int i = 1; i <= 5; ++i) s.message("n" + std::to_string(i));
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"n4", "n3", "n2", "n1"}));
  EXPECT_EQ(s.pending(), 1u);
  // back() is n1, the oldest card; n5 takes its place before the call returns.
  s.cancelMessage(s.entries().back().message.id);
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"n5", "n4", "n3", "n2"}));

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
  s.removeMessage(s.entries().back().message.id);
  EXPECT_EQ(s.entries().size(), 4u);

  // With nothing but errors shown there is no lesser card to displace, so the fifth waits like any
  // other notice.
  StatusMessages errors;
  for (int i = 1; i <= 5; ++i) errors.message("e" + std::to_string(i), std::nullopt, MessageLevel::error);
  EXPECT_EQ(Visible(errors).size(), 4u);
  EXPECT_EQ(errors.pending(), 1u);
}

TEST(StatusMessagesTest, AFullQueueDropsItsOldestLesserNoticeFirst) {
  StatusMessages s;
  // Errors fill the places so that the errors queued below find no card to displace and have to
  // wait.
  for (int i = 0; i < 4; ++i) s.message("shown" + std::to_string(i), std::nullopt, MessageLevel::error);
  s.message("info", std::nullopt, MessageLevel::info);
  // One info and eight errors are nine notices for the eight places of kMaxPending, so one must
  // go.
  for (int i = 0; i < 8; ++i) s.message("e" + std::to_string(i), std::nullopt, MessageLevel::error);
  EXPECT_EQ(s.pending(), 8u);  // "info" went
  for (const auto& e : s.entries()) EXPECT_NE(e.message.text, "info");
  s.message("e8", std::nullopt, MessageLevel::error);
  EXPECT_EQ(s.pending(), 8u);  // all errors: the oldest, "e0", went
}

TEST(StatusMessagesTest, NoticesExpireAndHoldingACardPausesEveryTimer) {
  StatusMessages s;
  s.message("short");
  s.message("other");
  const std::string id = s.entries().back().message.id;
  s.setDragging(id, true);
  s.setDragging("not held", false);  // only the held card's release counts
  // 3.3 s is past the 3 s of an info notice, so both cards would be gone if holding one did not
  // stop the other's timer too.
  RunLoopFor(std::chrono::milliseconds(3300));
  EXPECT_EQ(Visible(s), (std::vector<std::string>{"other", "short"}));
  s.message("arrives while held");
  EXPECT_EQ(Visible(s).size(), 2u);  // nothing enters while a card is held
  // Taken before the release, so the time measured below cannot come out too short.
  const auto released = ui::Clock::now();
  s.setDragging(id, false);
  EXPECT_EQ(Visible(s).size(), 3u);
  ASSERT_TRUE(RunLoopUntil([&] { return Visible(s).empty(); }, std::chrono::seconds(10)));
  // The card that entered at the release has its own 3 s to run, so the list cannot empty sooner;
  // 100 ms are left as slack.
  EXPECT_GE(ui::Clock::now() - released, std::chrono::milliseconds(2900));
}

TEST(StatusMessagesTest, ARepeatRestartsTheShownNoticesTime) {
  StatusMessages s;
  s.message("again");
  RunLoopFor(std::chrono::milliseconds(2000));
  const auto repeated = ui::Clock::now();
  s.message("again");
  RunLoopFor(std::chrono::milliseconds(1500));  // 3.5 s after the first
  // The first 3 s are over by now, but the time restarted by the repeat has run for 1.5 s only.
  EXPECT_EQ(Visible(s), std::vector<std::string>{"again"});
  ASSERT_TRUE(RunLoopUntil([&] { return Visible(s).empty(); }, std::chrono::seconds(10)));
  EXPECT_GE(ui::Clock::now() - repeated, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace zelk::app
