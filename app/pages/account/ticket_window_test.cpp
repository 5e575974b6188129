// Support tickets as a user goes through them, in a window on the virtual display over the
// tests' own panel of both kinds: the list with support's unanswered reply marked and the
// badges set, the ticket opened (its mark gone at once), a reply typed and sent and shown in
// the conversation, the badge cleared once the list loads again, a new answer found by the
// list's poll, and the ticket closed after the question; a new ticket made in its dialog; the
// polls resting while the page is hidden, and a poll's answer that a later request's overtook or
// that came after the page was hidden left out. Pictures are kept under shots/.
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
  // Ticket 7's conversation opened from the list's card, once it shows; null if it did not.
  TicketDetailPage* OpenTicket7(TicketListPage& list) {
    Pump(400);  // the card has its place on screen
    PressOn(*list.cardOf(7));
    TicketDetailPage* detail = nullptr;
    const bool shown = WaitUntil(
        [&] {
          detail = Find<TicketDetailPage>(*host_);
          return detail && !detail->loading() && detail->replyField();
        },
        30000);
    return shown ? detail : nullptr;
  }
  std::string ListPath() const { return Ppanel() ? "/v1/public/ticket/list" : "/api/v1/user/ticket/fetch"; }
  std::string DetailPath() const { return Ppanel() ? "/v1/public/ticket/detail" : "/api/v1/user/ticket/fetch"; }
  // Starts the poll on `polls` (its end in `polled`) with the panel's answer to it made at once
  // and sent `late` afterwards; true once that answer is made.
  bool StartPollAnsweredLate(ui::TaskScope& polls, ui::Future<ui::Unit>& polled, ui::Task<void> poll,
                             const std::string& path, std::chrono::milliseconds late) {
    {
      std::lock_guard lock(panel_->mu);
      panel_->lateReplyOnce = {{path, late}};
    }
    polled = polls.Start(std::move(poll));
    return WaitUntil(
        [&] {
          std::lock_guard lock(panel_->mu);
          return panel_->lateRepliesMade == 1;
        },
        30000);
  }
  // Waits for the timer's next request of the path, whose answer the panel makes 3 s later (and
  // so every later one, until the test clears slowReplies), changes the panel's tickets meanwhile
  // and hides the page before that answer is sent.
  void HideWhileAPollIsOut(const std::string& path, const std::function<void()>& change) {
    auto sent = [&] {
      size_t n = 0;
      for (const auto& r : panel_->requests()) {
        const std::string target = app::testing::RequestTarget(r);
        n += target.substr(0, target.find('?')).ends_with(path);
      }
      return n;
    };
    size_t before = 0;
    {
      std::lock_guard lock(panel_->mu);
      panel_->slowReplies = {{path, std::chrono::milliseconds(3000)}};
      before = sent();
    }
    ASSERT_TRUE(WaitUntil([&] { return sent() > before; }, 30000)) << "a poll is sent";
    {
      std::lock_guard lock(panel_->mu);
      change();
    }
    host_->set_visible(false);
  }
  void AnswerAtOnce() {
    std::lock_guard lock(panel_->mu);
    panel_->slowReplies.clear();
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
  ui::TaskScope polls;
  ui::Future<ui::Unit> polled;
  ASSERT_TRUE(StartPollAnsweredLate(polls, polled, list->pollOnce(), ListPath(), std::chrono::milliseconds(1500)))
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

// A reply's own fetch answers first and a poll sent before the reply answers after it, with the
// ticket as it was before the reply: the page keeps the ticket with the reply.
TEST_P(TicketWindowTest, APollOvertakenByAReplyLeavesTheReplyInTheTicket) {
  TicketListPage* list = OpenList({.listPoll = std::chrono::hours(1), .detailPoll = std::chrono::hours(1)});
  ASSERT_TRUE(list);
  TicketDetailPage* detail = OpenTicket7(*list);
  ASSERT_TRUE(detail);
  ui::TaskScope polls;
  ui::Future<ui::Unit> polled;
  ASSERT_TRUE(StartPollAnsweredLate(polls, polled, detail->pollOnce(), DetailPath(), std::chrono::milliseconds(15000)))
      << "the poll's answer is made";
  PressOn(*detail->replyField());
  Type("Node a in Tokyo");
  PressOn(*detail->sendButton());
  ASSERT_TRUE(WaitUntil([&] { return Shows(ShownTexts(*detail), "Node a in Tokyo"); }, 30000));
  ASSERT_FALSE(polled.IsDone()) << "the poll's answer came before the reply's: nothing overtook it";
  ASSERT_TRUE(ui::testing::Wait(polled, std::chrono::seconds(45))) << "the poll's late answer is in";
  ASSERT_TRUE(detail->ticket() && detail->ticket()->messages());
  EXPECT_TRUE(std::ranges::any_of(*detail->ticket()->messages(), [](const TicketMessage& m) {
    return m.message == "Node a in Tokyo";
  })) << "the poll's older answer replaced the ticket";
  Pump(300);
  EXPECT_TRUE(Shows(ShownTexts(*detail), "Node a in Tokyo"));
}

// A poll still out when the page is hidden finds the poller no longer wants it: its answer
// leaves the page as it was, and once the page is seen again the next poll's answer is taken.
TEST_P(TicketWindowTest, APollAnsweredAfterThePageWasHiddenChangesNothing) {
  TicketListPage* list = OpenList({.listPoll = std::chrono::milliseconds(200)});
  ASSERT_TRUE(list);
  HideWhileAPollIsOut(ListPath(), [&] { panel_->support.tickets = ui::Json::array(); });
  ASSERT_TRUE(WaitUntil([&] { return !list->pollRunning(); }, 30000)) << "the poll's answer is in";
  EXPECT_FALSE(list->tickets().empty()) << "the hidden list took the answer of a poll it no longer wanted";
  AnswerAtOnce();
  host_->set_visible(true);
  ASSERT_TRUE(WaitUntil([&] { return list->tickets().empty(); }, 30000)) << "seen again, the list polls and takes it";
}

TEST_P(TicketWindowTest, ADetailPollAnsweredAfterThePageWasHiddenChangesNothing) {
  TicketListPage* list = OpenList({.listPoll = std::chrono::hours(1), .detailPoll = std::chrono::milliseconds(200)});
  ASSERT_TRUE(list);
  TicketDetailPage* detail = OpenTicket7(*list);
  ASSERT_TRUE(detail && detail->polling());
  auto answered = [&] {
    const auto& messages = detail->ticket()->messages();
    return messages && std::ranges::any_of(*messages, [](const TicketMessage& m) { return m.message == "Try node b"; });
  };
  HideWhileAPollIsOut(DetailPath(), [&] { panel_->support.AddSupportReply(7, "Try node b"); });
  ASSERT_TRUE(WaitUntil([&] { return !detail->pollRunning(); }, 30000)) << "the poll's answer is in";
  EXPECT_FALSE(answered()) << "the hidden ticket took the answer of a poll it no longer wanted";
  AnswerAtOnce();
  host_->set_visible(true);
  ASSERT_TRUE(WaitUntil(answered, 30000)) << "seen again, the ticket polls and takes it";
}

INSTANTIATE_TEST_SUITE_P(BothPanels, TicketWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
