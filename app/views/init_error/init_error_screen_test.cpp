#include "app/views/init_error/init_error_screen.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

void Spin(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadClipboard(GtkWidget* widget) {
  struct Read {
    std::string text;
    bool done = false;
  } read;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget), nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Read*>(data);
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), res, nullptr);
        if (text) r->text = text;
        g_free(text);
        r->done = true;
      },
      &read);
  for (int i = 0; i < 400 && !read.done; ++i) Spin(std::chrono::milliseconds(5));
  return read.text;
}

// A window of the screen alone, shown.
GtkWidget* Shown(InitErrorScreen& screen) {
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), screen.widget());
  gtk_window_present(GTK_WINDOW(window));
  Spin(std::chrono::milliseconds(100));
  return window;
}

TEST(InitErrorScreen, TheCopyButtonPutsBothSectionsOnTheClipboardAndConfirms) {
  InitErrorScreen screen("state error: preferences unreadable\nsecond line", "");
  GtkWidget* window = Shown(screen);
  EXPECT_EQ(screen.ClipboardText(),
            "=== ERROR ===\nstate error: preferences unreadable\nsecond line\n\n=== STACK TRACE ===\n");
  EXPECT_EQ(screen.ConfirmationText(), "");
  screen.CopyToClipboard();
  EXPECT_EQ(ReadClipboard(screen.widget()), screen.ClipboardText());
  EXPECT_EQ(screen.ConfirmationText(), "Error details copied to clipboard");
  Spin(std::chrono::milliseconds(1500));
  screen.CopyToClipboard();  // a second press shows it for its own 2 s
  Spin(std::chrono::milliseconds(1000));
  EXPECT_EQ(screen.ConfirmationText(), "Error details copied to clipboard");
  Spin(std::chrono::milliseconds(1300));
  EXPECT_EQ(screen.ConfirmationText(), "");
  gtk_window_destroy(GTK_WINDOW(window));
  Spin(std::chrono::milliseconds(20));
}

// The labels of the widget's tree that have a part of their text selected.
int SelectedLabels(GtkWidget* widget) {
  int n = 0, start = 0, end = 0;
  if (GTK_IS_LABEL(widget) && gtk_label_get_selection_bounds(GTK_LABEL(widget), &start, &end)) ++n;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    n += SelectedLabels(child);
  return n;
}

TEST(InitErrorScreen, OpensWithTheCopyButtonFocusedAndNoTextSelected) {
  InitErrorScreen screen("state error: preferences unreadable", "#0 main");
  GtkWidget* window = Shown(screen);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  ASSERT_TRUE(focus && GTK_IS_BUTTON(focus)) << (focus ? G_OBJECT_TYPE_NAME(focus) : "no focus");
  EXPECT_EQ(SelectedLabels(window), 0);
  // The focused widget is the one action: activating it (as Enter or Space does) copies.
  // A button activated by a key shows itself pressed for a moment before it reports the click.
  gtk_widget_activate(focus);
  Spin(std::chrono::milliseconds(500));
  EXPECT_EQ(screen.ConfirmationText(), "Error details copied to clipboard");
  // The texts are still reached by Tab.
  ASSERT_TRUE(gtk_widget_child_focus(window, GTK_DIR_TAB_FORWARD));
  focus = gtk_window_get_focus(GTK_WINDOW(window));
  EXPECT_TRUE(focus && GTK_IS_LABEL(focus) && gtk_label_get_selectable(GTK_LABEL(focus)));
  gtk_window_destroy(GTK_WINDOW(window));
  Spin(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace zelk::app
