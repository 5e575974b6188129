// A test program's own display server ends with the program however the program ends: one that
// aborts never reaches the environment's TearDown.
#include "app/widgets/testing/virtual_display_testing.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::app::testing {
namespace {

// Whether the process is still there and not just waiting to be reaped.
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string number, name, state;
  if (!(stat >> number >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(VirtualDisplayDeathTest, ItsServerEndsWithAProgramThatAborts) {
  // The death test's child runs this body again as a program of its own: it takes the parent's
  // file from the environment.
  if (!std::getenv("ZELK_DISPLAY_SERVER_FILE")) {
    const std::string name = ::testing::TempDir() + "/virtual_display_server_" + std::to_string(::getpid());
    ::setenv("ZELK_DISPLAY_SERVER_FILE", name.c_str(), 1);
  }
  const std::string pidFile = std::getenv("ZELK_DISPLAY_SERVER_FILE");
  std::remove(pidFile.c_str());
  EXPECT_DEATH(
      {
        ::unsetenv("DISPLAY");
        VirtualDisplay display;
        display.StartXvfb();
        std::ofstream(pidFile) << display.server() << "\n";
        std::abort();
      },
      "");
  pid_t server = 0;
  std::ifstream(pidFile) >> server;
  std::remove(pidFile.c_str());
  ::unsetenv("ZELK_DISPLAY_SERVER_FILE");
  ASSERT_GT(server, 0) << "the aborting program started no server";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Runs(server) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool left = Runs(server);
  if (left) ::kill(server, SIGTERM);  // the test's own leftover, not a session's
  EXPECT_FALSE(left) << "the display server outlived the program that started it";
}

}  // namespace
}  // namespace zelk::app::testing
