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

TEST(InitErrorScreen, TheCopyButtonPutsBothSectionsOnTheClipboardAndConfirms) {
  InitErrorScreen screen("state error: preferences unreadable\nsecond line", "");
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), screen.widget());
  gtk_window_present(GTK_WINDOW(window));
  Spin(std::chrono::milliseconds(100));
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

}  // namespace
}  // namespace zelk::app
