// Test support: GTK on a display for tests that show real windows. The session's display
// when there is one, else an Xvfb of the test's own on a free display, which it reports ready on a
// pipe, and which ends with the test program however that ends. A test file registers it by
// including display_test_setup.h, which does so once per test program however many of its files
// include it.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zelk::app::testing {

class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* session = std::getenv("DISPLAY");
    if (!session || !*session) StartXvfb();
    ::setenv("GSK_RENDERER", "cairo", 1);
    // No GL at all: where Mesa's software driver is installed, GDK would load it to probe for
    // GL and the driver leaves allocations behind that the leak checker reports.
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check()) Abort("GTK cannot open the display");
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    // The connection goes before the server: a library that still holds it at exit (the web
    // view's) would otherwise meet a broken connection, and Xlib then exits with status 1.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // The display server this started; 0 on the session's display.
  GPid server() const { return pid_; }

  // Starts a display server of the program's own and points DISPLAY at it. Each try asks for a
  // number of its own, drawn at random well above the ones desktops use: a server that is still
  // shutting down on a number just freed can remove a new server's socket, so tests that start
  // side by side do better not to share low numbers.
  void StartXvfb() {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(1000, 59999);
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::string display = ":" + std::to_string(pick(seed));
      if (TryXvfb(display)) {
        ::setenv("DISPLAY", display.c_str(), 1);
        return;
      }
    }
    Abort("Xvfb did not start");
  }

 private:
  // True once the server on this display is ready; a number in use ends the server at once.
  bool TryXvfb(const std::string& display) {
    const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", "1",   "-screen",
                          "0",    "1280x800x24",   "-nolisten",  "tcp", nullptr};
    int out = -1;
    GError* error = nullptr;
    // The server ends with this thread, the main one: a test that aborts, crashes or is killed
    // at its time limit never runs TearDown, and its server would stay up for good.
    static pid_t parent;
    parent = ::getpid();
    GSpawnChildSetupFunc endWithParent = [](gpointer) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);  // the parent went before the request took
    };
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), endWithParent,
            nullptr, &pid_, nullptr, &out, nullptr, &error))
      Abort(error ? error->message : "Xvfb did not start");
    GIOChannel* channel = g_io_channel_unix_new(out);
    g_io_channel_set_close_on_unref(channel, TRUE);
    gchar* line = nullptr;
    // The whole line before the pipe closes: Xvfb writes the number and the line feed apart.
    g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    g_io_channel_unref(channel);
    std::string number = line ? g_strstrip(line) : "";
    g_free(line);
    if (!number.empty()) return true;
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return false;
  }
  // Without a display nothing can run: that is a failure, not a skip.
  [[noreturn]] static void Abort(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  }
  GPid pid_ = 0;
};

}  // namespace zelk::app::testing
