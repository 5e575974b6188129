/*
 * Checks the restart, upgrade and UI download handlers, including a real process replacement. The
 * replacement cases are death tests, so a child process is replaced while the test runner carries
 * on. The child reports through files in a shared directory: a shell script in the role of the new
 * kernel writes its arguments, and the shutdown callback leaves a marker. The handler cases run in
 * the test process with stub services and do not call AfterFlush, which would replace the test
 * program itself.
 */
#include "kernel/hub/route/restart_routes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/common/testing/run_task.h"

namespace zelk::route {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the comparison that uses it fails instead
// of this helper throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RestartTest : public ::testing::Test {
 protected:
  // A death test runs the test again in a new process, which finds the directory of the one
  // that started it in the environment.
  void SetUp() override {
    // This style starts the test binary afresh with --gtest_internal_run_death_test on its command
    // line, the flag that the replacement test looks for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      return;
    }
    // The pid keeps parallel runs apart. A child has a different pid and could not work out this
    // name, hence the variable.
    dir_ = fs::temp_directory_path() / ("restart-routes-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv(kDirVariable, dir_.c_str(), 1);
    owner_ = true;
  }
  void TearDown() override {
    // A child that inherited the directory must leave it in place, because the parent still has to
    // look at the files in it.
    if (!owner_) return;
    ::unsetenv(kDirVariable);
    fs::remove_all(dir_);
  }
  static constexpr const char* kDirVariable = "ZELK_RESTART_TEST_DIR";
  fs::path dir_;
  bool owner_ = false;
};

TEST_F(RestartTest, ExecutablePathIsTheRunningBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path), fs::canonical("/proc/self/exe"));
  auto args = ProcessArguments();
  ASSERT_FALSE(args.empty());
}

// The new image gets this process's arguments and environment and none of its descriptors;
// the kernel was shut down before.
TEST_F(RestartTest, ReplacesTheProcessAfterTheShutdown) {
  const fs::path script = dir_ / "core";
  const fs::path out = dir_ / "args";
  const fs::path marker = dir_ / "shut-down";
  // The script exits with 7 only if the descriptor is closed. Both variables reach it through the
  // environment alone: without LEAKED_FD the tested path would be /proc/self/fd/ itself, which
  // exists, and the status would be 8.
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$RESTART_OUT\"\n"
                           "[ -e /proc/self/fd/$LEAKED_FD ] && exit 8\n"
                           "exit 7\n";
  // execve needs the execute permission, which a file made by ofstream lacks. The temporary stream
  // above has closed the script by now, as a file open for writing cannot be executed.
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EXIT(
      {
        const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
        ::setenv("LEAKED_FD", std::to_string(fd).c_str(), 1);
        ::setenv("RESTART_OUT", out.c_str(), 1);
        restartExecutable([&] { std::ofstream(marker) << "1"; }, script.string());
      },
      ::testing::ExitedWithCode(7), "");
  // The callback ran in the child, where a changed variable would be lost to this process; a file
  // is not.
  EXPECT_TRUE(fs::exists(marker));
  // Finding the flag in the script's output shows that the child's own command line was passed on.
  EXPECT_NE(Slurp(out).find("--gtest_internal_run_death_test"), std::string::npos) << Slurp(out);
}

TEST_F(RestartTest, AFailedReplacementEndsTheProcessWithStatusOne) {
  const fs::path marker = dir_ / "shut-down";
  EXPECT_EXIT(restartExecutable([&] { std::ofstream(marker) << "1"; }, (dir_ / "missing").string()),
              ::testing::ExitedWithCode(1), "");
  // The shutdown comes before execve, so the marker is there even though the replacement failed.
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RestartTest, RestartAnswersOkAndWaitsForTheFlush) {
  bool shutdown = false;
  MaintenanceServices services;
  services.Shutdown = [&] { shutdown = true; };
  auto r = restart(services);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(r.Body), (nlohmann::ordered_json{{"status", "ok"}}));
  EXPECT_TRUE(r.AfterFlush);
  // restart only packs the shutdown into AfterFlush, which this test leaves uncalled.
  EXPECT_FALSE(shutdown);
}

TEST_F(RestartTest, UpgradeRunsTheUpdaterOnTheOwnExecutable) {
  std::vector<std::tuple<std::string, std::string, bool>> calls;
  // The stub below fails with this text while it is set and succeeds after the reset, so one stub
  // serves both halves.
  std::optional<std::string> failure = "updater: no such channel";
  MaintenanceServices services;
  services.UpdateCore = [&](std::string exe, std::string channel, bool force) -> web::Task<Result<void>> {
    calls.emplace_back(exe, channel, force);
    if (failure) co_return Fail(Error(*failure));
    co_return Result<void>{};
  };
  auto failed = zelk::testing::RunTask([&] { return upgradeCore(services, "beta", "true"); });
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(failed.Body).at("message"), "updater: no such channel");
  EXPECT_FALSE(failed.AfterFlush);

  failure.reset();
  // "TRUE" differs from "true", so the updater gets force as false; the empty channel is handed on
  // as it is.
  auto ok = zelk::testing::RunTask([&] { return upgradeCore(services, "", "TRUE"); });
  EXPECT_EQ(ok.Status, 200);
  EXPECT_TRUE(ok.AfterFlush);
  const std::string exe = *ExecutablePath();
  EXPECT_EQ(calls, (std::vector<std::tuple<std::string, std::string, bool>>{{exe, "beta", true}, {exe, "", false}}));
}

TEST_F(RestartTest, UiDownloadFailureIsA500WithItsText) {
  MaintenanceServices services;
  services.DownloadUI = []() -> web::Task<Result<void>> { co_return Fail(Error("can't download file: 404")); };
  auto failed = zelk::testing::RunTask([&] { return updateUI(services); });
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(failed.Body).at("message"), "can't download file: 404");
  // updateUI takes the services by value, so the next call picks up this replacement.
  services.DownloadUI = []() -> web::Task<Result<void>> { co_return Result<void>{}; };
  auto ok = zelk::testing::RunTask([&] { return updateUI(services); });
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(ok.Body), (nlohmann::ordered_json{{"status", "ok"}}));
}

}  // namespace
}  // namespace zelk::route
