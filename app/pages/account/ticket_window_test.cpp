// Support tickets as a user goes through them, in a window on the virtual display over the
// tests' own panel of both kinds: the list with support's unanswered reply marked and the
// badges set, the ticket opened (its mark gone at once), a reply typed and sent and shown in
// the conversation, the badge cleared once the list loads again, a new answer found by the
// list's poll, and the ticket closed after the question; a new ticket made in its dialog; the
// polls resting while the page is hidden. Pictures are kept under shots/.
#include <gtest/gtest.h>

#include <gtkmm/dropdown.h>
#include <gtkmm/textview.h>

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
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

class TicketWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 760);
    TicketUnreadState::instance().reset();
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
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
  // The list opened on the host, once it has loaded and shows ticket 7; null if it did not.
  TicketListPage* OpenList(TicketLinks links) {
    openTicketList(host_->page(), *account_, std::move(links));
    TicketListPage* list = nullptr;
    const bool loaded = WaitUntil(
        [&] {
          list = Find<TicketListPage>(*host_);
          return list && !list->loading() && list->cardOf(7);
        },
        30000);
    return loaded ? list : nullptr;
  }
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
};

TEST_P(TicketWindowTest, AReplyIsSentAndShownAndTheBadgeClears) {
  auto& badges = TicketUnreadState::instance();
  TicketListPage* list = OpenList(
      {.showMessage = [this](const std::string& m) { messages_.push_back(m); }, .listPoll = std::chrono::hours(1)});
  ASSERT_TRUE(list);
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
  ASSERT_TRUE(WaitUntil(
      [&] {
        detail = Find<TicketDetailPage>(*host_);
        return detail && !detail->loading() && detail->replyField();
      },
      30000));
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
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && !badges.hasUnreadReply(); }, 30000))
      << "the badge clears";
  // Support answers again: the list's poll marks it.
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.AddSupportReply(7, "Try node b");
  }
  EXPECT_TRUE(list->polling());
  ui::Spawn(list->pollOnce());  // the timer's tick, without its 15 s
  ASSERT_TRUE(WaitUntil([&] { return list->unread(7) && badges.hasUnreadReply(); }, 30000))
      << "the poll finds the answer";
  // Closed from the list after the question.
  // The poll's repaint made a new button: pressed once it has its place on screen.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Gtk::Button* b = list->closeButtonOf(7);
        return b && b->get_mapped() && b->get_width() > 0;
      },
      30000));
  Pump(300);
  PressOn(*list->closeButtonOf(7));
  // A loaded machine can take its time to show the question.
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Confirm") != nullptr; }, 30000));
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

TEST_P(TicketWindowTest, ANewTicketIsCheckedSentAndListed) {
  TicketListPage* list = OpenList(
      {.showMessage = [this](const std::string& m) { messages_.push_back(m); }, .listPoll = std::chrono::hours(1)});
  ASSERT_TRUE(list);
  Pump(300);
  // Empty fields: each says so, the dialog stays and nothing is sent.
  PressOn(*list->createButton());
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Create") != nullptr; }, 30000));
  EXPECT_TRUE(list->creating());
  EXPECT_FALSE(list->createButton()->get_sensitive()) << "the button waits for the dialog";
  Pump(300);
  PressOn(*ButtonNamed(*host_, "Create"));
  ASSERT_TRUE(WaitUntil([&] { return Shows(ShownTexts(*host_), "Please input the ticket title"); }));
  EXPECT_TRUE(Shows(ShownTexts(*host_), "Please input the ticket content"));
  (void)Draw(*host_, std::string("tickets-new-empty-") + Kind());
  // Cancelled: nothing sent, the button back.
  PressOn(*ButtonNamed(*host_, "Cancel"));
  ASSERT_TRUE(WaitUntil([&] { return !list->creating() && host_->layerCount() == 1; }, 30000));
  EXPECT_TRUE(list->createButton()->get_sensitive());
  // Filled in, the priority high, created: the list shows it. Taps 2 s apart.
  Pump(2100);
  PressOn(*list->createButton());
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Create") != nullptr; }, 30000));
  Pump(300);
  auto* title = Find<Gtk::Entry>(*host_);
  ASSERT_TRUE(title);
  PressOn(*title);
  Type("  Slow nodes ");
  auto* level = Find<Gtk::DropDown>(*host_);
  ASSERT_TRUE(level);
  PressOn(*level);
  Pump(400);
  Press(XK_Down);
  Press(XK_Down);
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return level->get_selected() == 2; }, 10000)) << "chosen with the keyboard";
  auto* content = Find<Gtk::TextView>(*host_);
  ASSERT_TRUE(content);
  PressOn(*content);
  Type("Evening speed is low");
  Pump(300);
  (void)Draw(*host_, std::string("tickets-new-filled-") + Kind());
  PressOn(*ButtonNamed(*host_, "Create"));
  ASSERT_TRUE(WaitUntil([&] { return list->cardOf(100) != nullptr && !list->creating(); }, 30000))
      << "the new ticket is listed: " << ::testing::PrintToString(messages_);
  {
    std::lock_guard lock(panel_->mu);
    ASSERT_EQ(panel_->support.created.size(), 1u);
    EXPECT_EQ(panel_->support.created[0]["subject"], "Slow nodes") << "sent trimmed";
    EXPECT_EQ(panel_->support.created[0]["message"], "Evening speed is low");
    if (Ppanel())
      EXPECT_TRUE(panel_->support.created[0]["level"].is_null()) << "a ppanel takes no level";
    else
      EXPECT_EQ(panel_->support.created[0]["level"], 2);
  }
  EXPECT_TRUE(std::ranges::find(messages_, "Ticket created successfully") != messages_.end());
  EXPECT_TRUE(Shows(ShownTexts(*list), "Slow nodes"));
  Pump(300);
  (void)Draw(*host_, std::string("tickets-new-listed-") + Kind());
}

