// The notice cards in a real window on a virtual display: where the column stands, what a
// card shows, the action button, a swipe, and a leave that ends with the card gone.
#include "app/widgets/notices/notice_column.h"

#include <string>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/app_state.h"
#include "app/widgets/notices/notice_style.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app::notices {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// A window 900 wide with the column over an empty page, as the shell mounts it.
class NoticeColumnTest : public ::testing::Test {
 protected:
  // The window is really presented because the animations need a frame clock: on an unmapped card
  // a leave would end at once instead of playing.
  void SetUp() override {
    container_.notifier(viewSizeProvider).setValue({900, 600});
    manager_ = std::make_unique<StatusManager>(container_);
    column_ = std::make_unique<NoticeColumn>(container_, *manager_);
    window_ = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 600);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), column_->widget());
    gtk_window_set_child(GTK_WINDOW(window_), overlay);
    gtk_window_present(GTK_WINDOW(window_));
    ASSERT_TRUE(RunLoopUntil([&] { return gtk_widget_get_mapped(column_->widget()); }, 5s));
  }
  // The column goes before the manager because it holds a reference to the manager's messages and
  // clears its listener there. The short loop afterwards lets work that is already queued run out.
  void TearDown() override {
    gtk_window_destroy(GTK_WINDOW(window_));
    column_.reset();
    manager_.reset();
    RunLoopFor(20ms);
  }

  const StatusMessages::Entry& Front() { return manager_->messages().entries().front(); }
  // Returns null when no entry has the text. The pointer leads into the manager's list, so the
  // tests look the entry up again after each step instead of keeping it.
  const StatusMessages::Entry* EntryOf(const std::string& text) {
    for (const auto& e : manager_->messages().entries())
      if (e.message.text == text) return &e;
    return nullptr;
  }
  // False for an id without a card as well as for a card still moving.
  bool Settled(const std::string& id) {
    MessageTransition* t = column_->transition(id);
    return t && !t->motion().running();
  }

  ui::store::Container container_;
  std::unique_ptr<StatusManager> manager_;
  std::unique_ptr<NoticeColumn> column_;
  GtkWidget* window_ = nullptr;
};

TEST_F(NoticeColumnTest, TheColumnStandsTopRightBelowTheCaptionAndCardsEnterNewestOnTop) {
  GtkWidget* column = column_->widget();
  // The first number is the overlay offset, the second kGapBelowOffset; kTopInset adds 0.
  EXPECT_EQ(gtk_widget_get_margin_top(column), 88 + 8);
  EXPECT_EQ(gtk_widget_get_margin_end(column), 4);
  EXPECT_EQ(gtk_widget_get_margin_start(column), 4);
  EXPECT_EQ(gtk_widget_get_halign(column), GTK_ALIGN_END);
  EXPECT_EQ(gtk_widget_get_valign(column), GTK_ALIGN_START);

  ASSERT_TRUE(showNotifier("first"));
  const std::string first = Front().message.id;
  // 400 letters without a space put all the limits to work at once: the width cap, the break
  // inside a word and the line limit. The new entry is at the front, so its id can be read right
  // after the call.
  ASSERT_TRUE(showNotifier(std::string(400, 'x'), MessageLevel::success));
  const std::string second = Front().message.id;
  EXPECT_EQ(column_->CardIds(), (std::vector<std::string>{second, first}));
  ASSERT_TRUE(RunLoopUntil([&] { return Settled(first) && Settled(second); }, 3s));
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(column_->transition(first)->widget()), 1);

  MessageCard* info = column_->card(first);
  // This notice was shown without naming a level, and the style of that level has no icon name, so
  // no image was made.
  EXPECT_EQ(info->content().icon(), nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(info->content().text())), "first");
  GtkWidget* card = info->widget();
  EXPECT_GE(gtk_widget_get_height(card), kCardMinHeight);
  GtkWidget* wide = column_->card(second)->widget();
  EXPECT_LE(gtk_widget_get_width(wide), kCardMaxWidth);
  EXPECT_NE(column_->card(second)->content().icon(), nullptr);
  EXPECT_LE(pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(column_->card(second)->content().text()))),
            kTextLines);
}

TEST_F(NoticeColumnTest, TheActionButtonClosesTheNoticeBeforeItsActionRunsAndTheCardLeaves) {
  // Starts true so that the check after the click fails in both bad cases: the action never ran,
  // or it ran while the notice was still visible.
  bool visibleWhenRun = true;
  manager_->message("Update ready", MessageAction{"Restart", Callback<>([&] { visibleWhenRun = Front().visible; })},
                    MessageLevel::warning);
  const std::string id = Front().message.id;
  ASSERT_TRUE(RunLoopUntil([&] { return Settled(id); }, 3s));
  GtkWidget* button = column_->card(id)->content().actionButton();
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Restart");

  const auto pressed = ui::Clock::now();
  // Signal handlers run inside the emit, so the next three checks need no turn of the main loop.
  g_signal_emit_by_name(button, "clicked");
  EXPECT_FALSE(visibleWhenRun);
  // Closing by button is not a swipe, which selects the 400 ms leave and not the 200 ms one.
  EXPECT_FALSE(Front().swiped);
  EXPECT_FALSE(gtk_widget_get_can_target(column_->transition(id)->widget()));
  ASSERT_TRUE(RunLoopUntil([&] { return column_->CardIds().empty(); }, 3s));
  // The limit is 10 ms under the run's length because the run is measured in frame times and not
  // by this clock.
  EXPECT_GE(ui::Clock::now() - pressed, 390ms);  // the leave runs its 400 ms
  EXPECT_TRUE(manager_->messages().entries().empty());
}

