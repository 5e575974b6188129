// The input dialog in a real window on a virtual display: typing into the hidden field, the
// length limit, validation while typing or on Confirm, and the ways it closes.
#include "app/widgets/dialogs/input_dialog_view.h"

#include <string>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

bool NotEmpty(std::string_view text) { return !text.empty(); }

// Gives each test a mapped parent window and drives the dialog through its real widgets. Handlers
// run inside the emitting call, so the invalid mark and closed() can be checked right after it,
// while results and window changes are awaited on the main loop.
class InputDialogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(parent_), 680, 580);
    gtk_window_present(GTK_WINDOW(parent_));
    ASSERT_TRUE(RunLoopUntil([&] { return gtk_widget_get_mapped(parent_); }, 5s));
  }
  void TearDown() override {
    // The test that destroys the parent itself sets parent_ to null, so the window is not
    // destroyed twice.
    if (parent_) gtk_window_destroy(GTK_WINDOW(parent_));
    RunLoopFor(20ms);
  }

  std::shared_ptr<InputDialogView> Open(InputDialog dialog, bool dismissible = true) {
    auto view = InputDialogView::Show(GTK_WINDOW(parent_), std::move(dialog), dismissible);
    EXPECT_TRUE(RunLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->window())); }, 5s));
    return view;
  }
  // As typing does: at the cursor, through the entry's buffer and its limit.
  static void Type(InputDialogView& view, const std::string& text) {
    GtkEditable* e = GTK_EDITABLE(view.entry());
    // The position goes in as the place to insert and comes out behind what was inserted; moving
    // the cursor there makes a second call append. Typing "s3" moves it from 0 to 2, and "cr'et
    // pass" goes on from there to 12.
    int at = gtk_editable_get_position(e);
    gtk_editable_insert_text(e, text.c_str(), -1, &at);
    gtk_editable_set_position(e, at);
  }
  static void Erase(InputDialogView& view) { gtk_editable_delete_text(GTK_EDITABLE(view.entry()), 0, -1); }
  static std::string Text(InputDialogView& view) { return gtk_editable_get_text(GTK_EDITABLE(view.entry())); }
  static void Click(GtkWidget* button) { g_signal_emit_by_name(button, "clicked"); }

  GtkWidget* parent_ = nullptr;
};

TEST_F(InputDialogViewTest, AHiddenFieldTakesTheTypedTextAndConfirmGivesIt) {
  auto view = Open({.title = "Please enter the admin password", .obscure = true});
  GtkWindow* window = view->window();
  EXPECT_STREQ(gtk_window_get_title(window), "Please enter the admin password");
  EXPECT_TRUE(gtk_window_get_modal(window));
  EXPECT_EQ(gtk_window_get_transient_for(window), GTK_WINDOW(parent_));
  EXPECT_FALSE(gtk_entry_get_visibility(view->entry()));
  EXPECT_EQ(gtk_entry_get_input_purpose(view->entry()), GTK_INPUT_PURPOSE_PASSWORD);
  EXPECT_TRUE(GTK_IS_PASSWORD_ENTRY_BUFFER(gtk_entry_get_buffer(view->entry())));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(view->cancelButton())), "Cancel");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(view->confirmButton())), "Confirm");
  EXPECT_EQ(Text(*view), "");

  Type(*view, "s3");
  Type(*view, "cr'et pass");
  EXPECT_EQ(Text(*view), "s3cr'et pass");
  GtkWidget* gone = GTK_WIDGET(window);
  // GObject sets gone to null when the window object goes away, so its end can be observed without
  // holding a reference that would prevent it.
  g_object_add_weak_pointer(G_OBJECT(gone), reinterpret_cast<gpointer*>(&gone));
  Click(view->confirmButton());
  auto text = Wait(view->result(), 5s);
  ASSERT_TRUE(text);
  // Two levels: the outer value says that the future completed in time, the inner one is the
  // answer itself.
  EXPECT_EQ(*text, std::optional<std::string>("s3cr'et pass"));
  EXPECT_TRUE(view->closed());
  EXPECT_TRUE(RunLoopUntil([&] { return gone == nullptr; }, 5s)) << "the dialog's window is destroyed";
}

