// Support tickets as a user goes through them, in a window on the virtual display over the
// tests' own panel of both kinds: the list with support's unanswered reply marked and the
// badges set, the ticket opened (its mark gone at once), a reply typed and sent and shown in
// the conversation, the badge cleared once the list loads again, a new answer found by the
// list's poll, and the ticket closed after the question. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include "app/pages/account/ticket_pages.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using account::testing::ButtonNamed;
using account::testing::Find;
using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::Shows;
using pages::testing::ShownTexts;
using pages::testing::WaitUntil;
using ui::testing::RunSync;



class TicketWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 760);
    TicketUnreadState::instance().reset();
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn = RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60)).value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    host_ = std::make_unique<widgets::ModalHost>(*Gtk::make_managed<Gtk::Box>());
    Show(*host_);
  }
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    PageWindowTest::TearDown();
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
};

TEST_P(TicketWindowTest, AReplyIsSentAndShownAndTheBadgeClears) {
  auto& badges = TicketUnreadState::instance();
  openTicketList(host_->page(), *account_,
                 {.showMessage = [this](const std::string& m) { messages_.push_back(m); }, .listPoll = std::chrono::hours(1)});
  TicketListPage* list = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    list = Find<TicketListPage>(*host_);
    return list && !list->loading() && list->cardOf(7);
  }, 30000));
  Pump(400);
  EXPECT_TRUE(list->unread(7)) << "support's answer waits";
  EXPECT_FALSE(list->unread(8));
  EXPECT_TRUE(badges.hasUnreadReply());
  EXPECT_EQ(badges.openTicketCount(), 1);
  EXPECT_TRUE(list->closeButtonOf(7));
  EXPECT_FALSE(list->closeButtonOf(8)) << "a closed ticket shows its status instead";
  EXPECT_TRUE(Shows(ShownTexts(*list), "Closed"));
  (void)Draw(*host_, std::string("tickets-list-") + Kind());
  // Opened: the mark goes at once; the conversation shows.
  PressOn(*list->cardOf(7));
  EXPECT_FALSE(list->unread(7));
  TicketDetailPage* detail = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    detail = Find<TicketDetailPage>(*host_);
    return detail && !detail->loading() && detail->replyField();
  }, 30000));
  Pump(400);
  EXPECT_TRUE(detail->polling());
  auto texts = ShownTexts(*detail);
  EXPECT_TRUE(Shows(texts, "Nothing connects since today"));
  EXPECT_TRUE(Shows(texts, "Which node do you use?"));
  // Blanks send nothing; the reply typed and sent shows in the conversation.
  PressOn(*detail->replyField());
  Type("Node a in Tokyo");
  PressOn(*detail->sendButton());
  ASSERT_TRUE(WaitUntil([&] { return Shows(ShownTexts(*detail), "Node a in Tokyo"); }, 30000));
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_EQ(panel_->support.replies, 1);
  }
  EXPECT_TRUE(detail->replyField() && detail->replyField()->get_text().empty()) << "the field empties after the reply";
  Pump(300);
  (void)Draw(*host_, std::string("tickets-detail-") + Kind());
  // Back to the list: it loads again and the badge clears.
  host_->dismissTop();
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && !badges.hasUnreadReply(); }, 30000)) << "the badge clears";
  // Support answers again: the list's poll marks it.
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.answer(7, "Try node b");
  }
  EXPECT_TRUE(list->polling());
  ui::Spawn(list->pollOnce());  // the timer's tick, without its 15 s
  ASSERT_TRUE(WaitUntil([&] { return list->unread(7) && badges.hasUnreadReply(); }, 30000)) << "the poll finds the answer";
  // Closed from the list after the question.
  ASSERT_TRUE(WaitUntil([&] { return list->closeButtonOf(7) != nullptr; }));
  PressOn(*list->closeButtonOf(7));
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Confirm") != nullptr; }));
  Pump(300);
  PressOn(*ButtonNamed(*host_, "Confirm"));
  ASSERT_TRUE(WaitUntil([&] { return !list->closeButtonOf(7) && !list->unread(7) && !list->loading(); }, 30000));
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_EQ(panel_->support.closes, 1);
  }
  EXPECT_EQ(badges.openTicketCount(), 0);
  EXPECT_FALSE(badges.hasUnreadReply());
  EXPECT_TRUE(std::ranges::find(messages_, "Ticket closed") != messages_.end());
}

INSTANTIATE_TEST_SUITE_P(BothPanels, TicketWindowTest, ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel),
                         [](const auto& info) { return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel"; });

}  // namespace
}  // namespace zelk::app::account