TEST_F(NoticeColumnTest, AHeldCardPausesTheQueueAShortDragReturnsAndASwipeDismisses) {
  for (int i = 1; i <= 4; ++i) manager_->message("n" + std::to_string(i));
  const std::string id = Front().message.id;  // n4, on top
  ASSERT_TRUE(RunLoopUntil([&] { return Settled(id); }, 3s));
  MessageCard* card = column_->card(id);
  // Taken before the drags: both distances are shares of it, and it is compared again once another
  // card has entered.
  const int width = gtk_widget_get_width(card->widget());
  ASSERT_GT(width, 0);

  card->BeginDrag();
  // A fifth of the width is too short to dismiss: a card 300 wide is moved 60 pixels to the left
  // and comes back.
  card->UpdateDrag(-0.2 * width);
  manager_->message("waits");
  manager_->messages().cancelMessage(EntryOf("n1")->message.id);
  EXPECT_EQ(manager_->messages().pending(), 1u);  // a place is free, but a card is held
  card->EndDrag();
  // The way back takes time, so the offset is awaited and not read at once.
  ASSERT_TRUE(RunLoopUntil([&] { return card->offset() == 0; }, 2s));
  EXPECT_EQ(manager_->messages().pending(), 0u);  // let go: the waiting notice enters
  EXPECT_TRUE(EntryOf("n4")->visible);
  EXPECT_EQ(gtk_widget_get_width(card->widget()), width);  // a wider card beside it changes nothing

  card->BeginDrag();
  // Half the width, 150 pixels of 300 and this time to the right, is enough to dismiss the card.
  card->UpdateDrag(0.5 * width);
  card->EndDrag();
  // The entry could already be gone when the condition is checked, so null counts as dismissed
  // here; the assertion after it then requires that the entry is still listed while its place
  // closes.
  ASSERT_TRUE(RunLoopUntil([&] { return !EntryOf("n4") || !EntryOf("n4")->visible; }, 2s))
      << card->offset() << " of " << width << " mapped " << gtk_widget_get_mapped(card->widget());
  ASSERT_NE(EntryOf("n4"), nullptr);
  EXPECT_TRUE(EntryOf("n4")->swiped);
  // The card holds this offset itself. The swipedLeave pose has a slide of 0, so the transition
  // adds no movement of its own.
  EXPECT_EQ(card->offset(), width);  // it stays aside while its place closes
  EXPECT_EQ(column_->transition(id)->motion().run(), NoticeRun::swipedLeave);
  // Of n1 to n4 and the one that waited, n1 was cancelled and n4 swiped: 5 - 2 = 3 cards remain.
  ASSERT_TRUE(RunLoopUntil([&] { return !column_->card(id) && column_->CardIds().size() == 3; }, 2s));
  std::vector<std::string> texts;
  for (const auto& shown : column_->CardIds()) texts.push_back(column_->card(shown)->message().text);
  EXPECT_EQ(texts, (std::vector<std::string>{"waits", "n3", "n2"}));
}

TEST_F(NoticeColumnTest, OffScreenAMoveUnderWayArrivesAndALeaveEndsAtOnce) {
  manager_->message("swiped away");
  manager_->message("expires");
  const std::string swiped = EntryOf("swiped away")->message.id;
  const std::string expires = EntryOf("expires")->message.id;
  ASSERT_TRUE(RunLoopUntil([&] { return Settled(swiped) && Settled(expires); }, 3s));
  MessageCard* card = column_->card(swiped);
  card->BeginDrag();
  // Past the dismissing distance, and to the left, so the other direction is covered too.
  card->UpdateDrag(-0.6 * gtk_widget_get_width(card->widget()));
  card->EndDrag();
  // Hidden with no loop turn since the drag ended, so the card is unmapped while its swipe is
  // still under way. The check that follows also runs without a loop turn: the move has to be
  // completed by the unmapping itself.
  gtk_widget_set_visible(window_, FALSE);
  EXPECT_TRUE(EntryOf("swiped away")->swiped);  // not left held: nothing would ever expire
  // The leave needs no frames here, but the removal is a timer on the main loop, so the loop still
  // has to turn.
  ASSERT_TRUE(RunLoopUntil([&] { return !column_->card(swiped); }, 1s));
  manager_->messages().cancelMessage(expires);
  // 200 ms is half of a played leave of 400 ms, so this passes only if Run() finished the leave at
  // once for the unmapped card.
  ASSERT_TRUE(RunLoopUntil([&] { return column_->CardIds().empty(); }, 200ms));
}

}  // namespace
}  // namespace zelk::app::notices