TEST_F(InputDialogViewTest, TheLimitStopsTypingAndPastingAtItsCountOfCharacters) {
  auto view = Open({.obscure = true, .maxLength = 512});
  Type(*view, std::string(600, 'x'));
  EXPECT_EQ(Text(*view), std::string(512, 'x'));
  Type(*view, "y");
  EXPECT_EQ(Text(*view), std::string(512, 'x'));
  Erase(*view);
  std::string wide;
  // The limit counts characters, not bytes: each of these takes 3 bytes in UTF-8, so 512 of the
  // 513 are kept and the confirmed string is 512 * 3 = 1536 bytes long.
  for (int i = 0; i < 513; ++i) wide += "密";
  Type(*view, wide);
  EXPECT_EQ(g_utf8_strlen(Text(*view).c_str(), -1), 512);
  Click(view->confirmButton());
  auto text = Wait(view->result(), 5s);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->size(), 512u * 3);

  // Build sets the limit before the initial text, so the entry's buffer cuts the 20 characters to
  // 8.
  auto seeded = Open({.value = std::string(20, 'v'), .maxLength = 8});
  EXPECT_EQ(Text(*seeded), std::string(8, 'v')) << "the initial text is held to the limit too";
  Click(seeded->cancelButton());
}

TEST_F(InputDialogViewTest, ValidationWhileTypingMarksTheFieldAndHoldsConfirmBack) {
  auto view = Open({.obscure = true, .validateWhileTyping = true, .validator = NotEmpty});
  // Build puts in the initial text before it connects the changed handler, so an empty field that
  // NotEmpty would reject opens unmarked.
  EXPECT_FALSE(view->showsInvalid()) << "nothing is marked before the user types";
  Type(*view, "a");
  EXPECT_FALSE(view->showsInvalid());
  Erase(*view);
  EXPECT_TRUE(view->showsInvalid());
  Click(view->confirmButton());
  RunLoopFor(30ms);
  EXPECT_FALSE(view->result().IsDone()) << "an invalid text is not confirmed";
  EXPECT_FALSE(view->closed());
  Type(*view, "pw");
  EXPECT_FALSE(view->showsInvalid());
  g_signal_emit_by_name(view->entry(), "activate");  // Enter
  auto text = Wait(view->result(), 5s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::optional<std::string>("pw"));
}

TEST_F(InputDialogViewTest, WithoutLiveValidationTheFieldIsCheckedOnConfirm) {
  auto view = Open({.validator = NotEmpty});
  Type(*view, "a");
  Erase(*view);
  // The changed handler ran on the erase but does nothing unless validateWhileTyping is set, so
  // the mark waits for Confirm.
  EXPECT_FALSE(view->showsInvalid());
  Click(view->confirmButton());
  EXPECT_TRUE(view->showsInvalid());
  EXPECT_FALSE(view->closed());
  // Cancel skips the validator, so an invalid text cannot keep the user in the dialog.
  Click(view->cancelButton());
  auto none = Wait(view->result(), 5s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(InputDialogViewTest, CancelClosingAndALostParentGiveNone) {
  auto cancelled = Open({.value = "typed"});
  Click(cancelled->cancelButton());
  auto none = Wait(cancelled->result(), 5s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto closed = Open({.value = "typed"});
  // Closing raises close-request, whose handler answers with none and returns FALSE, and GTK then
  // destroys the window.
  gtk_window_close(closed->window());
  none = Wait(closed->result(), 5s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto held = Open({.value = "typed"}, /*dismissible=*/false);
  EXPECT_FALSE(gtk_window_get_deletable(held->window()));
  // Here the handler returns TRUE, which stops the close and leaves the dialog unanswered.
  gtk_window_close(held->window());
  RunLoopFor(30ms);
  EXPECT_FALSE(held->closed()) << "a dialog that is not dismissible stays until Cancel or Confirm";
  Click(held->confirmButton());
  auto typed = Wait(held->result(), 5s);
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, std::optional<std::string>("typed"));

  // Nobody keeps the view: the window does, and its end answers.
  auto orphan = InputDialogView::Show(GTK_WINDOW(parent_), {.value = "typed"}, true)->result();
  // The dialog is destroyed with its parent, which releases the last shared_ptr to the view; the
  // view's destructor then completes the future with none.
  gtk_window_destroy(GTK_WINDOW(parent_));
  parent_ = nullptr;
  none = Wait(orphan, 5s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace zelk::app
