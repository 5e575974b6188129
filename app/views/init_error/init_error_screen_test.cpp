#include "app/views/init_error/init_error_screen.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

// fontconfig keeps its font cache to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zelk::app {
namespace {

// A display for GTK: the one of the session, or a private Xvfb started for this test.
class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY"); d && *d) return Init();
    int fds[2];
    if (::pipe(fds) != 0) Stop("no pipe for Xvfb");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and the line feed apart: the pipe stays open until the whole
    // line is read, or its second write would fail and end it.
    std::string number;
    char c;
    while (true) {
      ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) Stop("Xvfb did not start");
    std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    Init();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  void Init() {
    ::setenv("GSK_RENDERER", "cairo", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check()) Stop("GTK cannot open the display");
  }
  // Without a display nothing here can run: that is a failure, not a skip.
  [[noreturn]] static void Stop(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  }
  pid_t pid_ = -1;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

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
  EXPECT_EQ(screen.ClipboardText(), "=== ERROR ===\nstate error: preferences unreadable\nsecond line\n\n=== STACK TRACE ===\n");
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
