// The connectivity manager over the real store, with the connectivity changes and the Wi-Fi
// name reader in the test's hands.
#include "app/shell/connectivity_manager/connectivity_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using R = ConnectivityResult;
using Answer = ui::Result<std::optional<std::string>>;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

class ConnectivityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps only the lines about the SSID, so other output cannot disturb the checks on the last
    // line.
    previous_sink_ = ui::commonPrint().SetSink([this](ui::PrintLevel level, const std::string& line) {
      if (line.find("SSID") != std::string::npos) lines_.push_back({level, line});
    });
    manager_ = std::make_unique<ConnectivityManager>(
        store_, changes_.stream(), [this](const std::vector<R>& r) { handed_.push_back(r); },
        [this]() -> ui::Task<Answer> {
          // Each read waits on its own completer, and the copy in the queue completes it. The test
          // thus decides when and in which order the reads are answered, and the queue's length
          // tells how many are open.
          ui::Completer<Answer> reply;
          replies_.push_back(reply);
          co_return co_await reply.future();
        });
  }
  void TearDown() override {
    manager_.reset();
    // The sink writes into this fixture, so the former one is put back before the fixture goes,
    // and after the manager, which may still log.
    ui::commonPrint().SetSink(previous_sink_);
  }
  // Returns once the manager has handed the report on, which proves that the stream delivered it
  // exactly once.
  void Report(std::vector<R> results) {
    const size_t before = handed_.size();
    changes_.Add(std::move(results));
    ASSERT_TRUE(RunLoopUntil([&] { return handed_.size() == before + 1; }, 5s));
  }
  void Exclude(std::vector<std::string> names) {
    store_.notifier(excludeSSIDsProvider).setValue(std::move(names));
    // Gives the store's listener and the update it starts time to run, so that a read, if there is
    // one, is already in the queue.
    RunLoopFor(20ms);
  }
  std::optional<std::string> Ssid() { return store_.read(currentSSIDProvider); }
  // Answers the oldest read still open.
  void AnswerRead(Answer answer) {
    ASSERT_FALSE(replies_.empty());
    // The answer is taken up on the loop, hence the short run before the caller looks at the store
    // or the log.
    replies_.front().Complete(std::move(answer));
    replies_.pop_front();
    RunLoopFor(20ms);
  }

  ui::store::Container store_;
  ui::StreamController<std::vector<R>> changes_{true};
  std::vector<std::vector<R>> handed_;
  std::deque<ui::Completer<Answer>> replies_;
  std::vector<std::pair<ui::PrintLevel, std::string>> lines_;
  ui::CommonPrint::Sink previous_sink_;
  std::unique_ptr<ConnectivityManager> manager_;
};

TEST_F(ConnectivityManagerTest, EveryChangeReachesTheRootButWithoutExclusionsNobodyIsAsked) {
  // The list of exclusions is left empty, so even the two reports with Wi-Fi in them must not open
  // a read.
  for (auto results : {std::vector<R>{R::wifi}, std::vector<R>{R::none}, std::vector<R>{R::wifi, R::vpn}}) {
    Report(results);
    EXPECT_EQ(handed_.back(), results);
  }
  // A read that was wrongly started would be in the queue after this.
  RunLoopFor(20ms);
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(Ssid(), std::nullopt);
}

TEST_F(ConnectivityManagerTest, TheNameIsReadOnWifiWithExclusionsAndDroppedWhenEitherGoes) {
  Exclude({"office"});
  EXPECT_TRUE(replies_.empty());  // not known to be on Wi-Fi yet
  Report({R::wifi});
  AnswerRead(std::optional<std::string>("office"));
  EXPECT_EQ(Ssid(), "office");
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), std::make_pair(ui::PrintLevel::info, std::string("Wi-fi SSID: office")));

  // Leaving Wi-Fi clears the name without a read: the queue stays empty and the store holds none.
  Report({R::ethernet});
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(Ssid(), std::nullopt);

  Report({R::wifi});
  AnswerRead(std::optional<std::string>("office"));
  Exclude({});  // emptied: none at once, without asking
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(Ssid(), std::nullopt);
  Exclude({"office", "cafe"});  // not empty again: read again
  AnswerRead(std::optional<std::string>("cafe"));
  EXPECT_EQ(Ssid(), "cafe");
  Exclude({"office"});  // still not empty: nothing to read
  EXPECT_TRUE(replies_.empty());
}

TEST_F(ConnectivityManagerTest, OnlyTheLastReadStartedIsPublished) {
  Exclude({"office"});
  Report({R::wifi});
  Report({R::wifi, R::vpn});
  // The second report starts a read of its own although the first is still unanswered, so both are
  // open.
  ASSERT_EQ(replies_.size(), 2u);
  // Filling the list took generation 1 and the two reports took 2 and 3. This answer belongs to 2
  // while 3 is current, so it is dropped.
  AnswerRead(std::optional<std::string>("first"));  // overtaken by the second change
  EXPECT_EQ(Ssid(), std::nullopt);
  AnswerRead(std::optional<std::string>("second"));
  EXPECT_EQ(Ssid(), "second");
  // The overtaken name must not turn up in the log either.
  for (const auto& [level, line] : lines_) EXPECT_EQ(line.find("first"), std::string::npos) << line;
}

TEST_F(ConnectivityManagerTest, AFailedReadIsLoggedAndPublishesNone) {
  Exclude({"office"});
  Report({R::wifi});
  AnswerRead(std::optional<std::string>("office"));
  // A name is already in the store when this read fails, which shows that a failure clears the old
  // name instead of keeping it.
  Report({R::wifi, R::vpn});
  AnswerRead(ui::Fail(ui::Error::Io("no system bus")));
  EXPECT_EQ(Ssid(), std::nullopt);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back().first, ui::PrintLevel::warning);
  // Finding the text at position 0 makes this a check of the line's beginning; what follows is the
  // error's own wording.
  EXPECT_EQ(lines_.back().second.rfind("Unable to read the Wi-Fi SSID: ", 0), 0u) << lines_.back().second;
  EXPECT_NE(lines_.back().second.find("no system bus"), std::string::npos);
}

TEST_F(ConnectivityManagerTest, AfterDisposeNothingArrivesOrIsPublished) {
  Exclude({"office"});
  Report({R::wifi});
  manager_->dispose();
  // The read began before the disposal and is still answered; its answer must not reach the store.
  AnswerRead(std::optional<std::string>("office"));
  EXPECT_EQ(Ssid(), std::nullopt);
  // The stream itself is still open, but the manager no longer listens, so only the first report
  // was handed on.
  changes_.Add({R::none});
  RunLoopFor(20ms);
  EXPECT_EQ(handed_.size(), 1u);
}

}  // namespace
}  // namespace zelk::app