// The list's poll runs while the page is seen and rests while it is hidden.
TEST_P(TicketWindowTest, PollsRestWhileThePageIsHidden) {
  TicketListPage* list = OpenList({.listPoll = std::chrono::milliseconds(200)});
  ASSERT_TRUE(list);
  auto fetches = [&] {
    std::lock_guard lock(panel_->mu);
    int n = 0;
    for (const auto& r : panel_->requests())
      n += r.find(Ppanel() ? "/v1/public/ticket/list" : "/api/v1/user/ticket/fetch ") != std::string::npos;
    return n;
  };
  const int first = fetches();
  ASSERT_TRUE(WaitUntil([&] { return fetches() >= first + 2; }, 30000)) << "polled while shown";
  EXPECT_TRUE(list->polling());
  host_->set_visible(false);
  EXPECT_FALSE(list->polling());
  Pump(400);  // a poll already on its way may still land
  const int hidden = fetches();
  Pump(1500);
  EXPECT_EQ(fetches(), hidden) << "nothing polled while hidden";
  host_->set_visible(true);
  ASSERT_TRUE(WaitUntil([&] { return list->polling() && fetches() >= hidden + 2; }, 30000))
      << "polled again once shown";
  // A list left empty stays quiet once shown again.
  host_->set_visible(false);
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.tickets = ui::Json::array();
  }
  ASSERT_TRUE(RunSync(list->refresh()));
  host_->set_visible(true);
  Pump(300);
  EXPECT_FALSE(list->polling()) << "an empty list does not poll again on its own";
}

// A poll's answer made before a refresh and delivered after the refresh's answer is dropped:
// the list keeps what the refresh found, and an empty list stays quiet once shown again.
TEST_P(TicketWindowTest, APollOvertakenByARefreshLeavesTheRefreshedList) {
  TicketListPage* list = OpenList({.listPoll = std::chrono::hours(1)});
  ASSERT_TRUE(list);
  {
    std::lock_guard lock(panel_->mu);
    panel_->lateReplyOnce = {
        {Ppanel() ? "/v1/public/ticket/list" : "/api/v1/user/ticket/fetch", std::chrono::milliseconds(1500)}};
  }
  ui::TaskScope polls;
  auto polled = polls.Start(list->pollOnce());
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(panel_->mu);
        return panel_->lateRepliesMade == 1;
      },
      30000))
      << "the poll's answer is made";
  host_->set_visible(false);
  {
    std::lock_guard lock(panel_->mu);
    panel_->support.tickets = ui::Json::array();
  }
  ASSERT_TRUE(RunSync(list->refresh()));
  EXPECT_TRUE(list->tickets().empty());
  ASSERT_TRUE(ui::testing::Wait(polled, std::chrono::seconds(30))) << "the poll's late answer is in";
  EXPECT_TRUE(list->tickets().empty()) << "the poll's older answer is dropped";
  host_->set_visible(true);
  Pump(300);
  EXPECT_FALSE(list->polling());
}

INSTANTIATE_TEST_SUITE_P(BothPanels, TicketWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
